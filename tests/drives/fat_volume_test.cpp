// Flashing a real FAT volume: an image made with mkfs.vfat, mounted with
// fusefat where a desktop would mount a board's drive (/media/<user> or
// /run/media/<user>), found and flashed by the real binary, then read back
// with mtools and checked the way a bootloader checks what it receives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/uf2_model.h"

extern char** environ;

namespace uf2kit {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::RunResult;
using test::TempDir;

// Runs a tool to its end, with /usr/sbin on the path for mkfs.vfat.
int run_tool(const std::vector<std::string>& args) {
  std::string command = "PATH=\"$PATH:/usr/sbin:/sbin\"";
  for (const std::string& arg : args) command += " '" + arg + "'";
  return std::system((command + " >/dev/null 2>&1").c_str());
}

bool same_device(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// A FAT image mounted by a fusefat process of our own where a desktop
// automounter would mount a board's drive, unmounted and removed afterwards.
class MountedFat : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access("/dev/fuse", R_OK | W_OK) != 0)
      GTEST_SKIP()
          << "FUSE is missing here (/dev/fuse cannot be opened), so no FAT volume can be mounted";
    std::random_device entropy;
    user = "uf2kit-fat-" + std::to_string(getpid()) + "-" + std::to_string(entropy());
    image_file = (scratch / "fat.img").string();
    ASSERT_EQ(run_tool({"mkfs.vfat", "-C", "-n", "RPI-RP2", image_file, "4096"}), 0)
        << "mkfs.vfat (dosfstools)";
  }

  // Makes `dir` and the directories above it that are missing.
  void make_directory(const fs::path& dir) {
    for (const char* top : {"/media", "/run/media"}) {
      std::error_code error;
      if (dir.string().starts_with(std::string(top) + "/") && fs::create_directory(top, error))
        made_tops_.push_back(top);
    }
    std::error_code error;
    fs::create_directories(dir, error);
    ASSERT_FALSE(error) << "cannot make " << dir << ": " << error.message();
  }

  void mount(const fs::path& dir) {
    ASSERT_NO_FATAL_FAILURE(make_directory(dir));
    mount_point = dir;
    const std::string log = (scratch / "fusefat.log").string();
    std::vector<std::string> text{"fusefat", "-f", "-o", "rw+", image_file, mount_point};
    std::vector<char*> argv;
    for (std::string& arg : text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = posix_spawnp(&fusefat_, "fusefat", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << "fusefat cannot be started: is it installed?";
    for (int wait = 0; wait < 200 && same_device(mount_point, mount_point.parent_path()); ++wait) {
      int status = 0;
      if (waitpid(fusefat_, &status, WNOHANG) == fusefat_) {
        fusefat_ = 0;
        FAIL() << "fusefat ended before mounting; see " << log;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(same_device(mount_point, mount_point.parent_path()))
        << "fusefat did not mount in time";
  }

  // Shows the mounted volume at `dir` too, as a second mount of it would.
  bool bind(const fs::path& dir) {
    make_directory(dir);
    if (::mount(mount_point.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    bound_ = dir;
    return true;
  }

  // Unmounts and waits for fusefat to end, so that every write is in the image.
  void unmount() {
    if (!bound_.empty()) umount2(bound_.c_str(), MNT_DETACH);
    bound_.clear();
    if (fusefat_ == 0) return;
    if (run_tool({"fusermount", "-u", mount_point.string()}) != 0) kill(fusefat_, SIGTERM);
    int status = 0;
    waitpid(fusefat_, &status, 0);
    fusefat_ = 0;
  }

  void TearDown() override {
    unmount();
    std::error_code ignored;
    if (!user.empty()) {
      fs::remove_all("/media/" + user, ignored);
      fs::remove_all("/run/media/" + user, ignored);
    }
    // Only when empty: another test may have made its own directory there since.
    for (const std::string& top : made_tops_) fs::remove(top, ignored);
  }

  RunResult run(const std::vector<std::string>& args) const {
    RunOptions options;
    options.cwd = scratch.path();
    options.env["USER"] = user;
    options.env["SUDO_USER"] = std::nullopt;
    return test::run_uf2kit(args, options);
  }

  // Flashes a binary image with discovery choosing the drive, and checks
  // that it went to `drive` and arrived whole in the FAT image.
  void flash_and_check(const std::string& drive) {
    test::write_text(mount_point / "INFO_UF2.TXT",
                     "UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: RPI-RP2\r\n");
    Bytes image(70000);
    std::mt19937 random(4);
    for (std::uint8_t& byte : image) byte = static_cast<std::uint8_t>(random());
    test::write_bytes(scratch / "fw.bin", image);

    const RunResult result = run({"fw.bin", "-b", "0x10000000", "-f", "SAMD51"});
    const std::size_t uf2_size = (image.size() + 255) / 256 * 512;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "Converting to uf2, output size: " + std::to_string(uf2_size) +
                              ", start address: 0x10000000\nFlashing " + drive +
                              " (RPI-RP2)\nWrote " + std::to_string(uf2_size) + " bytes to " +
                              drive + "/NEW.UF2.\n");
    unmount();

    const std::string copied = (scratch / "copied.uf2").string();
    ASSERT_EQ(run_tool({"mcopy", "-n", "-i", image_file, "::NEW.UF2", copied}), 0)
        << "mcopy (mtools)";
    const test::Flash flash = test::flash_like_a_bootloader(test::read_bytes(copied), 0x55114460);
    EXPECT_EQ(flash.faults, std::vector<std::string>{});
    // The image at its base, and after it only the zeros that fill the last page.
    const std::size_t padded = (image.size() + 255) / 256 * 256;
    ASSERT_EQ(flash.bytes.size(), padded);
    Bytes expected = image;
    expected.resize(padded, 0);
    EXPECT_EQ(flash.read(0x10000000, padded), expected);
  }

  std::string user;
  fs::path mount_point;
  std::string image_file;
  TempDir scratch;

 private:
  pid_t fusefat_ = 0;
  fs::path bound_;
  std::vector<std::string> made_tops_;
};

TEST_F(MountedFat, ABinaryImageArrivesWholeAtItsAddresses) {
  ASSERT_NO_FATAL_FAILURE(mount("/media/" + user + "/RPI-RP2"));
  flash_and_check(mount_point.string());
}

TEST_F(MountedFat, AVolumeUnderRunMediaIsFlashed) {
  // As Fedora, Arch and openSUSE mount it, with no /media/<user> at all.
  ASSERT_NO_FATAL_FAILURE(mount("/run/media/" + user + "/RPI-RP2"));
  flash_and_check(mount_point.string());
}

TEST_F(MountedFat, AVolumeMountedUnderBothRootsIsListedAndFlashedOnce) {
  ASSERT_NO_FATAL_FAILURE(mount("/run/media/" + user + "/RPI-RP2"));
  const std::string second = "/media/" + user + "/RPI-RP2";
  if (!bind(second)) GTEST_SKIP() << "no bind mount here";
  test::write_text(mount_point / "INFO_UF2.TXT", "Board-ID: RPI-RP2\r\n");
  // /media/<user> comes first, so the volume is known by that path.
  const RunResult listed = run({"--list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, second + " RPI-RP2\n");
  flash_and_check(second);
}

}  // namespace
}  // namespace uf2kit
