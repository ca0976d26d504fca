/*
 * Builds a one-line report of a write's progress and redraws it in place. The text is worked out
 * afresh each time from the byte counts and the time elapsed; the line object keeps the start time
 * and the length last drawn, so that the next drawing or the final clearing can blank what is
 * left.
 */
#include "cli/progress.h"

#include <cstdio>
#include <ostream>

namespace uf2kit {

namespace {

constexpr double KIB = 1024.0;
constexpr double MIB = 1024.0 * 1024.0;

// "1.1", "312.5": one decimal.
std::string one_decimal(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// "0:05", "12:40", "1:02:03".
std::string clock_text(std::uint64_t seconds) {
  char text[32];
  // Minutes wrap at 60 only in the form with hours: 3599 gives 59:59, 3723 gives 1:02:03.
  if (seconds >= 3600)
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds / 60 % 60),
                  static_cast<unsigned long long>(seconds % 60));
  else
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  return text;
}

}  // namespace

std::string progress_text(const std::string& name, std::uint64_t done, std::uint64_t total,
                          std::chrono::steady_clock::duration elapsed) {
  const unsigned percent =
      total == 0 ? 100 : static_cast<unsigned>(done * 100 / total);  // never 100 before the end
  // The total alone picks the unit, so both sizes share it throughout the write.
  const bool in_mib = static_cast<double>(total) >= MIB;
  const double unit = in_mib ? MIB : KIB;
  std::string text = "Writing " + name + "  " + std::to_string(percent) + "%  " +
                     one_decimal(static_cast<double>(done) / unit) + " of " +
                     one_decimal(static_cast<double>(total) / unit) + (in_mib ? " MiB" : " KiB");
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // Without bytes or elapsed time there is no rate, and the divisions below would divide by zero.
  if (done == 0 || seconds <= 0) return text;
  const double rate = static_cast<double>(done) / seconds;  // bytes a second
  text += "  " + (rate >= MIB ? one_decimal(rate / MIB) + " MiB/s"
                              : std::to_string(static_cast<std::uint64_t>(rate / KIB)) + " KiB/s");
  // done must not exceed total, or this unsigned subtraction wraps. With 256 KiB of 1 MiB done in
  // 2 s, the rate is 128 KiB/s and the 768 KiB left take 6 s, shown as 0:06.
  const double left = static_cast<double>(total - done) / rate;
  text += "  " + clock_text(static_cast<std::uint64_t>(left + 0.5)) + " left";
  return text;
}

// The clock starts here, so time spent before the first byte lowers the rate shown.
ProgressLine::ProgressLine(std::ostream& out, std::string name, std::uint64_t total)
    : out_(out), name_(std::move(name)), total_(total), start_(std::chrono::steady_clock::now()) {
  show(0);
}

void ProgressLine::show(std::uint64_t done) {
  const std::string text =
      progress_text(name_, done, total_, std::chrono::steady_clock::now() - start_);
  // Spaces cover what a longer line before left behind.
  out_ << '\r' << text << std::string(shown_ > text.size() ? shown_ - text.size() : 0, ' ')
       << std::flush;
  shown_ = text.size();
}

void ProgressLine::clear() {
  // With nothing on show, a repeated call writes nothing.
  if (shown_ == 0) return;
  out_ << '\r' << std::string(shown_, ' ') << '\r' << std::flush;
  shown_ = 0;
}

}  // namespace uf2kit
