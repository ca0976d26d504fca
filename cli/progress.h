// The line that shows a drive's write as it happens, on a terminal.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace uf2kit {

// "Writing NAME  45%  1.1 of 2.5 MiB  310 KiB/s  0:05 left": how much of
// `total` bytes the device holds after `elapsed`. The rate and the time left
// are left out until a byte is in; sizes are in KiB below 1 MiB in all.
std::string progress_text(const std::string& name, std::uint64_t done, std::uint64_t total,
                          std::chrono::steady_clock::duration elapsed);

// One line on `out` that is rewritten in place ("\r") as the write goes on,
// and cleared when the drive is done.
class ProgressLine {
 public:
  ProgressLine(std::ostream& out, std::string name, std::uint64_t total);
  // Shows that `done` bytes are on the device now.
  void show(std::uint64_t done);
  // Blanks the line, leaving the cursor at its start; also when the write
  // ended in a failure.
  void clear();

 private:
  std::ostream& out_;
  std::string name_;
  std::uint64_t total_;
  std::chrono::steady_clock::time_point start_;
  std::size_t shown_ = 0;  // length of the line on the terminal
};

}  // namespace uf2kit
