// The progress line's text, and the line as a terminal receives it.
#include "cli/progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace uf2kit {
namespace {

using std::chrono::milliseconds;

TEST(Progress, TheLineSaysPercentSizesRateAndTimeLeft) {
  struct Case {
    std::uint64_t done, total;
    milliseconds elapsed;
    std::string text;
  };
  const std::string w = "Writing /media/RPI-RP2/NEW.UF2  ";
  const Case cases[] = {
      // 1153433 of 2621440 bytes (43.99 %, rounded down) in 3.633 s: 310 KiB/s, 4.7 s left.
      {1153433, 2621440, milliseconds(3633), w + "43%  1.1 of 2.5 MiB  310 KiB/s  0:05 left"},
      {0, 2621440, milliseconds(0), w + "0%  0.0 of 2.5 MiB"},
      // Below a MiB in all: KiB.
      {32768, 65536, milliseconds(500), w + "50%  32.0 of 64.0 KiB  64 KiB/s  0:01 left"},
      {65536, 65536, milliseconds(1000), w + "100%  64.0 of 64.0 KiB  64 KiB/s  0:00 left"},
      // Fast: MiB/s; slow: minutes and hours.
      {2097152, 4194304, milliseconds(1000), w + "50%  2.0 of 4.0 MiB  2.0 MiB/s  0:01 left"},
      {1024, 4194304, milliseconds(1000), w + "0%  0.0 of 4.0 MiB  1 KiB/s  1:08:15 left"},
      {0, 0, milliseconds(0), w + "100%  0.0 of 0.0 KiB"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(progress_text("/media/RPI-RP2/NEW.UF2", c.done, c.total, c.elapsed), c.text);
}

TEST(Progress, EachLineOverwritesTheLastAndTheEndBlanksIt) {
  std::ostringstream out;
  ProgressLine line(out, "D/NEW.UF2", 2048);
  line.show(1024);
  line.clear();
  line.clear();  // once only
  const std::string text = out.str();
  const std::string first = "\rWriting D/NEW.UF2  0%  0.0 of 2.0 KiB";
  ASSERT_TRUE(text.starts_with(first)) << text;
  const std::size_t second = text.find("\rWriting D/NEW.UF2  50%  1.0 of 2.0 KiB  ");
  ASSERT_NE(second, std::string::npos) << text;
  const std::size_t blank = text.rfind('\r', text.size() - 2);
  const std::size_t longest = blank - second - 1;
  EXPECT_EQ(text.substr(blank), "\r" + std::string(longest, ' ') + "\r");
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace uf2kit
