// The drive file writer on a real directory: only a regular file is written,
// whatever stands at the path when it is opened, and opening never blocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>

#include "cli/files.h"
#include "tests/support/files.h"
#include <uf2kit/drives.h>

namespace uf2kit {
namespace {

namespace fs = std::filesystem;

const Bytes CONTENT{'U', 'F', '2', '\n', 0, 1, 2, 3};

Producer content_in_pieces() {
  return [](const ByteSink& sink) {
    sink(ByteView(CONTENT).first(3));
    sink(ByteView(CONTENT).subspan(3));
  };
}

// The message write_flash_file gives for `path`, or "" when it wrote.
std::string refusal(const std::string& path) {
  try {
    write_flash_file(path, content_in_pieces());
    return "";
  } catch (const DriveError& refused) {
    return refused.what();
  }
}

TEST(FlashFile, ARegularFileIsCreatedOrTruncatedAndWritten) {
  test::TempDir dir;
  const std::string created = (dir / "NEW.UF2").string();
  EXPECT_EQ(refusal(created), "");
  EXPECT_EQ(test::read_bytes(created), CONTENT);

  test::write_text(created, std::string(5000, 'x'));  // longer than what replaces it
  EXPECT_EQ(refusal(created), "");
  EXPECT_EQ(test::read_bytes(created), CONTENT);
}

TEST(FlashFile, ALinkIsNotFollowed) {
  test::TempDir dir;
  test::write_text(dir / "target", "keep me");
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_symlink(dir / "missing", dir / "dangling");
  for (const char* name : {"link", "dangling"}) {
    const std::string path = (dir / name).string();
    EXPECT_EQ(refusal(path), "Not writing " + path + ": it is a symbolic link, not a regular file");
  }
  EXPECT_EQ(test::read_bytes(dir / "target"), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(FlashFile, AFifoIsNeitherWaitedForNorWritten) {
  test::TempDir dir;
  const std::string path = (dir / "NEW.UF2").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
  // No reader: opening for writing would block without O_NONBLOCK.
  EXPECT_EQ(refusal(path), "Not writing " + path + ": it is a FIFO, not a regular file");

  // With a reader the open succeeds; the file's kind still refuses it.
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(refusal(path), "Not writing " + path + ": it is a FIFO, not a regular file");
  char byte;
  EXPECT_LE(read(reader, &byte, 1), 0);  // nothing arrived
  close(reader);
}

TEST(FlashFile, ADirectoryOrADeviceIsRefused) {
  test::TempDir dir;
  const std::string directory = (dir / "NEW.UF2").string();
  fs::create_directory(directory);
  EXPECT_EQ(refusal(directory),
            "Not writing " + directory + ": it is a directory, not a regular file");

  // The null device's numbers: writing it would lose the bytes silently.
  const std::string device = (dir / "null").string();
  if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
    GTEST_SKIP() << "cannot make a device node here; run as root";
  EXPECT_EQ(refusal(device),
            "Not writing " + device + ": it is a character device, not a regular file");
}

TEST(FlashFile, WithAMarkerNothingIsMadeInADirectoryWithoutIt) {
  test::TempDir dir;
  const std::string path = (dir / "NEW.UF2").string();
  fs::create_directory(dir / "INFO_UF2.TXT");  // a directory is no marker
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(write_flash_file(path, content_in_pieces(), "INFO_UF2.TXT").end,
              WriteEnd::no_longer_a_drive);
    EXPECT_FALSE(fs::exists(path));
    fs::remove(dir / "INFO_UF2.TXT");
  }
  test::write_text(dir / "INFO_UF2.TXT", "Board-ID: X\n");
  write_flash_file(path, content_in_pieces(), "INFO_UF2.TXT");
  EXPECT_EQ(test::read_bytes(path), CONTENT);
}

}  // namespace
}  // namespace uf2kit
