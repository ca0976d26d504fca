// Bad inputs, hostile file systems, memory limits and interruptions: every
// run ends with a clear message and the defined status, never a crash, a
// kill by the system or a partial file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "tests/support/binary_test.h"
#include "tests/support/elf_files.h"
#include "tests/support/images.h"
#include "tests/support/uf2_model.h"
#include <uf2kit/bin_to_uf2.h>
#include <uf2kit/carray.h>
#include <uf2kit/uf2.h>
#include <uf2kit/uf2_to_bin.h>

namespace uf2kit {
namespace {

namespace fs = std::filesystem;
using test::random_bytes;
using test::RunOptions;
using test::RunResult;

constexpr std::uint64_t MiB = 1024 * 1024;

Bytes padded_to_pages(Bytes data) {
  data.resize((data.size() + UF2_PAGE_SIZE - 1) / UF2_PAGE_SIZE * UF2_PAGE_SIZE);
  return data;
}

// What an earlier run left in the output file.
Bytes previous_build() {
  const std::string text = "previous build";
  return {text.begin(), text.end()};
}

bool sanitized() { return std::getenv("UF2KIT_SANITIZED") != nullptr; }

bool run_shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A file system of its own mounted for one test, so that it can be full or
// read-only. Needs the right to mount (root); `mounted()` tells.
class Mount {
 public:
  Mount(const fs::path& at, const std::string& options) : at_(at) {
    fs::create_directories(at);
    mounted_ =
        geteuid() == 0 && run_shell("mount -t tmpfs -o " + options + " uf2kit-test " + at.string());
  }
  ~Mount() {
    if (mounted_) run_shell("umount " + at_.string());
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

using Robustness = test::BinaryTest;

TEST_F(Robustness, TruncatedUf2KeepsTheWholeBlocksOnly) {
  const Bytes image = random_bytes(3 * 256, 1);
  const Bytes uf2 = convert_to_uf2(image, Uf2Settings{});
  struct Case {
    std::size_t cut;
    std::size_t image_size;
  };
  for (const Case c : {Case{1000, 256}, Case{1024 + 511, 512}, Case{300, 0}, Case{8, 0}}) {
    test::write_bytes(file("cut.uf2"),
                      Bytes(uf2.begin(), uf2.begin() + static_cast<std::ptrdiff_t>(c.cut)));
    const RunResult result = run({"-c", "-o", "out.bin", "cut.uf2"});
    ASSERT_EQ(result.status, 0) << c.cut << result.err;
    EXPECT_EQ(test::read_bytes(file("out.bin")),
              Bytes(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(c.image_size)))
        << c.cut;
  }
}

// A file larger than the address space available is read in pieces: a
// binary image streams to UF2 all the same.
TEST_F(Robustness, InputBeyondTheMemoryLimitIsReadInPieces) {
  if (sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
  { std::ofstream sparse(file("huge.bin"), std::ios::binary); }
  fs::resize_file(file("huge.bin"), 256 * MiB);  // sparse: no disk space is used
  RunOptions limited;
  limited.address_space_limit = 64 * MiB;
  const RunResult result = run({"-c", "-o", "/dev/null", "huge.bin"}, limited);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "Converting to uf2, output size: 536870912, start address: 0x2000\n"
            "Wrote 536870912 bytes to /dev/null.\n");
}

// An image gathered whole (an ELF segment of 3 GiB) that the address space
// cannot hold: the run says so, and writes nothing.
TEST_F(Robustness, ImageBeyondTheMemoryLimitEndsWithAMessage) {
  if (sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
  constexpr std::uint32_t HEADERS = 4096;
  test::write_bytes(file("huge.elf"),
                    test::elf_of({{HEADERS, 0, static_cast<std::uint32_t>(3072 * MiB)}}, HEADERS));
  fs::resize_file(file("huge.elf"), HEADERS + std::uint64_t{3072} * MiB);  // sparse
  fs::create_directory(file("out"));
  RunOptions limited;
  limited.address_space_limit = 2048 * MiB;
  const RunResult result = run({"-c", "-o", "out/huge.uf2", "huge.elf"}, limited);
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_EQ(result.err, "Not enough memory for this image\n");
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(test::entries(file("out")).empty());
}

// A few hundred blocks, each 10 MiB past the last: a valid file of 210 KB
// that unpacks to 4 GiB, streamed out under a limit of 64 MiB.
TEST_F(Robustness, A4GiBImageUnpacksInBoundedMemory) {
  if (sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
  constexpr std::uint32_t BLOCKS = 410;
  std::vector<test::HandMadeBlock> blocks;
  for (std::uint32_t n = 0; n < BLOCKS; ++n)
    blocks.push_back(
        {.address = n * static_cast<std::uint32_t>(UF2_MAX_PADDING + UF2_PAGE_SIZE), .fill = 0xA5});
  test::write_bytes(file("sparse.uf2"), test::uf2_of(blocks));
  const std::string size =
      std::to_string(std::uint64_t{BLOCKS - 1} * UF2_MAX_PADDING + BLOCKS * UF2_PAGE_SIZE);

  RunOptions limited;
  limited.address_space_limit = 64 * MiB;
  const RunResult result = run({"-c", "-o", "/dev/null", "sparse.uf2"}, limited);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Converting to bin, output size: " + size + ", start address: 0x0\nWrote " +
                            size + " bytes to /dev/null.\n");
  EXPECT_EQ(result.err, "");
}

// Each output goes to its file piece by piece, so every run below fits an
// address-space limit that cannot hold its input and its output together.
TEST_F(Robustness, OutputsStreamUnderALimitBelowInputPlusOutput) {
  if (sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
  const Bytes image = random_bytes(32 * MiB, 2);
  test::write_bytes(file("image.bin"), image);
  const ByteView half = ByteView(image).first(16 * MiB);
  test::write_bytes(file("half.bin"), half);
  const std::string carray = convert_to_carray(half);
  struct Case {
    std::string input;
    std::vector<std::string> args;
    std::string output;
    Bytes expected;
  };
  const Case cases[] = {
      {"image.bin", {}, "out.uf2", convert_to_uf2(image, Uf2Settings{})},
      {"half.bin", {"-C"}, "out.h", Bytes(carray.begin(), carray.end())},
  };
  constexpr std::uint64_t LIMIT = 64 * MiB;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    ASSERT_LT(LIMIT, fs::file_size(file(c.input)) + c.expected.size());
    std::vector<std::string> args{"-c", "-o", c.output, c.input};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunOptions limited;
    limited.address_space_limit = LIMIT;
    const RunResult result = run(args, limited);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(test::read_bytes(file(c.output)) == c.expected);
  }
}

// Intel HEX made by objcopy, turned into UF2 and back by uf2kit.
class HexRoundTrip : public Robustness {
 protected:
  void expect_round_trip(const Bytes& image) {
    test::write_bytes(file("image.bin"), image);
    ASSERT_TRUE(run_shell("cd " + dir.path().string() +
                          " && objcopy -I binary -O ihex image.bin image.hex"));
    const RunResult to_uf2 = run({"-c", "-o", "image.uf2", "image.hex"});
    ASSERT_EQ(to_uf2.status, 0) << to_uf2.err;
    const RunResult to_bin = run({"-c", "-o", "back.bin", "image.uf2"});
    ASSERT_EQ(to_bin.status, 0) << to_bin.err;
    EXPECT_EQ(to_bin.out.substr(0, to_bin.out.find('\n')),
              "Converting to bin, output size: " + std::to_string(padded_to_pages(image).size()) +
                  ", start address: 0x0");
    EXPECT_TRUE(test::read_bytes(file("back.bin")) == padded_to_pages(image));
  }
};

TEST_F(HexRoundTrip, FiftyMegabytesOfHex) {
  const Bytes image = random_bytes(18 * MiB, 3);  // about 52 MB of HEX text
  expect_round_trip(image);
  EXPECT_GT(fs::file_size(file("image.hex")), 50'000'000u);
}

TEST_F(Robustness, ExtremelyLongHexLines) {
  // One data record of 3 MiB, whose byte count cannot say so: refused at
  // once, naming what the line holds.
  const Bytes data = random_bytes(3 * MiB + 5, 4);
  std::string text = ":FF000000";
  static constexpr char digits[] = "0123456789ABCDEF";
  for (const std::uint8_t byte : data) text += {digits[byte >> 4], digits[byte & 0xF]};
  text += "00\r\n:00000001FF\r\n";
  test::write_text(file("long.hex"), text);
  const RunResult result = run({"-c", "-o", "long.uf2", "long.hex"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "long.hex:1: byte count 0xff but 3145733 data bytes follow\n");
  EXPECT_FALSE(fs::exists(file("long.uf2")));

  // The same line broken by a stray ':' deep inside is refused, naming the line.
  text[2 * MiB + 1] = ':';
  test::write_text(file("broken.hex"), text);
  const RunResult broken = run({"-c", "-o", "broken.uf2", "broken.hex"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("broken.hex:1: ")) << broken.err;
  EXPECT_FALSE(fs::exists(file("broken.uf2")));
}

TEST_F(Robustness, UnreadableInputsNameTheFile) {
  fs::create_directory(file("folder"));
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      {"folder", "Cannot read folder: Is a directory\n"},
      {"missing.bin", "Cannot read missing.bin: No such file or directory\n"},
      {"nowhere/missing.bin", "Cannot read nowhere/missing.bin: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = run({"-c", "-o", "out.uf2", c.input});
    EXPECT_EQ(result.status, 1) << c.input;
    EXPECT_EQ(result.err, c.error);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"folder"});
}

TEST_F(Robustness, UnwritableOutputsLeaveNothingBehind) {
  test::write_bytes(file("in.bin"), random_bytes(1000, 5));
  fs::create_directory(file("folder"));
  struct Case {
    std::string output;
    std::string error;
  };
  const Case cases[] = {
      {"missing/out.uf2", "Cannot write missing/out.uf2: No such file or directory\n"},
      {"folder", "Cannot write folder: Is a directory\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = run({"-c", "-o", c.output, "in.bin"});
    EXPECT_EQ(result.status, 1) << c.output;
    EXPECT_EQ(result.err, c.error);
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"folder", "in.bin"}));
  EXPECT_TRUE(test::entries(file("folder")).empty());
}

TEST_F(Robustness, ReadOnlyDirectoryIsRefused) {
  test::write_bytes(file("in.bin"), random_bytes(1000, 6));
  const fs::path read_only = file("read-only");
  std::optional<Mount> mount;
  if (geteuid() == 0) {
    // Permissions do not stop root: a file system mounted read-only does.
    mount.emplace(read_only, "ro,size=1m");
    if (!mount->mounted()) GTEST_SKIP() << "cannot mount a read-only tmpfs here";
  } else {
    fs::create_directory(read_only);
    fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  }
  const RunResult result = run({"-c", "-o", "read-only/out.uf2", "in.bin"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.starts_with("Cannot write read-only/out.uf2: ")) << result.err;
  EXPECT_TRUE(test::entries(read_only).empty());
}

TEST_F(Robustness, FullDiskKeepsThePreviousOutput) {
  const fs::path small = file("small");
  Mount mount(small, "size=1m");
  if (!mount.mounted()) GTEST_SKIP() << "cannot mount a 1 MiB tmpfs here (needs root)";
  test::write_text(small / "flash.uf2", "previous build");
  test::write_bytes(file("in.bin"), random_bytes(2 * MiB, 7));  // 4 MiB of UF2
  const RunResult result = run({"-c", "-o", "small/flash.uf2", "in.bin"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Cannot write small/flash.uf2: No space left on device\n");
  EXPECT_EQ(test::entries(small), std::vector<std::string>{"flash.uf2"});
  EXPECT_EQ(test::read_bytes(small / "flash.uf2"), previous_build());
}

// The signal arrives while the output is being written: once the temporary
// file has appeared beside the target.
class Interrupted : public Robustness, public ::testing::WithParamInterface<int> {};

TEST_P(Interrupted, DuringALargeWriteKeepsThePreviousOutput) {
  const int signal_number = GetParam();
  test::write_bytes(file("in.bin"), random_bytes(96 * MiB, 8));
  fs::create_directory(file("out"));
  test::write_text(file("out/flash.uf2"), "previous build");

  bool signalled = false;
  RunOptions options;
  options.while_running = [&](int pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!signalled && std::chrono::steady_clock::now() < deadline) {
      if (test::entries(file("out")).size() > 1) {
        kill(pid, signal_number);
        signalled = true;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  };
  const RunResult result = run({"-c", "-o", "out/flash.uf2", "in.bin"}, options);
  ASSERT_TRUE(signalled);
  // The write is sometimes done before the signal lands; the rename then
  // completes and the new output must be whole.
  if (result.status == 0) {
    EXPECT_EQ(fs::file_size(file("out/flash.uf2")), 2 * 96 * MiB);
  } else {
    EXPECT_EQ(result.status, 128 + signal_number);
    EXPECT_EQ(test::read_bytes(file("out/flash.uf2")), previous_build());
  }
  EXPECT_EQ(test::entries(file("out")), std::vector<std::string>{"flash.uf2"});
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupted, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace uf2kit
