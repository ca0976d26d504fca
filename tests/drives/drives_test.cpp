// Finding drives on real directories, and reading board identifiers from
// real information files.
#include "drives/drives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace uf2kit {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A fresh directory, removed with everything in it.
class Scratch : public ::testing::Test {
 protected:
  Scratch() {
    std::random_device entropy;
    root_ = fs::temp_directory_path() / ("uf2kit-drives-" + std::to_string(entropy()));
    fs::create_directories(root_);
  }
  ~Scratch() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  // The root as text with forward slashes, as drive paths are formed.
  std::string root() const { return root_.generic_string(); }
  fs::path path(const std::string& name) const { return root_ / name; }

  // A directory holding an information file with `text`.
  std::string drive(const std::string& name, const std::string& text) const {
    fs::create_directories(path(name));
    write_text(path(name) / "INFO_UF2.TXT", text);
    return root() + "/" + name;
  }

  fs::path root_;
};

using BoardId = Scratch;

TEST_F(BoardId, TextAfterTheFirstFieldUpToTheLineEndUntrimmed) {
  struct Case {
    std::string info;
    std::string id;
  };
  const Case cases[] = {
      {"UF2 Bootloader v3.0\nModel: Feather\nBoard-ID: SAMD51-Feather\n", "SAMD51-Feather"},
      {"UF2 Bootloader v3.0\r\nBoard-ID: SAMD51\r\nDate: 2024\r\n", "SAMD51"},
      {"Board-ID: \n", ""},
      {"Board-ID:  SAMD51   \n", " SAMD51   "},
      {"Model: x Board-ID: mid-line\nBoard-ID: second\n", "mid-line"},
      {"Board-ID: at the end", "at the end"},
      {"Board-ID: cr only\rnext", "cr only"},
      {"Board-ID:X\nboard-id: y\nBoard-Id: z\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const std::string drive = this->drive("d", c.info);
    EXPECT_EQ(board_id(drive), c.id) << c.info;
  }
}

TEST_F(BoardId, UnreadableInformationFileGivesAnEmptyIdentifier) {
  fs::create_directories(path("no-file"));
  EXPECT_EQ(board_id(root() + "/no-file"), "");
  EXPECT_EQ(board_id(root() + "/missing"), "");
}

TEST_F(Scratch, ListingShowsEachDriveWithItsIdentifier) {
  const std::vector<std::string> drives{drive("a", "Board-ID: RPI-RP2\r\n"), drive("b", "no field\n")};
  std::ostringstream out;
  list_drives(out, drives);
  EXPECT_EQ(out.str(), root() + "/a RPI-RP2\n" + root() + "/b \n");
  out.str("");
  list_drives(out, {});
  EXPECT_EQ(out.str(), "");
}

using MountRoot = Scratch;

TEST_F(MountRoot, TheUsersOwnDirectoryWhenThereIsOne) {
  fs::create_directories(path("dev"));
  write_text(path("plain"), "");
  EXPECT_EQ(user_mount_root(root(), "dev"), root() + "/dev");
  for (const char* user : {"", "nobody", "plain"}) EXPECT_EQ(user_mount_root(root(), user), root()) << user;
  EXPECT_EQ(user_mount_root(root(), nullptr), root());
}

using DrivesUnder = Scratch;

TEST_F(DrivesUnder, KeepsTheEntriesWithAnInformationFileInListingOrder) {
  drive("lf", "Board-ID: A\n");
  drive("crlf", "Board-ID: B\r\n");
  fs::create_directories(path("no-info"));
  write_text(path("plain"), "Board-ID: C\n");
  fs::create_directories(path("info-is-a-directory") / "INFO_UF2.TXT");
#ifndef _WIN32
  fs::create_directory_symlink(path("lf"), path("link-to-lf"));
  fs::create_directory_symlink(path("gone"), path("dangling"));
  fs::create_directories(path("info-link"));
  fs::create_symlink(path("crlf") / "INFO_UF2.TXT", path("info-link") / "INFO_UF2.TXT");
#endif

  std::vector<std::string> expected;
  for (const auto& entry : fs::directory_iterator(root_)) {
    const std::string name = entry.path().filename().string();
    if (name == "lf" || name == "crlf" || name == "link-to-lf" || name == "info-link")
      expected.push_back(root() + "/" + name);
  }
  EXPECT_EQ(drives_under(root()), expected);
  // A root given with its trailing slash gets no second one.
  EXPECT_EQ(drives_under(root() + "/"), expected);
}

TEST_F(DrivesUnder, ARootThatCannotBeListedHasNoDrives) {
  write_text(path("plain"), "");
  EXPECT_EQ(drives_under(root() + "/missing"), std::vector<std::string>{});
  EXPECT_EQ(drives_under(root() + "/plain"), std::vector<std::string>{});
}

TEST_F(Scratch, OnlyCandidatesWithTheInformationFileRemainInTheirOrder) {
  const std::string b = drive("b", "");
  const std::string a = drive("a", "");
  fs::create_directories(path("c"));
  EXPECT_EQ(with_info_file({b, root() + "/c", a, root() + "/zz"}), (std::vector<std::string>{b, a}));
}

}  // namespace
}  // namespace uf2kit
