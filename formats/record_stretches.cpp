/*
 * Cuts a text into stretches that start on line starts, and runs numbered jobs in parallel, job 0
 * on the calling thread.
 */
#include "formats/record_stretches.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace uf2kit {

std::vector<std::size_t> stretch_starts(std::string_view text, std::size_t count) {
  std::vector<std::size_t> starts{0};
  for (std::size_t k = 1; k < count; ++k) {
    // A line longer than a stretch passes later targets; searching from the last start keeps
    // starts strictly ascending.
    const std::size_t newline = text.find('\n', std::max(starts.back(), text.size() / count * k));
    if (newline == std::string_view::npos || newline + 1 >= text.size()) break;
    starts.push_back(newline + 1);
  }
  return starts;
}

void run_stretches(std::size_t count, const std::function<void(std::size_t)>& other,
                   const std::function<void()>& first) {
  std::vector<std::jthread> threads;
  std::size_t threaded = 1;  // the stretches from here on wait for this thread
  try {
    // If this throws, `threaded` still names the job not started.
    for (; threaded < count; ++threaded) threads.emplace_back(other, threaded);
  } catch (const std::system_error&) {
    // The system would start no more threads.
  }
  first();
  for (; threaded < count; ++threaded) other(threaded);
}

}  // namespace uf2kit
