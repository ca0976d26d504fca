// Listing and flashing with the real binary on real directories: each test
// owns a user directory under /media, as a desktop automounter makes one,
// and removes it afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "tests/support/binary_test.h"
#include "tests/support/images.h"
#include <uf2kit/bin_to_uf2.h>
#include <uf2kit/carray.h>

namespace uf2kit {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::TempDir;

std::string flashing(const std::string& drive, const std::string& id, std::size_t size) {
  return "Flashing " + drive + " (" + id + ")\nWrote " + std::to_string(size) + " bytes to " +
         drive + "/NEW.UF2.\n";
}

// Runs as a user of its own whose mount root /media/<user> the test makes.
class Flashing : public test::BinaryTest {
 protected:
  void SetUp() override {
    std::random_device entropy;
    user = "uf2kit-test-" + std::to_string(getpid()) + "-" + std::to_string(entropy());
    std::error_code error;
    made_media_ = fs::create_directory("/media", error);
    fs::create_directory(media(), error);
    made_root_ = !error;
    if (error)
      GTEST_SKIP() << "cannot make " << media() << " (" << error.message() << "); run as root";
  }

  void TearDown() override {
    std::error_code ignored;
    if (made_root_) fs::remove_all(media(), ignored);
    if (made_media_) fs::remove("/media", ignored);
  }

  std::string media() const { return "/media/" + user; }

  // A drive directory under the user's mount root with an information file.
  std::string drive(const std::string& name, const std::string& info) const {
    const fs::path dir = media() + "/" + name;
    fs::create_directories(dir);
    test::write_text(dir / "INFO_UF2.TXT", info);
    return dir.string();
  }

  // The entries of the mount root that `keep` accepts, in listing order.
  std::vector<std::string> listed(const std::vector<std::string>& keep) const {
    std::vector<std::string> paths;
    for (const auto& entry : fs::directory_iterator(media())) {
      const std::string name = entry.path().filename().string();
      if (std::find(keep.begin(), keep.end(), name) != keep.end())
        paths.push_back(media() + "/" + name);
    }
    return paths;
  }

  bool made_media_ = false;
  bool made_root_ = false;
};

// Drives with LF and CRLF information files, one without a field, a symbolic
// link to a drive, and entries that are no drive.
class FlashingSeveral : public Flashing {
 protected:
  void SetUp() override {
    Flashing::SetUp();
    if (IsSkipped()) return;
    drive("lf", "UF2 Bootloader v3.14\nModel: Feather M4\nBoard-ID: SAMD51J19A-Feather-v0\n");
    drive("crlf", "UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: RPI-RP2\r\n");
    drive("no-id", "UF2 Bootloader\n");
    fs::create_directories(media() + "/no-info");
    test::write_text(media() + "/plain", "Board-ID: NOT-A-DRIVE\n");
    fs::create_directory_symlink(media() + "/crlf", media() + "/link");
    for (const std::string& path : listed({"lf", "crlf", "no-id", "link"})) drives.push_back(path);
  }

  std::string id_of(const std::string& path) const {
    const std::string name = fs::path(path).filename();
    if (name == "lf") return "SAMD51J19A-Feather-v0";
    if (name == "crlf" || name == "link") return "RPI-RP2";
    return "";
  }

  std::vector<std::string> drives;
};

TEST_F(FlashingSeveral, ListShowsEachDriveAndItsIdentifierInListingOrder) {
  std::string expected;
  for (const std::string& path : drives) expected += path + " " + id_of(path) + "\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--list"}, {"-l", "missing.bin"}}) {
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
  }
}

TEST_F(FlashingSeveral, ABinaryImageIsFlashedToEveryDriveAfterTheNamedFile) {
  const Bytes image = test::random_bytes(1000, 1);
  const Bytes uf2 = convert_to_uf2(image, Uf2Settings{});
  test::write_bytes(dir / "fw.bin", image);
  for (const bool with_output : {false, true}) {
    std::vector<std::string> args{"fw.bin"};
    std::string expected = "Converting to uf2, output size: 2048, start address: 0x2000\n";
    if (with_output) {
      args.insert(args.end(), {"-o", "out.uf2"});
      expected += "Wrote 2048 bytes to out.uf2.\n";
    }
    for (const std::string& path : drives) expected += flashing(path, id_of(path), uf2.size());
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected);
    for (const std::string& path : drives)
      EXPECT_EQ(test::read_bytes(path + "/NEW.UF2"), uf2) << path;
    EXPECT_FALSE(fs::exists(media() + "/no-info/NEW.UF2"));
    for (const auto& entry :
         fs::directory_iterator(media() + "/crlf"))  // written in place, no leftovers
      EXPECT_TRUE(entry.path().filename() == "INFO_UF2.TXT" ||
                  entry.path().filename() == "NEW.UF2");
  }
  EXPECT_EQ(test::read_bytes(dir / "out.uf2"), uf2);
}

TEST_F(FlashingSeveral, ConvertLooksForNoDrive) {
  test::write_bytes(dir / "fw.bin", test::random_bytes(10, 1));
  const RunResult result = run({"-c", "fw.bin"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "Converting to uf2, output size: 512, start address: 0x2000\nWrote 512 bytes to "
            "flash.uf2.\n");
  for (const std::string& path : drives) EXPECT_FALSE(fs::exists(path + "/NEW.UF2")) << path;
}

TEST_F(FlashingSeveral, AUf2InputGoesToTheDrivesAsItCame) {
  const Bytes image = test::random_bytes(768, 1);  // whole pages, so unpacking gives it back
  const Bytes uf2 = convert_to_uf2(image, Uf2Settings{0x4000, std::nullopt});
  test::write_bytes(dir / "fw.uf2", uf2);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"fw.uf2", "-o", "out.bin"}, {"fw.uf2", "-C", "-o", "out.bin"}}) {
    std::string expected =
        "Converting to bin, output size: 768, start address: 0x4000\nWrote 768 bytes to out.bin.\n";
    for (const std::string& path : drives) expected += flashing(path, id_of(path), uf2.size());
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(test::read_bytes(dir / "out.bin"), image);
    for (const std::string& path : drives)
      EXPECT_EQ(test::read_bytes(path + "/NEW.UF2"), uf2) << path;
  }
}

TEST_F(FlashingSeveral, CArrayTextIsNeverFlashed) {
  test::write_bytes(dir / "fw.bin", test::random_bytes(20, 1));
  const std::string size = std::to_string(convert_to_carray(test::random_bytes(20, 1)).size());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"fw.bin", "-C"}, {"fw.bin", "-C", "-o", "out.h"}}) {
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Converting to h, output size: " + size + ", start address: 0x2000\n");
    EXPECT_NE(result.err.find("-c"), std::string::npos) << result.err;
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"fw.bin"});
  for (const std::string& path : drives) EXPECT_FALSE(fs::exists(path + "/NEW.UF2")) << path;
}

TEST_F(Flashing, WithNoDriveTheFlowIsUnchanged) {
  test::write_bytes(dir / "fw.bin", test::random_bytes(20, 1));
  drive("no-info-file-here", "Board-ID: X\n");
  fs::remove(media() + "/no-info-file-here/INFO_UF2.TXT");
  RunResult result = run({"--list"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  result = run({"fw.bin"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out,
            "Converting to uf2, output size: 512, start address: 0x2000\nNo drive to deploy.\n");
  // C text with no drive found goes to the named file as it always does.
  const std::string size = std::to_string(convert_to_carray(test::random_bytes(20, 1)).size());
  result = run({"fw.bin", "-C", "-o", "out.h"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Converting to h, output size: " + size +
                            ", start address: 0x2000\nWrote " + size + " bytes to out.h.\n");
}

TEST_F(Flashing, DeviceNamesTheOnlyDrive) {
  const std::string found = drive("found", "Board-ID: FOUND\n");
  TempDir elsewhere;
  const std::string chosen = (elsewhere / "board").string();
  fs::create_directories(chosen);
  test::write_text(chosen + "/INFO_UF2.TXT", "Board-ID: CHOSEN\r\n");
  test::write_bytes(dir / "fw.bin", test::random_bytes(300, 1));

  RunResult result = run({"--list", "-d", chosen});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, chosen + " CHOSEN\n");

  result = run({"fw.bin", "--device", chosen});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Converting to uf2, output size: 1024, start address: 0x2000\n" +
                            flashing(chosen, "CHOSEN", 1024));
  EXPECT_EQ(test::read_bytes(chosen + "/NEW.UF2"),
            convert_to_uf2(test::random_bytes(300, 1), Uf2Settings{}));
  EXPECT_FALSE(fs::exists(found + "/NEW.UF2"));
}

TEST_F(Flashing, DeviceWithoutAnInformationFileWritesNothing) {
  drive("found", "Board-ID: FOUND\n");
  test::write_bytes(dir / "fw.bin", test::random_bytes(300, 1));
  fs::create_directories(dir / "empty-dir");
  test::write_text(dir / "plain", "");
  for (const std::string device : {"empty-dir", "plain", "missing", ""}) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"fw.bin", "-d", device, "-o", "out.uf2"},
          {"-l", "-d", device}}) {
      const RunResult result = run(args);
      EXPECT_EQ(result.status, 1) << device;
      EXPECT_EQ(result.out.find("Flashing"), std::string::npos) << result.out;
      EXPECT_EQ(result.out.find("found"), std::string::npos) << result.out;
      EXPECT_NE(result.err.find("drive: " + device + " "), std::string::npos) << result.err;
    }
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"empty-dir", "fw.bin", "plain"}));
  EXPECT_FALSE(fs::exists(media() + "/found/NEW.UF2"));
}

TEST_F(Flashing, ADriveThatCannotBeWrittenStopsTheRun) {
  for (const char* name : {"a", "b", "c"}) drive(name, std::string("Board-ID: ") + name + "\n");
  const std::vector<std::string> order = listed({"a", "b", "c"});
  fs::create_directories(order[1] + "/NEW.UF2");  // a directory where the file goes
  test::write_bytes(dir / "fw.bin", test::random_bytes(10, 1));
  const RunResult result = run({"fw.bin"});
  EXPECT_EQ(result.status, 1);
  const std::string id_1 = fs::path(order[1]).filename();
  EXPECT_EQ(result.out, "Converting to uf2, output size: 512, start address: 0x2000\n" +
                            flashing(order[0], fs::path(order[0]).filename(), 512) + "Flashing " +
                            order[1] + " (" + id_1 + ")\n");
  EXPECT_NE(result.err.find(order[1] + "/NEW.UF2"), std::string::npos) << result.err;
  EXPECT_EQ(test::read_bytes(order[0] + "/NEW.UF2"),
            convert_to_uf2(test::random_bytes(10, 1), Uf2Settings{}));
  EXPECT_FALSE(fs::exists(order[2] + "/NEW.UF2"));
}

}  // namespace
}  // namespace uf2kit
