// Discovery on a real Linux system, through the built binary: drive
// directories under /media/<user> and /run/media/<user> for a user name of
// the test's own, removed afterwards.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>

#include "tests/support/process.h"

namespace uf2kit {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::RunResult;

class MountRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device entropy;
    user_ = "uf2kit-roots-" + std::to_string(getpid()) + "-" + std::to_string(entropy());
    for (const char* top : {"/media", "/run/media"}) {
      std::error_code error;
      if (fs::create_directory(top, error)) made_.push_back(top);
      fs::create_directory(std::string(top) + "/" + user_, error);
      if (error)
        GTEST_SKIP() << "cannot make " << top << "/" << user_ << " (" << error.message()
                     << "); run as root";
    }
  }

  void TearDown() override {
    for (const std::string& mount_point : bound_) umount2(mount_point.c_str(), MNT_DETACH);
    std::error_code ignored;
    fs::remove_all(media(), ignored);
    fs::remove_all(run_media(), ignored);
    // Only when empty: another test may have made its own directory there since.
    for (const std::string& top : made_) fs::remove(top, ignored);
  }

  std::string media() const { return "/media/" + user_; }
  std::string run_media() const { return "/run/media/" + user_; }

  // A drive directory holding an information file that names `id`.
  std::string drive(const std::string& dir, const std::string& id) {
    fs::create_directories(dir);
    test::write_text(fs::path(dir) / "INFO_UF2.TXT",
                     "UF2 Bootloader v3.0\r\nBoard-ID: " + id + "\r\n");
    return dir;
  }

  // Makes `dir` show `volume` as a desktop's second mount of it would.
  bool bind(const std::string& volume, const std::string& dir) {
    fs::create_directories(dir);
    if (mount(volume.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    bound_.push_back(dir);
    return true;
  }

  RunResult list(const std::map<std::string, std::optional<std::string>>& env) const {
    RunOptions options;
    options.env = env;
    return test::run_uf2kit({"--list"}, options);
  }

  std::string user_;

 private:
  std::vector<std::string> made_;
  std::vector<std::string> bound_;
};

TEST_F(MountRoots, TheUsersMediaAndRunMediaDirectoriesInThatOrder) {
  const std::string a = drive(run_media() + "/FEATHERBOOT", "SAMD51J19A-Feather-v0");
  const std::string b = drive(media() + "/RPI-RP2", "RPI-RP2");
  const RunResult result = list({{"USER", user_}, {"SUDO_USER", std::nullopt}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, b + " RPI-RP2\n" + a + " SAMD51J19A-Feather-v0\n");
}

TEST_F(MountRoots, RunMediaAloneWhenTheUserHasNoMediaDirectory) {
  fs::remove(media());
  const std::string a = drive(run_media() + "/RPI-RP2", "RPI-RP2");
  // /media itself is searched first: only what belongs to this test counts.
  const RunResult result = list({{"USER", user_}, {"SUDO_USER", std::nullopt}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(test::lines_with(result.out, user_), a + " RPI-RP2\n");
}

TEST_F(MountRoots, AsRootUnderSudoTheInvokingUsersDirectoriesToo) {
  const std::string a = drive(media() + "/RPI-RP2", "RPI-RP2");
  const std::string b = drive(run_media() + "/CPLAYBOOT", "SAMD21G18A-CPlay-v0");
  struct Case {
    std::optional<std::string> user;
    std::string lines;
  };
  const std::string both = a + " RPI-RP2\n" + b + " SAMD21G18A-CPlay-v0\n";
  const Case cases[] = {
      {"root", both},
      {std::nullopt, both},
      {"", both},
      // Another user is not root: sudo's user is not theirs.
      {"uf2kit-nobody", ""},
  };
  for (const Case& c : cases) {
    const RunResult result = list({{"USER", c.user}, {"SUDO_USER", user_}});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(test::lines_with(result.out, user_), c.lines) << c.user.value_or("(unset)");
  }
}

TEST_F(MountRoots, AVolumeMountedUnderBothRootsIsListedOnce) {
  // Recognised as the same directory: the same device and inode.
  const std::string volume = drive(media() + "/RPI-RP2", "RPI-RP2");
  if (!bind(volume, run_media() + "/RPI-RP2-AGAIN")) GTEST_SKIP() << "no bind mount here";
  const std::string other = drive(run_media() + "/OTHER", "OTHER");
  const RunResult result = list({{"USER", user_}, {"SUDO_USER", std::nullopt}});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, volume + " RPI-RP2\n" + other + " OTHER\n");

  // As root under sudo, the same roots come by two ways.
  const RunResult as_root = list({{"USER", "root"}, {"SUDO_USER", user_}});
  EXPECT_EQ(as_root.status, 0) << as_root.err;
  EXPECT_EQ(test::lines_with(as_root.out, user_), volume + " RPI-RP2\n" + other + " OTHER\n");
}

TEST_F(MountRoots, AHugeInformationFileIsListedWithLittleMemory) {
  const std::string volume = drive(media() + "/HUGE", "HUGE");
  // Sparse, so it takes no room; read whole, it would need 3 GB of memory.
  std::error_code error;
  fs::resize_file(volume + "/INFO_UF2.TXT", 3'000'000'000, error);
  if (error) GTEST_SKIP() << "no 3 GB file here: " << error.message();
  RunOptions options;
  options.env = {{"USER", user_}, {"SUDO_USER", std::nullopt}};
  // The sanitizers reserve more address space than the limit on their own.
  if (std::getenv("UF2KIT_SANITIZED") == nullptr) options.address_space_limit = 256u << 20;
  const RunResult result = test::run_uf2kit({"--list"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, volume + " HUGE\n");
}

}  // namespace
}  // namespace uf2kit
