// How many threads a large text is decoded by.
#pragma once

#include <cstddef>

namespace uf2kit {

// The cores this process may run on, at most `most` and at least 1. Where
// the system says which cores the process is bound to (taskset, a
// container's CPU set, a CI runner's share), that count, not every core of
// the machine: more threads than cores only take turns and cost memory.
std::size_t usable_cores(std::size_t most);

}  // namespace uf2kit
