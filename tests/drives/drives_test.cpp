// Finding drives on real directories, and reading board identifiers from
// real information files.
#include "drives/drives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "drives/native_path.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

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

TEST_F(BoardId, OnlyTheStartOfTheFileIsReadAndACutFieldIsNotTaken) {
  const std::string line = "Board-ID: SAMD51\r\n";
  const std::string padding(INFO_FILE_LIMIT, 'x');
  struct Case {
    std::string info;
    std::string id;
  };
  const Case cases[] = {
      // The field first, then far more than is read.
      {line + padding, "SAMD51"},
      // The field ends exactly at the limit, with nothing after it.
      {std::string(INFO_FILE_LIMIT - line.size(), 'x') + line, "SAMD51"},
      // The field's line ends at the limit with its CR, and the file goes on.
      {std::string(INFO_FILE_LIMIT - line.size() + 1, 'x') + line, "SAMD51"},
      // Cut inside the identifier: a shorter one would be made up.
      {std::string(INFO_FILE_LIMIT - line.size() + 3, 'x') + line + padding, ""},
      // Beyond the limit.
      {padding + line, ""},
  };
  for (const Case& c : cases) {
    const std::string drive = this->drive("d", c.info);
    EXPECT_EQ(board_id(drive), c.id) << c.info.size();
  }
}

TEST_F(BoardId, AHugeInformationFileIsReadOnlyAtItsStart) {
  // Sparse: 3 GB that take no room, which reading whole would fill memory with.
  const std::string drive = this->drive("d", "UF2 Bootloader\nBoard-ID: HUGE\n");
  std::error_code error;
  fs::resize_file(path("d") / "INFO_UF2.TXT", 3'000'000'000, error);
  if (error) GTEST_SKIP() << "no 3 GB file here: " << error.message();
  EXPECT_EQ(board_id(drive), "HUGE");
}

TEST_F(BoardId, UnreadableInformationFileGivesAnEmptyIdentifier) {
  fs::create_directories(path("no-file"));
  EXPECT_EQ(board_id(root() + "/no-file"), "");
  EXPECT_EQ(board_id(root() + "/missing"), "");
}

#ifndef _WIN32
// Ends the test program if a read waits for a writer that never comes.
class NoHang {
 public:
  NoHang() { alarm(20); }
  ~NoHang() { alarm(0); }
};

TEST_F(BoardId, AFifoOrADeviceInPlaceOfTheInformationFileGivesNothingAndDoesNotWait) {
  fs::create_directories(path("fifo"));
  ASSERT_EQ(mkfifo((path("fifo") / "INFO_UF2.TXT").c_str(), 0600), 0);
  fs::create_directories(path("device"));
  fs::create_symlink("/dev/zero", path("device") / "INFO_UF2.TXT");
  const NoHang guard;
  EXPECT_EQ(board_id(root() + "/fifo"), "");
  EXPECT_EQ(board_id(root() + "/device"), "");
  EXPECT_FALSE(has_info_file(root() + "/fifo"));
  EXPECT_FALSE(has_info_file(root() + "/device"));
}
#endif

TEST_F(Scratch, ListingShowsEachDriveWithItsIdentifier) {
  const std::vector<std::string> drives{drive("a", "Board-ID: RPI-RP2\r\n"),
                                        drive("b", "no field\n")};
  std::ostringstream out;
  list_drives(out, drives);
  EXPECT_EQ(out.str(), root() + "/a RPI-RP2\n" + root() + "/b \n");
  out.str("");
  list_drives(out, {});
  EXPECT_EQ(out.str(), "");
}

// What a volume says reaches the terminal without its control characters:
// an escape sequence in a board identifier or a volume's name would act on it.
TEST(Printable, ControlCharactersAreEscapedAndTheRestKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"RPI-RP2", "RPI-RP2"},
      {"EVIL\x1b[2J", "EVIL\\x1b[2J"},
      {std::string("a\0b\tc\x7f", 6), "a\\x00b\\x09c\\x7f"},
      {"\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},  // CSI as a C1 control in UTF-8
      {"Gr\xc3\xbc\xc3\x9f"
       "e \\ \xe2\x82\xac",
       "Gr\xc3\xbc\xc3\x9f"
       "e \\ \xe2\x82\xac"},
      {"\xc2", "\xc2"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(printable(text), shown) << shown;
}

TEST_F(Scratch, ListingEscapesControlCharactersOfTheIdentifier) {
  const std::vector<std::string> drives{drive("a", "Board-ID: X\x1b]0;t\x07Y\r\n")};
  std::ostringstream out;
  list_drives(out, drives);
  EXPECT_EQ(out.str(), root() + "/a X\\x1b]0;t\\x07Y\n");
}

using MountRoot = Scratch;

TEST_F(MountRoot, TheUsersOwnDirectoryWhenThereIsOne) {
  fs::create_directories(path("dev"));
  fs::create_directories(path("dev") / "sub");
  write_text(path("plain"), "");
  // A name typed with the slash a directory's name may end in is the same
  // user; the root is named with a single slash, as its drives are.
  for (const char* user : {"dev", "dev/", "dev//"})
    EXPECT_EQ(user_mount_root(root(), user), root() + "/dev") << user;
  // No user, or a name that would lead out of the directory or below a user's.
  for (const char* user : {"", "/", "nobody", "plain", ".", "..", "./", "../", "dev/sub", "/dev"})
    EXPECT_EQ(user_mount_root(root(), user), root()) << user;
  EXPECT_EQ(user_mount_root(root(), nullptr), root());
}

TEST_F(MountRoot, LinuxRootsInSearchOrderEachOnce) {
  for (const char* dir : {"media/dev", "run/media/dev", "media/root", "media/alice",
                          "run/media/alice", "run/media/bob"})
    fs::create_directories(path(dir));
  const std::string top = root();
  struct Case {
    const char* user;
    const char* sudo_user;
    std::vector<std::string> roots;
  };
  const Case cases[] = {
      {"dev", nullptr, {top + "/media/dev", top + "/run/media/dev"}},
      // Not root: the sudo user's directories are not the user's.
      {"dev", "alice", {top + "/media/dev", top + "/run/media/dev"}},
      {"carol", nullptr, {top + "/media"}},
      {"bob", nullptr, {top + "/media", top + "/run/media/bob"}},
      {nullptr, nullptr, {top + "/media"}},
      {"", "", {top + "/media"}},
      {nullptr, "alice", {top + "/media", top + "/media/alice", top + "/run/media/alice"}},
      {"", "alice", {top + "/media", top + "/media/alice", top + "/run/media/alice"}},
      {"root", "alice", {top + "/media/root", top + "/media/alice", top + "/run/media/alice"}},
      {"root", "bob", {top + "/media/root", top + "/run/media/bob"}},
      {"root", "carol", {top + "/media/root"}},
      {"root", "root", {top + "/media/root"}},
      {"root", "..", {top + "/media/root"}},
      {"..", "alice", {top + "/media", top + "/media/alice", top + "/run/media/alice"}},
      {"dev/", nullptr, {top + "/media/dev", top + "/run/media/dev"}},
      {"root/", "alice/", {top + "/media/root", top + "/media/alice", top + "/run/media/alice"}},
      {"/", "bob/", {top + "/media", top + "/run/media/bob"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(linux_mount_roots(top, c.user, c.sudo_user), c.roots)
        << (c.user ? c.user : "(unset)") << " " << (c.sudo_user ? c.sudo_user : "(unset)");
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

#ifndef _WIN32
TEST_F(DrivesUnder, AVolumeReachableFromTwoRootsIsFoundOnceByTheFirst) {
  // The same directory by a second path: a link to the volume, and a root
  // that is a link to the first root, as when one mount directory is bound to
  // another.
  drive("first/BOOT", "Board-ID: A\n");
  fs::create_directory_symlink(path("first") / "BOOT", path("first") / "BOOT-LINK");
  fs::create_directories(path("second"));
  fs::create_directory_symlink(path("first") / "BOOT", path("second") / "BOOT-AGAIN");
  drive("second/OWN", "Board-ID: C\n");
  fs::create_directory_symlink(path("first"), path("third"));
  // A copy is another volume, however alike.
  drive("fourth/BOOT", "Board-ID: A\n");

  // Within one root every entry counts, as before.
  const std::vector<std::string> first = drives_under(root() + "/first");
  ASSERT_EQ(first.size(), 2u);
  const std::vector<std::string> roots{root() + "/first", root() + "/second", root() + "/third",
                                       root() + "/fourth"};
  std::vector<std::string> expected = first;
  expected.push_back(root() + "/second/OWN");
  expected.push_back(root() + "/fourth/BOOT");
  EXPECT_EQ(drives_under_roots(roots), expected);
}

TEST(NotReachableFrom, PathsThatCannotBeExaminedAreKept) {
  EXPECT_EQ(not_reachable_from({"/nonexistent/a", "/", "/nonexistent/b"}, {"/nonexistent/a", "/."}),
            (std::vector<std::string>{"/nonexistent/a", "/nonexistent/b"}));
}
#endif

TEST_F(Scratch, OnlyCandidatesWithTheInformationFileRemainInTheirOrder) {
  const std::string b = drive("b", "");
  const std::string a = drive("a", "");
  fs::create_directories(path("c"));
  EXPECT_EQ(with_info_file({b, root() + "/c", a, root() + "/zz"}),
            (std::vector<std::string>{b, a}));
}

using FlashTarget = Scratch;

TEST_F(FlashTarget, OnlyAMissingOrRegularNewUf2Passes) {
  fs::create_directories(path("missing"));
  fs::create_directories(path("regular"));
  write_text(path("regular") / "NEW.UF2", "old");
  fs::create_directories(path("directory") / "NEW.UF2");
  EXPECT_NO_THROW(check_flash_target(root() + "/missing"));
  EXPECT_NO_THROW(check_flash_target(root() + "/regular"));
  std::vector<std::pair<std::string, std::string>> refused{{"directory", "a directory"}};
#ifndef _WIN32
  // A link is refused wherever it leads, even to a regular file.
  fs::create_directories(path("link"));
  fs::create_symlink(path("regular") / "NEW.UF2", path("link") / "NEW.UF2");
  fs::create_directories(path("dangling"));
  fs::create_symlink(path("nowhere"), path("dangling") / "NEW.UF2");
  fs::create_directories(path("fifo"));
  ASSERT_EQ(mkfifo((path("fifo") / "NEW.UF2").c_str(), 0600), 0);
  fs::create_directories(path("socket"));
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (path("socket") / "NEW.UF2").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(listener);
  refused.insert(refused.end(), {{"link", "a symbolic link"},
                                 {"dangling", "a symbolic link"},
                                 {"fifo", "a FIFO"},
                                 {"socket", "a socket"}});
#endif
  for (const auto& [name, kind] : refused) {
    const std::string target = root() + "/" + name + "/NEW.UF2";
    try {
      check_flash_target(root() + "/" + name);
      ADD_FAILURE() << name << " passed";
    } catch (const DriveError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Not writing " + target + ": it is " + kind + ", not a regular file");
    }
  }
  // Nothing was changed on the way.
  EXPECT_TRUE(fs::is_regular_file(path("regular") / "NEW.UF2"));
  EXPECT_EQ(fs::file_size(path("regular") / "NEW.UF2"), 3u);
}

TEST(BoardIdPattern, WholeIdentifierShellWildcardsCaseSensitive) {
  struct Case {
    const char* pattern;
    const char* id;
    bool matches;
  };
  const Case cases[] = {
      {"RPI-RP2", "RPI-RP2", true},
      {"RPI-RP2", "rpi-rp2", false},
      {"RPI", "RPI-RP2", false},
      {"RP2", "RPI-RP2", false},
      {"RPI-RP2", "RPI-RP", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"", "", true},
      {"", "X", false},
      {"?", "", false},
      {"?", "X", true},
      {"?", "XY", false},
      {"SAMD51*", "SAMD51J19A-Feather", true},
      {"SAMD51*", "SAMD21G18A", false},
      {"*Feather*", "SAMD51J19A-Feather-v0", true},
      {"*Feather", "SAMD51J19A-Feather-v0", false},
      {"*-v?", "SAMD51J19A-Feather-v0", true},
      {"SAMD??", "SAMD51", true},
      {"SAMD??", "SAMD5", false},
      {"**a**", "a", true},
      {"*a*b", "xaybzb", true},
      {"*a*b", "xaybzbc", false},
      {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      // Brackets and backslashes are plain characters.
      {"[AB]", "A", false},
      {"[AB]", "[AB]", true},
      {"\\*", "\\anything", true},
      // One ? is one character, however many bytes it takes in UTF-8.
      {"caf?", "caf\xC3\xA9", true},
      {"?", "\xE2\x82\xAC", true},
      {"??", "\xE2\x82\xAC", false},
      {"*\xC3\xA9", "caf\xC3\xA9", true},
      // White space belongs to the identifier.
      {"SAMD51", " SAMD51", false},
      {"* SAMD51 ", " SAMD51 ", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(board_id_matches(c.pattern, c.id), c.matches)
        << '"' << c.pattern << "\" on \"" << c.id << '"';
}

// A drive path typed with separators at its end is taken without them, so
// that its files are named with one; a root keeps its own.
TEST(DrivePath, IsTakenWithoutTheSeparatorsItEndsIn) {
  struct Case {
    std::string typed;
    std::string taken;
    std::string flash_file;
  };
  const Case cases[] = {
#ifdef _WIN32
      {"E:", "E:", "E:/NEW.UF2"},
      {"E:\\", "E:\\", "E:\\NEW.UF2"},
      {"E:\\\\", "E:\\", "E:\\NEW.UF2"},
      {"E:/", "E:/", "E:/NEW.UF2"},
      {"C:\\boards\\X\\", "C:\\boards\\X", "C:\\boards\\X\\NEW.UF2"},
      {"C:/boards/X//", "C:/boards/X", "C:/boards/X/NEW.UF2"},
      {"C:\\boards\\X\\/", "C:\\boards\\X", "C:\\boards\\X\\NEW.UF2"},
      {"\\\\?\\E:\\", "\\\\?\\E:\\", "\\\\?\\E:\\NEW.UF2"},
      {"\\\\?\\C:\\boards\\X\\", "\\\\?\\C:\\boards\\X", "\\\\?\\C:\\boards\\X\\NEW.UF2"},
      {"\\\\server\\share\\X\\", "\\\\server\\share\\X", "\\\\server\\share\\X\\NEW.UF2"},
      {"\\", "\\", "\\NEW.UF2"},
#else
      {"/media/dev/RPI-RP2", "/media/dev/RPI-RP2", "/media/dev/RPI-RP2/NEW.UF2"},
      {"/media/dev/RPI-RP2/", "/media/dev/RPI-RP2", "/media/dev/RPI-RP2/NEW.UF2"},
      {"/media/dev/RPI-RP2///", "/media/dev/RPI-RP2", "/media/dev/RPI-RP2/NEW.UF2"},
      {"BOOT/", "BOOT", "BOOT/NEW.UF2"},
      {"/", "/", "/NEW.UF2"},
      {"///", "/", "/NEW.UF2"},
      // A backslash is part of a name here.
      {"BOOT\\", "BOOT\\", "BOOT\\/NEW.UF2"},
#endif
      {"", "", "/NEW.UF2"},
  };
  for (const Case& c : cases) {
    const std::string taken = without_trailing_separators(c.typed);
    EXPECT_EQ(taken, c.taken) << c.typed;
    EXPECT_EQ(drive_file(taken, "NEW.UF2"), c.flash_file) << c.typed;
  }
}

}  // namespace
}  // namespace uf2kit
