// INPUT "-" and --output "-" through real pipes: standard output carries the
// data alone, every other line goes to standard error.
#include <gtest/gtest.h>

#include "tests/support/binary_test.h"
#include "tests/support/images.h"
#include "tests/support/pipes.h"
#include <uf2kit/bin_to_uf2.h>
#include <uf2kit/uf2.h>

namespace uf2kit {
namespace {

using test::RunResult;

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

class StandardStreams : public test::BinaryTest {
 protected:
  RunResult piped(const std::vector<std::string>& args, const std::string& input) const {
    return test::run_uf2kit_through_pipes(args, input, dir.path());
  }
};

// Each kind of conversion, run once on a file and once between pipes: the
// same bytes, and the lines that went to standard output go to standard error.
TEST_F(StandardStreams, PipedConversionMatchesTheFileConversion) {
  struct Case {
    std::string name;
    Bytes input;
    std::vector<std::string> options;
  };
  Bytes uf2_with_bad_block = convert_to_uf2(test::random_bytes(1000, 1), {});
  uf2_with_bad_block[512] = 0;  // skipped with a notice
  const std::string hex = ":020000040800F2\n:0400100001020304E2\n:00000001FF\n";
  const Case cases[] = {
      {"binary", test::random_bytes(1000, 1), {"-b", "0x10000", "-f", "samd51"}},
      {"hex", Bytes(hex.begin(), hex.end()), {}},
      {"uf2", uf2_with_bad_block, {}},
      {"carray", test::random_bytes(40, 1), {"-C", "-n", "firmware"}},
      // More than a piece of standard input goes through a temporary file.
      {"large uf2", convert_to_uf2(test::random_bytes(3 * 1024 * 1024 + 5, 4), {}), {}},
  };
  for (const Case& c : cases) {
    test::write_bytes(file(c.name), c.input);
    std::vector<std::string> to_file = c.options;
    to_file.insert(to_file.end(), {"-c", c.name, "-o", "out"});
    const RunResult reference = run(to_file);
    ASSERT_EQ(reference.status, 0) << c.name << ": " << reference.err;
    const std::string wrote_file =
        "Wrote " + std::to_string(test::read_bytes(file("out")).size()) + " bytes to out.\n";
    ASSERT_TRUE(reference.out.ends_with(wrote_file)) << reference.out;

    std::vector<std::string> to_pipe = c.options;
    to_pipe.insert(to_pipe.end(), {"-c", "-", "-o", "-"});
    const RunResult result = piped(to_pipe, text_of(c.input));
    EXPECT_EQ(result.status, 0) << c.name << ": " << result.err;
    EXPECT_EQ(result.out, text_of(test::read_bytes(file("out")))) << c.name;
    const std::string wrote_pipe =
        "Wrote " + std::to_string(result.out.size()) + " bytes to standard output.\n";
    EXPECT_EQ(result.err,
              reference.out.substr(0, reference.out.size() - wrote_file.size()) + wrote_pipe)
        << c.name;
  }
}

// Megabytes each way at once: neither pipe may stall the other.
TEST_F(StandardStreams, LargeImageStreamsThroughBothPipes) {
  const Bytes image = test::random_bytes(5 * 1024 * 1024 + 17, 7);
  const RunResult result = piped({"-c", "-o", "-", "-"}, text_of(image));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, text_of(convert_to_uf2(image, {})));
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

// A pipe longer than a piece is held in a temporary file; where none can be
// made, the run says so and writes nothing. A short one needs none.
TEST_F(StandardStreams, LongPipeNeedsATemporaryFile) {
  test::write_bytes(file("long.bin"), test::random_bytes(5 * 1024 * 1024, 8));
  test::write_bytes(file("short.bin"), test::random_bytes(1000, 8));
  test::RunOptions options;
  options.env["TMPDIR"] = file("missing").string();
  options.wrapper = {"sh", "-c", "cat long.bin 2>/dev/null | \"$0\" \"$@\""};
  const RunResult refused = run({"-c", "-o", "out.uf2", "-"}, options);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Cannot read standard input: no temporary file to hold it in " +
                             file("missing").string() + " (No such file or directory)\n");
  options.wrapper = {"sh", "-c", "cat short.bin | \"$0\" \"$@\""};
  const RunResult taken = run({"-c", "-o", "out.uf2", "-"}, options);
  EXPECT_EQ(taken.status, 0) << taken.err;
  EXPECT_EQ(entries(), (std::vector<std::string>{"long.bin", "out.uf2", "short.bin"}));
}

TEST_F(StandardStreams, StandardInputToAFileKeepsTheLinesOnStandardOutput) {
  const Bytes image = test::random_bytes(300, 1);
  const RunResult result = piped({"-c", "-"}, text_of(image));
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "Converting to uf2, output size: 1024, start address: 0x2000\n"
            "Wrote 1024 bytes to flash.uf2.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(test::read_bytes(file("flash.uf2")), convert_to_uf2(image, {}));
}

// Messages that otherwise share standard output with the progress lines
// leave it to the data, even when the run fails before any data.
TEST_F(StandardStreams, FailuresLeaveStandardOutputEmpty) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
  };
  const Case cases[] = {
      {{"-c", "-o", "-", "-f", "nope", "-"},
       "x",
       "Family ID needs to be a number or one of: SAMD21, SAMD51, NRF52, STM32F1, STM32F4, "
       "ATMEGA32\n"},
      {{"-o", "-", "-c", ""}, "", "Need input file\n"},
      {{"-c", "-o", "-", "-"},
       ":0400100001020304E2\n:0000000\r\n",
       "standard input:2: odd number of hexadecimal digits\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = piped(c.args, c.input);
    EXPECT_EQ(result.status, 1) << c.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

// Flashing a drive while the output goes down a pipe: the drive lines join
// the summary on standard error.
TEST_F(StandardStreams, FlashingLinesGoToStandardErrorBesideThePipedData) {
  const std::filesystem::path drive = file("BOOT");
  std::filesystem::create_directory(drive);
  test::write_text(drive / "INFO_UF2.TXT", "UF2 Bootloader\nBoard-ID: Test-Board\n");
  const Bytes image = test::random_bytes(600, 1);
  const RunResult result = piped({"-d", drive.string(), "-o", "-", "-"}, text_of(image));
  EXPECT_EQ(result.status, 0) << result.err;
  const Bytes uf2 = convert_to_uf2(image, {});
  EXPECT_EQ(result.out, text_of(uf2));
  EXPECT_EQ(result.err,
            "Converting to uf2, output size: 1536, start address: 0x2000\n"
            "Wrote 1536 bytes to standard output.\n"
            "Flashing " +
                drive.string() +
                " (Test-Board)\n"
                "Wrote 1536 bytes to " +
                drive.string() + "/NEW.UF2.\n");
  EXPECT_EQ(test::read_bytes(drive / "NEW.UF2"), uf2);
}

}  // namespace
}  // namespace uf2kit
