// A drive's NEW.UF2 reaches the device before the run reports it written,
// and a flush that fails is judged by which piece it was. First a
// drive on an ext4 image mounted through a loop device with noauto_da_alloc,
// so that closing the file does not push it out by itself and the kernel
// would write it back only half a minute later. Right after the run the UF2
// blocks are already in the image file. Linux, as root.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <thread>

#include "tests/support/binary_test.h"
#include "tests/support/images.h"
#include <uf2kit/bin_to_uf2.h>

namespace uf2kit {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

// What a command prints on standard output, and whether it succeeded.
bool run_tool(const std::string& command, std::string* output = nullptr) {
  std::FILE* pipe =
      ::popen(("PATH=\"$PATH:/usr/sbin:/sbin\" " + command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return false;
  std::string text;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  const bool succeeded = ::pclose(pipe) == 0;
  if (output != nullptr) *output = text.substr(0, text.find('\n'));
  return succeeded;
}

class FlushedDrive : public test::BinaryTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a loop device needs root";
    std::random_device entropy;
    user = "uf2kit-flush-" + std::to_string(getpid()) + "-" + std::to_string(entropy());
    image_file = file("ext4.img").string();
    if (!run_tool("truncate -s 32M '" + image_file + "'") ||
        !run_tool("mkfs.ext4 -q -F '" + image_file + "'"))
      GTEST_SKIP() << "mkfs.ext4 (e2fsprogs) cannot make an ext4 image here";
    if (!run_tool("losetup -f --show '" + image_file + "'", &loop) || loop.empty())
      GTEST_SKIP() << "no loop device can be set up here (losetup -f failed)";
    std::error_code error;
    made_media_ = fs::create_directory("/media", error);
    drive = "/media/" + user + "/EXT4";
    fs::create_directories(drive, error);
    ASSERT_FALSE(error) << error.message();
    if (::mount(loop.c_str(), drive.c_str(), "ext4", 0, "noauto_da_alloc") != 0)
      GTEST_SKIP() << "ext4 cannot be mounted here: " << std::strerror(errno);
    mounted_ = true;
    test::write_text(fs::path(drive) / "INFO_UF2.TXT", "Board-ID: EXT4-DRIVE\n");
  }

  void TearDown() override {
    if (mounted_) ::umount2(drive.c_str(), 0);
    if (!loop.empty()) run_tool("losetup -d " + loop);
    std::error_code ignored;
    if (!user.empty()) fs::remove_all("/media/" + user, ignored);
    if (made_media_) fs::remove("/media", ignored);
  }

  std::string image_file;
  std::string loop;
  std::string drive;

 private:
  bool made_media_ = false;
  bool mounted_ = false;
};

TEST_F(FlushedDrive, TheBlocksAreOnTheDeviceWhenTheRunEnds) {
  const Bytes image = test::random_bytes(40000, 11);
  test::write_bytes(file("fw.bin"), image);
  const RunResult result = run({"fw.bin"});
  // Read at once, long before the kernel's own write-back.
  const Bytes disk = test::read_bytes(image_file);
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_NE(result.out.find("Wrote"), std::string::npos) << result.out;
  const Bytes uf2 = convert_to_uf2(image, Uf2Settings{});
  // The file's data lies in whole file system blocks: every UF2 block starts
  // at a multiple of 512 in the image.
  std::set<std::string> on_disk;
  for (std::size_t at = 0; at + 512 <= disk.size(); at += 512)
    if (disk[at] == 'U' && disk[at + 1] == 'F' && disk[at + 2] == '2')
      on_disk.emplace(disk.begin() + at, disk.begin() + at + 512);
  std::size_t missing = 0;
  for (std::size_t at = 0; at < uf2.size(); at += 512)
    missing += on_disk.count(std::string(uf2.begin() + at, uf2.begin() + at + 512)) == 0;
  EXPECT_EQ(missing, 0u) << "of " << uf2.size() / 512 << " blocks, not yet on the device";
}

// The Kth flush of the run fails with EIO, as strace injects it, and the
// program stops right there until the test has taken the drive away (or
// left it). Only the last piece's flush failing on a drive that then is
// gone is a board that restarted; an earlier piece's flush failing is a
// failure whatever happens to the drive after.
class FlushFailure : public test::BinaryTest {
 protected:
  void SetUp() override {
    if (!run_tool("strace -V")) GTEST_SKIP() << "strace is missing";
    // 7 pieces of 32 KiB: 200 KiB of UF2.
    test::write_bytes(file("fw.bin"), test::random_bytes(400 * 256, 3));
  }
};

TEST_F(FlushFailure, OnlyTheLastPiecesFlushMayFailForABoardThatWent) {
  constexpr int PIECES = 7;
  struct Case {
    int failing;  // which flush fails
    bool drive_goes;
    int status;
    bool wrote;
  };
  const Case cases[] = {
      {PIECES, true, 0, true},  // the board restarted as its last block landed
      {PIECES, false, 1, false},
      {1, true, 1, false},  // pulled after a failed first flush: not flashed
      {PIECES - 1, true, 1, false},
  };
  for (const Case& c : cases) {
    const std::string label = "flush " + std::to_string(c.failing) + (c.drive_goes ? ", gone" : "");
    const fs::path drive = file("BOARD-" + std::to_string(c.failing) + (c.drive_goes ? "g" : "s"));
    fs::create_directory(drive);
    test::write_text(drive / "INFO_UF2.TXT", "Board-ID: FLUSH\n");
    const fs::path trace = file("trace.txt");
    fs::remove(trace);
    test::RunOptions options;
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";  // LeakSanitizer cannot run under ptrace
    options.wrapper = {"strace", "-qq",
                       "-o",     trace.string(),
                       "-e",     "trace=fsync,fdatasync,write",
                       "-e",     test::failing_flush_injection(c.failing)};
    // The drive goes while the program is stopped at the failed flush,
    // before it looks at the drive.
    options.while_running = [&](int wrapper) {
      EXPECT_TRUE(test::while_stopped_by_strace(trace, wrapper, [&] {
        if (c.drive_goes) fs::remove(drive / "INFO_UF2.TXT");
      })) << label;
    };
    const RunResult result = run({"-d", drive.string(), "fw.bin"}, options);
    EXPECT_EQ(result.status, c.status) << label << result.err;
    EXPECT_EQ(result.out.find("Wrote") != std::string::npos, c.wrote) << label << result.out;
    if (!c.wrote) {
      EXPECT_EQ(result.err,
                "Cannot write " + (drive / "NEW.UF2").string() + ": Input/output error\n")
          << label;
    }
  }
}

}  // namespace
}  // namespace uf2kit
