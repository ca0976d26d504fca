// Flashing bootloader volumes that nothing mounted, with the built binary,
// through loop devices of the test's own over FAT images that dosfstools
// made: whole-disk volumes and one inside an MBR partition. Afterwards only
// the sectors of free clusters may have changed, holding the UF2 blocks in
// order, and mtools and fsck.fat must still read every file. Discovery runs
// in a private mount namespace whose /sys/class/block lists the loop devices
// as removable disks. Root is needed for losetup and the namespace; without
// it the tests skip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "tests/support/fat_images.h"
#include "tests/support/files.h"
#include "tests/support/pipes.h"
#include "tests/support/process.h"
#include "tests/support/uf2_model.h"

namespace uf2kit {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::TempDir;

std::string first_line(const fs::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

// A loop device of the test's own over an image file, detached afterwards.
class LoopDevice {
 public:
  LoopDevice(const fs::path& image, bool partitions) {
    std::vector<std::string> args{"losetup", "-f", "--show"};
    if (partitions) args.push_back("-P");
    args.push_back(image.string());
    const auto shown = test::tool_output(args);
    if (!shown || shown->empty()) return;
    path_ = shown->substr(0, shown->find('\n'));
    partitions_ = partitions;
  }
  ~LoopDevice() { detach(); }

  // Detaches it, once: after that its number may be another's.
  void detach() {
    if (path_.empty()) return;
    if (partitions_) test::run_tool({"partx", "-d", path_});
    test::run_tool({"losetup", "-d", path_});
    path_.clear();
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  bool attached() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string name() const { return fs::path(path_).filename().string(); }

  // The node of its first partition. Where the kernel does not read the
  // partition table itself, partx adds the partition from it.
  std::string first_partition() const {
    const std::string node = path_ + "p1";
    for (int attempt = 0; attempt < 20 && !fs::exists(node); ++attempt) {
      if (attempt == 5) test::run_tool({"partx", "-a", path_});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return node;
  }

 private:
  std::string path_;
  bool partitions_ = false;
};

Bytes pseudo_random(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  for (std::uint8_t& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(seed >> 16);
  }
  return bytes;
}

// Whether a loop device can be attached here at all, tried once.
bool loop_devices_work(const fs::path& scratch) {
  static const bool work = [&scratch] {
    const fs::path probe = scratch / "probe.img";
    test::write_bytes(probe, Bytes(64 * 1024, 0));
    const LoopDevice loop(probe, false);
    return loop.attached();
  }();
  return work;
}

// The files put on every volume, which must read the same after a flash.
const std::vector<std::string> FILES{"INFO_UF2.TXT", "INDEX.HTM", "A long file name.txt",
                                     "BIG.BIN"};

class BlockDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "not root: loop devices (losetup) need root";
    if (!test::fat_tools_available())
      GTEST_SKIP() << "mkfs.vfat, fsck.fat or mtools is missing (Debian: dosfstools, mtools)";
    if (test::run_tool({"losetup", "--version"}) != 0)
      GTEST_SKIP() << "losetup (Debian: mount) is missing";
    if (!loop_devices_work(scratch.path()))
      GTEST_SKIP() << "no loop device can be attached here (losetup -f fails: a container "
                      "without /dev/loop-control?)";
    test::write_bytes(input, pseudo_random(9 * 1024 + 100, 11));
    // What the drive must receive, from the model of UF2: a binary image at
    // the default base, 0x2000, without a family.
    test::write_bytes(expected, test::uf2_of_image(test::read_bytes(input), 0x2000, std::nullopt));
  }

  // A bootloader volume of the given FAT type with files in it.
  void make_volume(const fs::path& image, int bits, std::uint64_t kibibytes, bool info = true) {
    ASSERT_TRUE(test::make_fat_image(image, bits, kibibytes));
    if (info) {
      ASSERT_TRUE(test::put_file(image, "INFO_UF2.TXT", bytes_of(test::info_text("TEST-1"))));
    }
    ASSERT_TRUE(test::put_file(image, "INDEX.HTM", bytes_of("<html>board</html>")));
    ASSERT_TRUE(test::put_file(image, "A long file name.txt", pseudo_random(1500, 5)));
    ASSERT_TRUE(test::put_file(image, "BIG.BIN", pseudo_random(7000, 9)));
  }

  std::unique_ptr<LoopDevice> attach(const fs::path& image, bool partitions = false) {
    auto loop = std::make_unique<LoopDevice>(image, partitions);
    if (!loop->attached()) ADD_FAILURE() << "no loop device could be attached to " << image;
    return loop;
  }

  std::map<std::string, Bytes> files_of(const fs::path& image) {
    std::map<std::string, Bytes> files;
    for (const std::string& name : FILES)
      if (const auto bytes = test::file_in(image, name)) files[name] = *bytes;
    return files;
  }

  // The volume `after` differs from `before` in exactly the first free
  // sectors, which hold the UF2 blocks in order; mtools reads the same files
  // and fsck.fat finds the volume sound.
  void expect_flashed(const Bytes& before, const Bytes& after, const fs::path& after_image,
                      std::optional<std::size_t> written_blocks = std::nullopt) {
    const Bytes uf2 = test::read_bytes(expected);
    const std::size_t blocks = written_blocks.value_or(uf2.size() / 512);
    // The free sectors as mtools finds them, on a copy of the volume before.
    const fs::path probe = scratch / "free-sectors.img";
    test::write_bytes(probe, before);
    const auto free = test::fill_free_sectors(probe);
    ASSERT_TRUE(free);
    ASSERT_GE(free->size(), blocks);
    ASSERT_EQ(after.size(), before.size());
    std::map<std::uint64_t, std::size_t> block_in;
    for (std::size_t i = 0; i < blocks; ++i) block_in[(*free)[i]] = i;
    for (std::uint64_t sector = 0; sector < before.size() / 512; ++sector) {
      const auto at = static_cast<std::ptrdiff_t>(sector * 512);
      const auto written = block_in.find(sector);
      const auto want = written == block_in.end()
                            ? before.begin() + at
                            : uf2.begin() + static_cast<std::ptrdiff_t>(written->second * 512);
      ASSERT_TRUE(std::equal(after.begin() + at, after.begin() + at + 512, want))
          << "sector " << sector
          << (written == block_in.end() ? " changed" : " does not hold its UF2 block");
    }
    EXPECT_TRUE(test::volume_is_sound(after_image));
  }

  TempDir scratch;
  fs::path input = scratch / "firmware.bin";
  fs::path expected = scratch / "expected.uf2";
};

struct Kind {
  int bits;
  std::uint64_t kibibytes;
};

void PrintTo(const Kind& kind, std::ostream* out) {
  *out << "FAT" << kind.bits << " of " << kind.kibibytes << " KiB";
}

class WholeDisk : public BlockDevice, public ::testing::WithParamInterface<Kind> {};

TEST_P(WholeDisk, DashDWritesTheBlocksIntoFreeSectorsOnly) {
  const fs::path image = scratch / "volume.img";
  make_volume(image, GetParam().bits, GetParam().kibibytes);
  const Bytes before = test::read_bytes(image);
  const auto files = files_of(image);
  ASSERT_EQ(files.size(), FILES.size());
  const auto loop = attach(image);
  ASSERT_TRUE(loop->attached());

  const RunResult run = test::run_uf2kit({"-d", loop->path(), input.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string size = std::to_string(fs::file_size(expected));
  EXPECT_NE(run.out.find("Flashing " + loop->path() + " (TEST-1)\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Wrote " + size + " bytes to " + loop->path() + ".\n"), std::string::npos)
      << run.out;

  expect_flashed(before, test::read_bytes(image), image);
  EXPECT_EQ(files_of(image), files);
}

INSTANTIATE_TEST_SUITE_P(Types, WholeDisk,
                         ::testing::Values(Kind{12, 1024}, Kind{16, 16384}, Kind{32, 40000}),
                         [](const auto& info) { return "Fat" + std::to_string(info.param.bits); });

TEST_F(BlockDevice, AVolumeInAnMbrPartitionIsFlashedThroughThePartition) {
  const fs::path volume = scratch / "volume.img";
  make_volume(volume, 16, 16384);
  const fs::path disk = scratch / "disk.img";
  test::write_partitioned_disk(disk, volume, 2048);
  const Bytes before = test::read_bytes(disk);
  const auto loop = attach(disk, true);
  ASSERT_TRUE(loop->attached());
  const std::string partition = loop->first_partition();
  if (!fs::exists(partition))
    GTEST_SKIP() << "no node for the loop device's partition appears here, even after partx -a";

  const RunResult whole = test::run_uf2kit({"-d", loop->path(), input.string()});
  EXPECT_EQ(whole.status, 1) << "the disk itself starts with a partition table, no volume";
  EXPECT_NE(whole.err.find("Not a bootloader drive: " + loop->path()), std::string::npos)
      << whole.err;

  const RunResult run = test::run_uf2kit({"-d", partition, input.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("Wrote " + std::to_string(fs::file_size(expected)) + " bytes to " +
                         partition + ".\n"),
            std::string::npos)
      << run.out;

  const Bytes after = test::read_bytes(disk);
  const auto offset = static_cast<std::ptrdiff_t>(2048 * 512);
  ASSERT_TRUE(std::equal(before.begin(), before.begin() + offset, after.begin()))
      << "the partition table or the gap before the partition changed";
  const Bytes volume_after(after.begin() + offset, after.end());
  test::write_bytes(volume, volume_after);
  expect_flashed(Bytes(before.begin() + offset, before.end()), volume_after, volume);
}

TEST_F(BlockDevice, VolumesThatCannotTakeTheImageAreLeftUntouched) {
  // No INFO_UF2.TXT: no bootloader, never written.
  const fs::path plain = scratch / "plain.img";
  make_volume(plain, 16, 16384, false);
  // Too full for the image's blocks.
  const fs::path full = scratch / "full.img";
  make_volume(full, 12, 256);
  const auto left = test::bytes_free(full);
  ASSERT_TRUE(left);
  ASSERT_TRUE(test::put_file(full, "FILLER.BIN", pseudo_random(*left - 4096, 1)));
  const auto free_bytes = test::bytes_free(full);
  ASSERT_TRUE(free_bytes);
  // One that another program holds (O_EXCL), as the kernel holds a mounted one.
  const fs::path held = scratch / "held.img";
  make_volume(held, 12, 1024);

  const Bytes plain_before = test::read_bytes(plain);
  const Bytes full_before = test::read_bytes(full);
  const Bytes held_before = test::read_bytes(held);
  const auto plain_loop = attach(plain);
  const auto full_loop = attach(full);
  const auto held_loop = attach(held);
  ASSERT_TRUE(plain_loop->attached() && full_loop->attached() && held_loop->attached());

  const RunResult no_info = test::run_uf2kit({"-d", plain_loop->path(), input.string()});
  EXPECT_EQ(no_info.status, 1);
  EXPECT_NE(no_info.err.find("Not a bootloader drive: " + plain_loop->path() +
                             " (no INFO_UF2.TXT there)"),
            std::string::npos)
      << no_info.err;

  const RunResult too_full = test::run_uf2kit({"-d", full_loop->path(), input.string()});
  EXPECT_EQ(too_full.status, 1);
  EXPECT_NE(too_full.err.find("Not enough free space on " + full_loop->path() + ": " +
                              std::to_string(fs::file_size(expected) / 512) + " blocks to write, " +
                              std::to_string(*free_bytes / 512) + " free sectors"),
            std::string::npos)
      << too_full.err;
  EXPECT_EQ(too_full.out.find("Wrote"), std::string::npos);

  const int holder = open(held_loop->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  const RunResult busy = test::run_uf2kit({"-d", held_loop->path(), input.string()});
  close(holder);
  EXPECT_EQ(busy.status, 1);
  EXPECT_NE(busy.err.find("Cannot open " + held_loop->path() +
                          " for writing: Device or resource busy (it is mounted or in use)"),
            std::string::npos)
      << busy.err;

  EXPECT_EQ(test::read_bytes(plain), plain_before);
  EXPECT_EQ(test::read_bytes(full), full_before);
  EXPECT_EQ(test::read_bytes(held), held_before);
}

TEST_F(BlockDevice, ABoardWhoseVolumeGoesHasRestartedAndOneThatStaysHasNot) {
  const fs::path image = scratch / "volume.img";
  make_volume(image, 12, 1024);
  const Bytes before = test::read_bytes(image);
  const Bytes uf2 = test::read_bytes(expected);
  const Bytes first_block(uf2.begin(), uf2.begin() + 512);
  auto loop = attach(image);
  ASSERT_TRUE(loop->attached());
  const std::string path = loop->path();

  // Still there when the time is up: the board did not take the image.
  const RunResult stayed = test::run_uf2kit({"-d", path, "-e", "1", input.string()});
  EXPECT_EQ(stayed.status, 1);
  EXPECT_NE(stayed.err.find("Board at " + path +
                            " is still in bootloader mode after 1 s: it did not take the image."),
            std::string::npos)
      << stayed.err;

  // Gone after the blocks landed, as a board that restarts: the loop device
  // is detached once the image file holds the first block.
  test::write_bytes(image, before);
  loop = attach(image);
  ASSERT_TRUE(loop->attached());
  test::RunOptions options;
  options.while_running = [&](int) {
    for (int i = 0; i < 200; ++i) {
      const Bytes now = test::read_bytes(image);
      if (std::search(now.begin(), now.end(), first_block.begin(), first_block.end()) != now.end())
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    loop->detach();
  };
  const std::string device = loop->path();
  const RunResult restarted = test::run_uf2kit({"-d", device, "-e", "10", input.string()}, options);
  EXPECT_EQ(restarted.status, 0) << restarted.err;
  EXPECT_NE(restarted.out.find("Board at " + device + " restarted.\n"), std::string::npos)
      << restarted.out;
}

// The strace options that trace the program's writes and flushes into
// `trace`, and, with `failing`, make that flush fail with EIO and stop the
// program there.
std::vector<std::string> traced(const fs::path& trace, int failing = 0) {
  std::vector<std::string> wrapper{"strace",       "-qq", "-o",
                                   trace.string(), "-e",  "trace=pwrite64,fdatasync,fsync,write"};
  if (failing > 0) wrapper.insert(wrapper.end(), {"-e", test::failing_flush_injection(failing)});
  return wrapper;
}

std::string text_of_file(const fs::path& path) {
  if (!fs::exists(path)) return "";
  const Bytes bytes = test::read_bytes(path);
  return {bytes.begin(), bytes.end()};
}

bool strace_works() { return test::run_tool({"strace", "-V"}) == 0; }

TEST_F(BlockDevice, EachPieceIsFlushedAndTheLastFlushComesBeforeWrote) {
  if (!strace_works()) GTEST_SKIP() << "strace is missing";
  // 7 pieces of 32 KiB: 200 KiB of UF2.
  test::write_bytes(input, pseudo_random(400 * 256, 13));
  const fs::path image = scratch / "volume.img";
  make_volume(image, 16, 16384);
  auto loop = attach(image);
  ASSERT_TRUE(loop->attached());
  const fs::path trace = scratch / "trace.txt";
  test::RunOptions options;
  options.env["ASAN_OPTIONS"] = "detect_leaks=0";  // LeakSanitizer cannot run under ptrace
  options.wrapper = traced(trace);
  const RunResult result = test::run_uf2kit({"-d", loop->path(), input.string()}, options);
  ASSERT_EQ(result.status, 0) << result.err;
  const std::string calls = text_of_file(trace);
  const std::size_t last_write = calls.rfind("pwrite64(");
  const std::size_t last_flush = calls.rfind("fdatasync(");
  const std::size_t wrote = calls.find("write(1, \"Wrote ");
  ASSERT_NE(last_write, std::string::npos) << calls;
  ASSERT_NE(last_flush, std::string::npos) << calls;
  ASSERT_NE(wrote, std::string::npos) << calls;
  EXPECT_LT(last_write, last_flush) << calls;
  EXPECT_LT(last_flush, wrote) << calls;
  std::size_t flushes = 0;
  for (std::size_t at = calls.find("fdatasync("); at != std::string::npos;
       at = calls.find("fdatasync(", at + 1))
    ++flushes;
  EXPECT_EQ(flushes, 7u) << calls;
}

TEST_F(BlockDevice, OnlyTheLastPiecesFlushMayFailForABoardThatWent) {
  if (!strace_works()) GTEST_SKIP() << "strace is missing";
  constexpr int PIECES = 7;
  test::write_bytes(input, pseudo_random(400 * 256, 13));
  const fs::path image = scratch / "volume.img";
  make_volume(image, 16, 16384);
  const Bytes before = test::read_bytes(image);
  struct Case {
    int failing;
    bool device_goes;
    int status;
  };
  const Case cases[] = {
      {PIECES, true, 0},  // the board restarted as its last block landed
      {PIECES, false, 1},
      {1, true, 1},  // a brown-out during the first flush: not flashed
      {PIECES - 1, true, 1},
  };
  for (const Case& c : cases) {
    const std::string label =
        "flush " + std::to_string(c.failing) + (c.device_goes ? ", gone" : ", stays");
    test::write_bytes(image, before);
    auto loop = attach(image);
    ASSERT_TRUE(loop->attached());
    // The drive is named through a link that goes when the board does.
    const fs::path link = scratch / "board";
    fs::remove(link);
    fs::create_symlink(loop->path(), link);
    const fs::path trace = scratch / "trace.txt";
    fs::remove(trace);
    test::RunOptions options;
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";
    options.wrapper = traced(trace, c.failing);
    options.while_running = [&](int wrapper) {
      EXPECT_TRUE(test::while_stopped_by_strace(trace, wrapper, [&] {
        if (c.device_goes) fs::remove(link);
      })) << label;
    };
    const RunResult result = test::run_uf2kit({"-d", link.string(), input.string()}, options);
    EXPECT_EQ(result.status, c.status) << label << result.err;
    EXPECT_EQ(result.out.find("Wrote") != std::string::npos, c.status == 0) << label << result.out;
    if (c.status != 0) {
      EXPECT_EQ(result.err, "Cannot write " + link.string() + ": Input/output error\n") << label;
    }
    loop->detach();
  }
}

TEST_F(BlockDevice, ProgressShowsOnATerminalAndNotThroughAPipe) {
  test::write_bytes(input, pseudo_random(400 * 256, 13));
  const fs::path image = scratch / "volume.img";
  make_volume(image, 16, 16384);
  const Bytes before = test::read_bytes(image);
  for (const bool terminal : {true, false}) {
    test::write_bytes(image, before);
    auto loop = attach(image);
    ASSERT_TRUE(loop->attached());
    test::RunOptions options;
    options.error_on_terminal = terminal;
    const RunResult result = test::run_uf2kit({"-d", loop->path(), input.string()}, options);
    ASSERT_EQ(result.status, 0) << result.err;
    if (!terminal) {
      EXPECT_EQ(result.err, "");
      continue;
    }
    const std::string prefix = "\rWriting " + loop->path() + "  ";
    std::set<std::string> percentages;
    for (std::size_t at = result.err.find(prefix); at != std::string::npos;
         at = result.err.find(prefix, at + 1)) {
      const std::size_t begin = at + prefix.size();
      percentages.insert(result.err.substr(begin, result.err.find('%', begin) - begin));
    }
    // 0, a figure for each of the six pieces before the last, and 100.
    EXPECT_EQ(percentages.size(), 8u) << result.err;
    EXPECT_TRUE(percentages.count("100")) << result.err;
    EXPECT_TRUE(result.err.ends_with(" \r")) << result.err;
    EXPECT_EQ(result.err.find('\n'), std::string::npos) << result.err;
    loop->detach();
  }
}

// The command line that runs a program as the user nobody.
std::vector<std::string> as_nobody(std::vector<std::string> args) {
  args.insert(args.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  return args;
}

TEST_F(BlockDevice, ADeviceTheUserCannotReadGetsTheHint) {
  if (test::run_tool({"setpriv", "--version"}) != 0)
    GTEST_SKIP() << "setpriv (util-linux) is missing";
  const fs::path image = scratch / "volume.img";
  make_volume(image, 12, 1024);
  const auto loop = attach(image);
  ASSERT_TRUE(loop->attached());
  fs::permissions(loop->path(), fs::perms::owner_read | fs::perms::owner_write);

  const std::string hint = "Cannot look into " + loop->path() +
                           " (Permission denied): if it is a board in bootloader mode, mount it "
                           "(udisksctl mount -b " +
                           loop->path() + ") or run uf2kit as root.\n";
  const RunResult run = test::run_through_pipes(
      {as_nobody({test::uf2kit_binary(), "--list", "-d", loop->path()}), "", {}, {}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, hint);

  // Waited for in vain: the hint, then the time out.
  const RunResult waited = test::run_through_pipes(
      {as_nobody({test::uf2kit_binary(), "--list", "-d", loop->path(), "-w", "1"}), "", {}, {}});
  EXPECT_EQ(waited.status, 1);
  EXPECT_EQ(waited.err, "Waiting up to 1 s for a bootloader volume on " + loop->path() + "...\n" +
                            hint + "Gave up after 1 s: no bootloader drive at " + loop->path() +
                            "\n");
}

// Runs a program in a private mount namespace after the shell commands
// `setup`, as a user without mount directories of its own.
RunResult run_in_private_namespace(const std::string& setup,
                                   const std::vector<std::string>& program) {
  std::vector<std::string> argv{
      "unshare", "-m", "--propagation", "private", "sh", "-c", setup + "cd /; exec \"$@\"", "sh"};
  argv.insert(argv.end(), program.begin(), program.end());
  return test::run_through_pipes(
      {argv, "", {}, {{"USER", "uf2kit-no-such-user"}, {"SUDO_USER", std::nullopt}}});
}

// Runs a program in a private mount namespace in which /sys/class/block
// lists only the given loop devices, as removable disks, and the mount roots
// are empty: the only drives are those volumes.
RunResult run_in_namespace(const std::vector<const LoopDevice*>& loops,
                           const std::vector<std::string>& program) {
  std::string script =
      "set -e; mount -t tmpfs none /sys/class/block; mount -t tmpfs none /media; "
      "cd /sys/class/block; ";
  for (const LoopDevice* loop : loops) {
    const fs::path real = fs::path("/sys/class/block") / loop->name();
    const std::string directory = ".devices/" + loop->name();
    script += "mkdir -p " + directory + "/loop; echo 1 >" + directory + "/removable; echo " +
              first_line(real / "size") + " >" + directory + "/size; echo " +
              first_line(real / "dev") + " >" + directory + "/dev; echo '" +
              first_line(real / "loop" / "backing_file") + "' >" + directory +
              "/loop/backing_file; echo 0 >" + directory + "/loop/offset; ln -s " + directory +
              " " + loop->name() + "; ";
  }
  return run_in_private_namespace(script, program);
}

// A CURRENT.UF2 whose first block names the board's family and flash start.
Bytes current_uf2() {
  Bytes block(512, 0);
  const auto put32 = [&block](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) block[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  put32(0, 0x0A324655);
  put32(4, 0x9E5D5157);
  put32(8, 0x2000);
  put32(12, 0x10000000);
  put32(16, 256);
  put32(24, 1);
  put32(28, 0xE48BFF56);
  put32(508, 0x0AB16F30);
  return block;
}

TEST_F(BlockDevice, DiscoveryFindsUnmountedVolumesOnceAndFlashesEach) {
  if (test::run_tool({"unshare", "-m", "true"}) != 0)
    GTEST_SKIP() << "no private mount namespace can be made here (unshare -m)";
  const fs::path first = scratch / "first.img";
  const fs::path second = scratch / "second.img";
  make_volume(first, 12, 1024);
  make_volume(second, 16, 16384);
  ASSERT_TRUE(test::put_file(second, "CURRENT.UF2", current_uf2()));
  const Bytes first_before = test::read_bytes(first);
  const Bytes second_before = test::read_bytes(second);
  const auto a = attach(first);
  const auto b = attach(second);
  const auto again = attach(first);  // the first volume a second time
  ASSERT_TRUE(a->attached() && b->attached() && again->attached());
  const std::vector<const LoopDevice*> loops{a.get(), b.get(), again.get()};
  // The one of the two over the first image that comes first by number.
  const LoopDevice* first_seen =
      std::stoi(a->name().substr(4)) < std::stoi(again->name().substr(4)) ? a.get() : again.get();

  const RunResult listed = run_in_namespace(loops, {test::uf2kit_binary(), "--list", "--json"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("{\"path\": \"" + first_seen->path() +
                            "\", \"board_id\": \"TEST-1\", \"family_id\": null, "
                            "\"start_address\": null}"),
            std::string::npos)
      << listed.out;
  EXPECT_NE(listed.out.find("{\"path\": \"" + b->path() +
                            "\", \"board_id\": \"TEST-1\", \"family_id\": 3834380118, "
                            "\"start_address\": 268435456}"),
            std::string::npos)
      << listed.out;
  const LoopDevice* other = first_seen == a.get() ? again.get() : a.get();
  EXPECT_EQ(listed.out.find("\"" + other->path() + "\""), std::string::npos)
      << "the same volume was listed twice: " << listed.out;

  // The second volume's CURRENT.UF2 shows a flash at 0x10000000 and the
  // image lies at 0x2000: it is written only unchecked.
  const RunResult skipped = run_in_namespace(loops, {test::uf2kit_binary(), input.string()});
  EXPECT_EQ(skipped.status, 1) << skipped.err;
  EXPECT_EQ(skipped.err, "Skipping " + b->path() +
                             ": its flash starts at 0x10000000 and the image at 0x2000; write it "
                             "with -b 0x10000000, or add --unchecked to write it anyway.\n");
  expect_flashed(second_before, test::read_bytes(second), second, 0);
  const RunResult flashed =
      run_in_namespace(loops, {test::uf2kit_binary(), "--unchecked", input.string()});
  EXPECT_EQ(flashed.status, 0) << flashed.err;
  EXPECT_EQ(flashed.out.find(other->path()), std::string::npos) << flashed.out;
  EXPECT_NE(flashed.out.find("Wrote " + std::to_string(fs::file_size(expected)) + " bytes to " +
                             b->path() + ".\n"),
            std::string::npos)
      << flashed.out;
  expect_flashed(first_before, test::read_bytes(first), first);
  expect_flashed(second_before, test::read_bytes(second), second);

  // --select looks at the volumes' identifiers as at any drive's.
  const RunResult selected =
      run_in_namespace(loops, {test::uf2kit_binary(), "--list", "-s", "OTHER*"});
  EXPECT_EQ(selected.out, "");
  EXPECT_NE(selected.err.find("Skipping " + b->path() +
                              ": its board identifier \"TEST-1\" does not match \"OTHER*\"\n"),
            std::string::npos)
      << selected.err;

  // A user who may not read the devices is told of each, and finds no drive.
  const RunResult unreadable =
      run_in_namespace(loops, as_nobody({test::uf2kit_binary(), "--list"}));
  EXPECT_EQ(unreadable.status, 0) << unreadable.err;
  EXPECT_NE(unreadable.err.find("Cannot look into " + b->path() +
                                " (Permission denied): if it is a board in bootloader mode"),
            std::string::npos)
      << unreadable.err;
  EXPECT_NE(unreadable.err.find("No bootloader drive found in: /media\n"), std::string::npos)
      << unreadable.err;
}

// The fields of a FAT image the tests patch, read as the on-disk format
// lays them out.
struct FatImage {
  Bytes bytes;
  int bits;

  std::uint32_t u16(std::size_t at) const { return bytes[at] | bytes[at + 1] << 8; }
  std::uint32_t u32(std::size_t at) const { return u16(at) | u16(at + 2) << 16; }
  void put16(std::size_t at, std::uint32_t value) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  std::size_t fat_sectors() const { return u16(22) != 0 ? u16(22) : u32(36); }
  std::size_t fat_offset(int copy) const { return (u16(14) + copy * fat_sectors()) * 512; }
  std::size_t data_sector() const {
    return u16(14) + bytes[16] * fat_sectors() + (u16(17) * 32 + 511) / 512;
  }

  // Sets the entry of `cluster` in FAT copy `copy` (0 is the first).
  void set_entry(int copy, std::uint32_t cluster, std::uint32_t value) {
    const std::size_t fat = fat_offset(copy);
    if (bits == 12) {
      const std::size_t at = fat + cluster * 3 / 2;
      const std::uint32_t pair = u16(at);
      put16(at, cluster % 2 ? (pair & 0x000F) | value << 4 : (pair & 0xF000) | (value & 0xFFF));
    } else if (bits == 16) {
      put16(fat + cluster * 2, value);
    } else {
      put16(fat + cluster * 4, value & 0xFFFF);
      put16(fat + cluster * 4 + 2, (u16(fat + cluster * 4 + 2) & 0xF000) | (value >> 16 & 0x0FFF));
    }
  }
  std::uint32_t entry(int copy, std::uint32_t cluster) const {
    const std::size_t fat = fat_offset(copy);
    if (bits == 12) {
      const std::uint32_t pair = u16(fat + cluster * 3 / 2);
      return cluster % 2 ? pair >> 4 : pair & 0xFFF;
    }
    return bits == 16 ? u16(fat + cluster * 2) : u32(fat + cluster * 4) & 0x0FFFFFFF;
  }
  std::uint32_t first_free() const {
    std::uint32_t cluster = 2;
    while (entry(0, cluster) != 0) ++cluster;
    return cluster;
  }
  void free_everywhere(std::uint32_t cluster) {
    for (int copy = 0; copy < bytes[16]; ++copy) set_entry(copy, cluster, 0);
  }

  // The first cluster of the directory entry with this 8.3 name, wherever it stands.
  std::uint32_t first_cluster(std::string_view short_name) const {
    for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32)
      if (std::equal(short_name.begin(), short_name.end(), bytes.begin() + at))
        return u16(at + 26) | (bits == 32 ? u16(at + 20) << 16 : 0);
    ADD_FAILURE() << "no entry " << short_name;
    return 0;
  }
};

struct Lie {
  std::string name;
  int bits;
  std::uint64_t kibibytes;
  // Patches the volume; returns what the refusal says after "Not writing DEVICE: ".
  std::function<std::string(FatImage&)> patch;
};

void PrintTo(const Lie& lie, std::ostream* out) { *out << lie.name; }

std::string cluster_in_chain(std::uint32_t cluster, const std::string& owner) {
  return "cluster " + std::to_string(cluster) + ", which its FAT marks free, is in the chain of " +
         owner;
}

std::string disagree(std::uint32_t cluster) {
  return "its FAT copies disagree about cluster " + std::to_string(cluster);
}

class LyingVolume : public BlockDevice, public ::testing::WithParamInterface<Lie> {};

// A volume whose FAT copies, directories or reserved sectors do not agree
// with the clusters the first FAT marks free is refused, and not a byte of
// it changes.
TEST_P(LyingVolume, IsRefusedAndLeftAsItWas) {
  const Lie& lie = GetParam();
  const fs::path image = scratch / "volume.img";
  make_volume(image, lie.bits, lie.kibibytes);
  ASSERT_TRUE(test::make_directory(image, "SUB"));
  ASSERT_TRUE(test::put_file(image, "SUB/FILE.BIN", pseudo_random(3000, 3)));
  ASSERT_TRUE(test::put_file(image, "CURRENT.UF2", current_uf2()));
  FatImage volume{test::read_bytes(image), lie.bits};
  const std::string reason = lie.patch(volume);
  test::write_bytes(image, volume.bytes);
  const auto loop = attach(image);
  ASSERT_TRUE(loop->attached());

  // --unchecked: the board's CURRENT.UF2 shows a flash above the image,
  // and the write itself is what must refuse the volume.
  const RunResult run = test::run_uf2kit({"--unchecked", "-d", loop->path(), input.string()});
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_EQ(run.out.find("Wrote"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("Not writing " + loop->path() + ": " + reason + "\n"), std::string::npos)
      << run.err;
  EXPECT_EQ(test::read_bytes(image), volume.bytes) << "the volume changed";
}

INSTANTIATE_TEST_SUITE_P(
    Refused, LyingVolume,
    ::testing::Values(Lie{"Fat12InfoFreeInTheFirstFatOnly", 12, 1024,
                          [](FatImage& v) {
                            const std::uint32_t info = v.first_cluster("INFO_UF2TXT");
                            v.set_entry(0, info, 0);
                            return disagree(info);
                          }},
                      Lie{"Fat16CurrentFreeInTheFirstFatOnly", 16, 16384,
                          [](FatImage& v) {
                            const std::uint32_t current = v.first_cluster("CURRENT UF2");
                            v.set_entry(0, current, 0);
                            return disagree(current);
                          }},
                      Lie{"Fat32InfoFreeInTheFirstFatOnly", 32, 40000,
                          [](FatImage& v) {
                            const std::uint32_t info = v.first_cluster("INFO_UF2TXT");
                            v.set_entry(0, info, 0);
                            return disagree(info);
                          }},
                      Lie{"Fat12InfoFreeInEveryFat", 12, 1024,
                          [](FatImage& v) {
                            const std::uint32_t info = v.first_cluster("INFO_UF2TXT");
                            v.free_everywhere(info);
                            return cluster_in_chain(info, "/INFO_UF2.TXT");
                          }},
                      Lie{"Fat16FileInASubdirectoryFreeInEveryFat", 16, 16384,
                          [](FatImage& v) {
                            const std::uint32_t file = v.first_cluster("FILE    BIN");
                            v.free_everywhere(file);
                            return cluster_in_chain(file, "/SUB/FILE.BIN");
                          }},
                      Lie{"Fat16SubdirectoryFreeInTheFirstFatOnly", 16, 16384,
                          [](FatImage& v) {
                            const std::uint32_t sub = v.first_cluster("SUB        ");
                            v.set_entry(0, sub, 0);
                            return disagree(sub);
                          }},
                      Lie{"Fat32ClusterInTheMiddleOfAFileFreeInEveryFat", 32, 40000,
                          [](FatImage& v) {
                            const std::uint32_t big = v.first_cluster("BIG     BIN") + 5;
                            v.free_everywhere(big);
                            return cluster_in_chain(big, "/BIG.BIN");
                          }},
                      // The second FAT goes on from the root directory's cluster into a
                      // free one: every copy's chain counts.
                      Lie{"Fat32RootDirectoryGoesOnInTheSecondFat", 32, 40000,
                          [](FatImage& v) {
                            const std::uint32_t free = v.first_free();
                            v.set_entry(1, v.u32(44), free);
                            return cluster_in_chain(free, "its root directory");
                          }},
                      Lie{"Fat16FirstFatZeroed", 16, 16384,
                          [](FatImage& v) {
                            std::fill_n(
                                v.bytes.begin() + static_cast<std::ptrdiff_t>(v.fat_offset(0)),
                                v.fat_sectors() * 512, 0);
                            return std::string("its FAT 1 does not begin with the media byte 0xf8");
                          }},
                      Lie{"Fat12SecondFatWithoutEndOfChainInEntry1", 12, 1024,
                          [](FatImage& v) {
                            v.set_entry(1, 1, 0);
                            return std::string("its FAT 2 holds no end-of-chain value in entry 1");
                          }},
                      Lie{"Fat32FsInfoInFreeData", 32, 40000,
                          [](FatImage& v) {
                            const std::uint32_t sector =
                                static_cast<std::uint32_t>(v.data_sector()) + 200;
                            v.put16(48, sector);
                            return "its FSInfo sector (" + std::to_string(sector) +
                                   ") lies outside its reserved sectors";
                          }},
                      Lie{"Fat32BackupBootSectorInFreeData", 32, 40000,
                          [](FatImage& v) {
                            const std::uint32_t sector =
                                static_cast<std::uint32_t>(v.data_sector()) + 300;
                            v.put16(50, sector);
                            return "its backup boot sector (" + std::to_string(sector) +
                                   ") lies outside its reserved sectors";
                          }}),
    [](const auto& info) { return info.param.name; });

// -o names a disk where -d was meant: refused before anything is written,
// with the hint only where the device holds a bootloader volume.
TEST_F(BlockDevice, DashONeverWritesOntoABlockDevice) {
  const fs::path board = scratch / "board.img";
  make_volume(board, 12, 1024);
  const fs::path plain = scratch / "plain.img";
  make_volume(plain, 12, 1024, false);
  const Bytes board_before = test::read_bytes(board);
  const Bytes plain_before = test::read_bytes(plain);
  const auto board_loop = attach(board);
  const auto plain_loop = attach(plain);
  ASSERT_TRUE(board_loop->attached() && plain_loop->attached());
  const fs::path link = scratch / "disk";
  fs::create_symlink(board_loop->path(), link);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string hint = "; to flash a board's volume, use -d ";
  const Case cases[] = {
      {{"-c", "-o", board_loop->path()},
       "Not writing " + board_loop->path() + ": it is a block device" + hint + board_loop->path()},
      {{"-o", board_loop->path(), "-d", board_loop->path()},
       "Not writing " + board_loop->path() + ": it is a block device" + hint + board_loop->path()},
      {{"-c", "-o", link.string()},
       "Not writing " + link.string() + ": it is a block device" + hint + link.string()},
      {{"-c", "-o", plain_loop->path()},
       "Not writing " + plain_loop->path() + ": it is a block device"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.push_back(input.string());
    const RunResult run = test::run_uf2kit(args);
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(run.err, c.message + "\n");
    EXPECT_EQ(run.out.find("Wrote"), std::string::npos) << run.out;
  }
  EXPECT_EQ(test::read_bytes(board), board_before);
  EXPECT_EQ(test::read_bytes(plain), plain_before);
}

// Two loop devices over one file: O_EXCL on the one -d names cannot see that
// the other is held, so the run looks for it itself.
TEST_F(BlockDevice, AVolumeInUseThroughAnotherLoopDeviceIsRefused) {
  const fs::path image = scratch / "volume.img";
  make_volume(image, 12, 1024);
  const Bytes before = test::read_bytes(image);
  const auto named = attach(image);
  const auto other = attach(image);
  ASSERT_TRUE(named->attached() && other->attached());

  const int holder = open(other->path().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  const RunResult held = test::run_uf2kit({"-d", named->path(), input.string()});
  close(holder);
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(held.out.find("Wrote"), std::string::npos) << held.out;
  EXPECT_NE(held.err.find("Not writing " + named->path() + ": the same file is in use through " +
                          other->path() + "\n"),
            std::string::npos)
      << held.err;
  EXPECT_EQ(test::read_bytes(image), before);

  // Nobody holds the other one: the volume is flashed as any other.
  const RunResult free = test::run_uf2kit({"-d", named->path(), input.string()});
  EXPECT_EQ(free.status, 0) << free.err;
  expect_flashed(before, test::read_bytes(image), image);
}

// A board identifier that carries a terminal's escape sequence is shown
// escaped in text; JSON escapes it as JSON does.
TEST_F(BlockDevice, ABoardIdentifierWithControlCharactersIsShownEscaped) {
  const fs::path image = scratch / "volume.img";
  make_volume(image, 12, 1024, false);
  ASSERT_TRUE(test::put_file(image, "INFO_UF2.TXT",
                             bytes_of(test::info_text("EVIL\x1b]0;owned\x07\x1b[2J"))));
  const auto loop = attach(image);
  ASSERT_TRUE(loop->attached());

  const RunResult listed = test::run_uf2kit({"--list", "-d", loop->path()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, loop->path() + " EVIL\\x1b]0;owned\\x07\\x1b[2J\n");
  const RunResult json = test::run_uf2kit({"--list", "--json", "-d", loop->path()});
  EXPECT_NE(json.out.find("\"board_id\": \"EVIL\\u001b]0;owned\\u0007\\u001b[2J\""),
            std::string::npos)
      << json.out;
  const RunResult flashed = test::run_uf2kit({"-d", loop->path(), input.string()});
  EXPECT_EQ(flashed.status, 0) << flashed.err;
  EXPECT_NE(flashed.out.find("Flashing " + loop->path() + " (EVIL\\x1b]0;owned\\x07\\x1b[2J)\n"),
            std::string::npos)
      << flashed.out;
  EXPECT_EQ(flashed.out.find('\x1b'), std::string::npos);
}

// Runs a program in a private mount namespace whose /sys/class/block lists
// each image as a removable disk, with its node (a copy of the image, which
// only root may read) in a /dev of the namespace's own, and whose mount roots
// are empty: no drive is found, and these devices are all looked into.
RunResult run_with_device_files(const std::vector<std::pair<std::string, fs::path>>& devices,
                                const std::vector<std::string>& program) {
  std::string script =
      "set -e; mount -t tmpfs none /sys/class/block; mount -t tmpfs none /media; "
      "mount -t tmpfs none /dev; ln -s /proc/self/fd /dev/fd; cd /sys/class/block; ";
  int minor = 0;
  for (const auto& [name, image] : devices) {
    // Major 240 is for local use: no file system of this machine is mounted from it.
    const std::string directory = ".devices/" + name;
    script += "mkdir -p " + directory + "; echo 1 >" + directory + "/removable; echo " +
              std::to_string(fs::file_size(image) / 512) + " >" + directory +
              "/size; echo 240:" + std::to_string(minor++) + " >" + directory + "/dev; ln -s " +
              directory + " " + name + "; cp '" + image.string() + "' /dev/" + name +
              "; chmod 600 /dev/" + name + "; ";
  }
  return run_in_private_namespace(script, program);
}

// When no drive is found, each block device looked into follows the line
// that says so, with why it was passed over: the first ten, then a count.
TEST(BlockDevicesPassedOver, EachIsNamedWithWhyWhenNoDriveIsFound) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: a private mount namespace needs root";
  if (!test::fat_tools_available())
    GTEST_SKIP() << "mkfs.vfat, fsck.fat or mtools is missing (Debian: dosfstools, mtools)";
  if (test::run_tool({"unshare", "-m", "true"}) != 0)
    GTEST_SKIP() << "no private mount namespace can be made here (unshare -m)";
  const TempDir scratch;
  const fs::path fat = scratch / "fat.img";  // a FAT volume without INFO_UF2.TXT
  ASSERT_TRUE(test::make_fat_image(fat, 12, 1024));
  const fs::path zeros = scratch / "zeros.img";  // no FAT volume
  test::write_bytes(zeros, Bytes(64 * 1024, 0));
  const fs::path input = scratch / "fw.bin";
  test::write_bytes(input, pseudo_random(500, 5));
  // sdb, then sdc to sdm: twelve devices, of which ten are named.
  std::vector<std::pair<std::string, fs::path>> devices{{"sdb", fat}};
  for (char letter = 'c'; letter <= 'm'; ++letter)
    devices.push_back({std::string("sd") + letter, zeros});
  std::string passed_over = "Not a bootloader drive: /dev/sdb (no INFO_UF2.TXT there)\n";
  for (char letter = 'c'; letter <= 'k'; ++letter)
    passed_over +=
        "Not a bootloader drive: /dev/sd" + std::string(1, letter) + " (no FAT volume)\n";
  passed_over += "and 2 more\n";

  const std::string summary = "Converting to uf2, output size: 1024, start address: 0x2000\n";
  const std::string out_file = (scratch / "out.uf2").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;  // before the devices passed over
  };
  const Case cases[] = {
      {{input.string()},
       1,
       summary + "No drive to deploy.\n",
       "No bootloader drive in: /media. Put the board in bootloader mode, or use -w SECONDS to "
       "wait for it, -d PATH to name its drive, or -c to only convert.\n"},
      {{"--list"}, 0, "", "No bootloader drive found in: /media\n"},
      {{input.string(), "-w", "1"},
       1,
       summary,
       "Waiting up to 1 s for a bootloader drive...\nGave up after 1 s: no bootloader drive in: "
       "/media\n"},
      {{input.string(), "-o", out_file},
       0,
       summary + "Wrote 1024 bytes to " + out_file + ".\n",
       "Note: no bootloader drive found, so only " + out_file + " was written.\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> program{test::uf2kit_binary()};
    program.insert(program.end(), c.args.begin(), c.args.end());
    const RunResult result = run_with_device_files(devices, program);
    EXPECT_EQ(result.status, c.status) << c.args.back() << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.args.back();
    EXPECT_EQ(result.err, c.err + passed_over) << c.args.back();
  }

  // Devices the user may not read are named with what to do.
  const RunResult unreadable =
      run_with_device_files({devices[0], devices[1]}, as_nobody({test::uf2kit_binary(), "--list"}));
  EXPECT_EQ(unreadable.status, 0) << unreadable.err;
  std::string hints;
  for (const std::string device : {"/dev/sdb", "/dev/sdc"})
    hints += "Cannot look into " + device +
             " (Permission denied): if it is a board in bootloader mode, mount it (udisksctl "
             "mount -b " +
             device + ") or run uf2kit as root.\n";
  EXPECT_EQ(unreadable.err, "No bootloader drive found in: /media\n" + hints);
}

}  // namespace
}  // namespace uf2kit
