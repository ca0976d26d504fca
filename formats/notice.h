// Where a conversion reports a line that does not end the run.
#pragma once

#include <functional>
#include <string_view>

namespace uf2kit {

// Receives one line of text, without its line end.
using NoticeSink = std::function<void(std::string_view line)>;

}  // namespace uf2kit
