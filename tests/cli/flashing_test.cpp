// Listing and flashing with the real binary on real directories: each test
// owns a user directory under /media, as a desktop automounter makes one,
// and removes it afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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

// Builds the two lines of standard output expected for one flashed drive. The size is that of the
// UF2 file, not of the input: 300 bytes of input become two 512-byte blocks, so a caller passes
// 1024.
std::string flashing(const std::string& drive, const std::string& id, std::size_t size) {
  return "Flashing " + drive + " (" + id + ")\nWrote " + std::to_string(size) + " bytes to " +
         drive + "/NEW.UF2.\n";
}

// Runs as a user of its own whose mount root /media/<user> the test makes.
class Flashing : public test::BinaryTest {
 protected:
  // The process id and a random number make the user name unique, so test processes running at the
  // same time do not share or delete each other's mount root.
  void SetUp() override {
    std::random_device entropy;
    user = "uf2kit-test-" + std::to_string(getpid()) + "-" + std::to_string(entropy());
    std::error_code error;
    // create_directory returns true only when it made the directory, so an existing /media leaves
    // the flag false and TearDown leaves it alone. The error of this call is overwritten by the
    // next one, which fails anyway if /media is missing.
    made_media_ = fs::create_directory("/media", error);
    fs::create_directory(media(), error);
    made_root_ = !error;
    // The skip leaves SetUp at once and the test body does not run, but TearDown still does, which
    // is why it consults the two flags.
    if (error)
      GTEST_SKIP() << "cannot make " << media() << " (" << error.message() << "); run as root";
  }

  void TearDown() override {
    std::error_code ignored;
    // Removes the whole tree under the mount root. Symbolic links in it are deleted themselves and
    // not followed.
    if (made_root_) fs::remove_all(media(), ignored);
    // Plain remove deletes an empty directory only, so a /media that has meanwhile gained another
    // test's root stays.
    if (made_media_) fs::remove("/media", ignored);
  }

  std::string media() const { return "/media/" + user; }

  // A drive directory under the user's mount root with an information file.
  std::string drive(const std::string& name, const std::string& info) const {
    // This local dir hides the fixture's dir, where the tests put their input files.
    const fs::path dir = media() + "/" + name;
    fs::create_directories(dir);
    test::write_text(dir / "INFO_UF2.TXT", info);
    return dir.string();
  }

  // The entries of the mount root that `keep` accepts, in listing order.
  std::vector<std::string> listed(const std::vector<std::string>& keep) const {
    // Directory iteration has no sorted order, so the tests take the order from here and expect
    // the program's output to follow it. Call this after all entries have been made, since adding
    // one may change the order. A name in keep that does not exist is silently left out.
    std::vector<std::string> paths;
    for (const auto& entry : fs::directory_iterator(media())) {
      const std::string name = entry.path().filename().string();
      if (std::find(keep.begin(), keep.end(), name) != keep.end())
        paths.push_back(media() + "/" + name);
    }
    return paths;
  }

  // Set when this test created /media itself and so has to remove it.
  bool made_media_ = false;
  bool made_root_ = false;
};

// Drives with LF and CRLF information files, one without a field, a symbolic
// link to a drive, and entries that are no drive.
class FlashingSeveral : public Flashing {
 protected:
  // Runs the base set-up first, because drive() and media() need the user name and the mount root.
  void SetUp() override {
    Flashing::SetUp();
    // GTEST_SKIP in the base returns from the base function only. Without this check the lines
    // below would go on to create drives under a root that could not be made.
    if (IsSkipped()) return;
    drive("lf", "UF2 Bootloader v3.14\nModel: Feather M4\nBoard-ID: SAMD51J19A-Feather-v0\n");
    drive("crlf", "UF2 Bootloader v3.0\r\nModel: Raspberry Pi RP2\r\nBoard-ID: RPI-RP2\r\n");
    // Still counts as a drive, with an empty identifier.
    drive("no-id", "UF2 Bootloader\n");
    // The next two entries must not be taken for drives: a directory without an information file,
    // and a regular file whose own text looks like one.
    fs::create_directories(media() + "/no-info");
    test::write_text(media() + "/plain", "Board-ID: NOT-A-DRIVE\n");
    // The link is expected to appear as a drive of its own, so the crlf directory is listed twice
    // and flashed twice, under two paths.
    fs::create_directory_symlink(media() + "/crlf", media() + "/link");
    // Collected last, once the directory holds all its entries, so that the order is the one the
    // program meets.
    for (const std::string& path : listed({"lf", "crlf", "no-id", "link"})) drives.push_back(path);
  }

  // Gives the identifier that the information file of a path from drives should yield. The link
  // shares that of crlf, and no-id falls through to the empty string.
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
  // For no-id the line ends in the space after the path, since nothing follows it.
  for (const std::string& path : drives) expected += path + " " + id_of(path) + "\n";
  // In the second case the input file does not exist, yet the run succeeds: with -l the input is
  // ignored, and the note goes to standard error so that the list on standard output is the same
  // in both cases.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--list"}, ""},
      {{"-l", "missing.bin"}, "Note: INPUT has no effect with --list: it only lists the drives\n"}};
  for (const auto& [args, notes] : cases) {
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, notes);
  }
}

TEST_F(FlashingSeveral, ABinaryImageIsFlashedToEveryDriveAfterTheNamedFile) {
  // 1000 bytes need four payloads of 256 bytes, and each travels in a 512-byte block, which gives
  // the 2048 bytes expected below.
  const Bytes image = test::random_bytes(1000, 1);
  const Bytes uf2 = convert_to_uf2(image, Uf2Settings{});
  test::write_bytes(dir / "fw.bin", image);
  // The second round finds the NEW.UF2 files of the first still there, so it also covers writing
  // over an existing file. Its -o line has to come before the lines of the drives.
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
    // This directory is written through both crlf and link, so a temporary file left by either
    // write would show up here.
    for (const auto& entry :
         fs::directory_iterator(media() + "/crlf"))  // written in place, no leftovers
      EXPECT_TRUE(entry.path().filename() == "INFO_UF2.TXT" ||
                  entry.path().filename() == "NEW.UF2");
  }
  EXPECT_EQ(test::read_bytes(dir / "out.uf2"), uf2);
}

TEST_F(FlashingSeveral, ConvertLooksForNoDrive) {
  // Ten bytes still fill one whole 512-byte block. With -c and no -o the output goes to flash.uf2,
  // even though drives are present.
  test::write_bytes(dir / "fw.bin", test::random_bytes(10, 1));
  const RunResult result = run({"-c", "fw.bin"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "Converting to uf2, output size: 512, start address: 0x2000\nWrote 512 bytes to "
            "flash.uf2.\n");
  for (const std::string& path : drives) EXPECT_FALSE(fs::exists(path + "/NEW.UF2")) << path;
}

TEST_F(FlashingSeveral, AUf2InputGoesToTheDrivesAsItCame) {
  // Three pages of 256 bytes become three blocks, so the drives receive 1536 bytes while out.bin
  // gets 768. The two sizes differ, which shows that the drives get the UF2 itself and not the
  // unpacked image.
  const Bytes image = test::random_bytes(768, 1);  // whole pages, so unpacking gives it back
  const Bytes uf2 = convert_to_uf2(image, Uf2Settings{0x4000, std::nullopt});
  test::write_bytes(dir / "fw.uf2", uf2);
  // Adding -C changes nothing for a UF2 input: the named file is still the unpacked binary and the
  // drives are still flashed.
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
  // The expected size comes from the library's own conversion. This relies on random_bytes giving
  // the same bytes for the same size and seed, as other tests here do too.
  const std::string size = std::to_string(convert_to_carray(test::random_bytes(20, 1)).size());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"fw.bin", "-C"}, {"fw.bin", "-C", "-o", "out.h"}}) {
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "Converting to h, output size: " + size + ", start address: 0x2000\n");
    // Looks just for the option name, so that the message must point to -c but may be reworded.
    EXPECT_NE(result.err.find("-c"), std::string::npos) << result.err;
  }
  // The input is still the one entry in the directory: out.h is not written even in the case that
  // names it with -o.
  EXPECT_EQ(entries(), std::vector<std::string>{"fw.bin"});
  for (const std::string& path : drives) EXPECT_FALSE(fs::exists(path + "/NEW.UF2")) << path;
}

TEST_F(Flashing, WithNoDriveTheFlowIsUnchanged) {
  test::write_bytes(dir / "fw.bin", test::random_bytes(20, 1));
  // drive() makes the directory together with its information file. Removing the file afterwards
  // leaves a bare directory, so the mount root is not empty but holds no drive.
  drive("no-info-file-here", "Board-ID: X\n");
  fs::remove(media() + "/no-info-file-here/INFO_UF2.TXT");
  // Finding nothing is a success for --list, with empty output, but a failure for the flashing run
  // below, which has nowhere to put its image.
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
  // A valid drive in the normal search place, there to prove that --device keeps it from being
  // listed or flashed.
  const std::string found = drive("found", "Board-ID: FOUND\n");
  TempDir elsewhere;
  // Lies outside the mount root, so the search alone would not come across it. Its information
  // file ends in CRLF, and the carriage return must not show up in the output.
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
    // The first form also names an output file, to show below that a bad device stops the run
    // before that file is made. The second shows that listing fails in the same way.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"fw.bin", "-d", device, "-o", "out.uf2"},
          {"-l", "-d", device}}) {
      const RunResult result = run(args);
      EXPECT_EQ(result.status, 1) << device;
      EXPECT_EQ(result.out.find("Flashing"), std::string::npos) << result.out;
      // The run must not fall back on the drive under the mount root when the named device is
      // unusable.
      EXPECT_EQ(result.out.find("found"), std::string::npos) << result.out;
      // The space after the device name makes sure that the name is given in full and not as the
      // start of a longer one.
      EXPECT_NE(result.err.find("drive: " + device + " "), std::string::npos) << result.err;
    }
  }
  // The list holds just what the test made, so no out.uf2 and no default output file appeared.
  EXPECT_EQ(entries(), (std::vector<std::string>{"empty-dir", "fw.bin", "plain"}));
  EXPECT_FALSE(fs::exists(media() + "/found/NEW.UF2"));
}

TEST_F(Flashing, ADriveThatCannotBeWrittenStopsTheRun) {
  // Each identifier equals its directory name, so the expected output below can be worked out from
  // the paths alone, whatever order they come in.
  for (const char* name : {"a", "b", "c"}) drive(name, std::string("Board-ID: ") + name + "\n");
  const std::vector<std::string> order = listed({"a", "b", "c"});
  // Picks the second drive in listing order rather than by name, so there is one drive before the
  // failure and one after it.
  fs::create_directories(order[1] + "/NEW.UF2");  // a directory where the file goes
  test::write_bytes(dir / "fw.bin", test::random_bytes(10, 1));
  const RunResult result = run({"fw.bin"});
  EXPECT_EQ(result.status, 1);
  const std::string id_1 = fs::path(order[1]).filename();
  // The first drive has both of its lines. The second has its Flashing line but no Wrote line,
  // because the write failed in between, and the third is not mentioned.
  EXPECT_EQ(result.out, "Converting to uf2, output size: 512, start address: 0x2000\n" +
                            flashing(order[0], fs::path(order[0]).filename(), 512) + "Flashing " +
                            order[1] + " (" + id_1 + ")\n");
  EXPECT_NE(result.err.find(order[1] + "/NEW.UF2"), std::string::npos) << result.err;
  EXPECT_EQ(test::read_bytes(order[0] + "/NEW.UF2"),
            convert_to_uf2(test::random_bytes(10, 1), Uf2Settings{}));
  EXPECT_FALSE(fs::exists(order[2] + "/NEW.UF2"));
}

// A CURRENT.UF2 whose first block names a family and an address.
Bytes current_uf2(std::optional<std::uint32_t> family, std::uint32_t start) {
  // 600 bytes make three blocks. A family of nullopt gives a file that names none.
  return convert_to_uf2(test::random_bytes(600, 3), Uf2Settings{start, family});
}

TEST_F(Flashing, TheJsonListGivesWhatEachCurrentUf2Shows) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    // The family and start fields hold the exact JSON text expected: a decimal number or a bare
    // null, without quotes. For example, the address 0x10000000 is expected as 268435456.
    std::string family;
    std::string start;
  };
  const Case cases[] = {
      {"a-family",
       [](const fs::path& d) { test::write_bytes(d, current_uf2(0xe48bff56, 0x10000000)); },
       "3834380118", "268435456"},
      {"b-no-family",
       [](const fs::path& d) { test::write_bytes(d, current_uf2(std::nullopt, 0x2000)); }, "null",
       "8192"},
      {"c-missing", [](const fs::path&) {}, "null", "null"},
      {"d-short",
       [](const fs::path& d) {
         Bytes block = current_uf2(0xe48bff56, 0);
         // One byte less than a block, cut from a file that is otherwise good, so the length alone
         // must make both values null.
         block.resize(511);
         test::write_bytes(d, block);
       },
       "null", "null"},
      {"e-not-uf2", [](const fs::path& d) { test::write_bytes(d, Bytes(512, 0x55)); }, "null",
       "null"},
      {"f-link",  // not followed, even to a good file
       [](const fs::path& d) {
         // If the link were followed, the listing would show this file's family and address 0
         // instead of null. The link's target is relative, so it is resolved in the drive's own
         // directory.
         test::write_bytes(d.parent_path() / "real.uf2", current_uf2(0xe48bff56, 0));
         fs::create_symlink("real.uf2", d);
       },
       "null", "null"},
      {"g-fifo",  // never opened: the listing does not wait for a writer
       [](const fs::path& d) { ASSERT_EQ(::mkfifo(d.c_str(), 0644), 0); }, "null", "null"},
      {"h-directory", [](const fs::path& d) { fs::create_directory(d); }, "null", "null"},
  };
  std::string expected;
  for (const Case& c : cases) {
    // The drive directory has to exist before make puts its CURRENT.UF2 into it.
    const std::string path = drive(c.name, "Board-ID: " + c.name + "\n");
    c.make(fs::path(path) / "CURRENT.UF2");
  }
  for (const std::string& path : listed({"a-family", "b-no-family", "c-missing", "d-short",
                                         "e-not-uf2", "f-link", "g-fifo", "h-directory"})) {
    const std::string name = fs::path(path).filename();
    // The search cannot come up empty, since listed() returns only names that were taken from
    // cases.
    const Case& c = *std::find_if(std::begin(cases), std::end(cases),
                                  [&](const Case& k) { return k.name == name; });
    // The separator goes before each object but the first, which is the one added while expected
    // is still empty.
    expected += std::string(expected.empty() ? "" : ", ") + "{\"path\": \"" + path +
                "\", \"board_id\": \"" + name + "\", \"family_id\": " + c.family +
                ", \"start_address\": " + c.start + "}";
  }
  const RunResult result = run({"--list", "--json"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "{\"drives\": [" + expected + "]}\n");
}

// Between the search and the write of a drive, the run writes the -o file
// first: here a FIFO that the test reads only after changing the drives.
TEST_F(Flashing, EachDriveIsLookedAtAgainRightBeforeItsFileIsWritten) {
  // All three identifiers match the RPI-* pattern at first, so the search accepts all three
  // drives, and the later skips can come only from the second look.
  const std::string unmounted = drive("a-unmounted", "Board-ID: RPI-RP2\n");
  const std::string swapped = drive("b-swapped", "Board-ID: RPI-RP2\n");
  const std::string kept = drive("c-kept", "Board-ID: RPI-RP2\n");
  // 100000 bytes need 391 payloads of 256 bytes, hence 391 * 512 = 200192 bytes of UF2. The run
  // blocks in the middle of this write and cannot reach the drives before the test starts reading.
  const Bytes image = test::random_bytes(100000, 5);  // more than a pipe holds
  test::write_bytes(dir / "fw.bin", image);
  ASSERT_EQ(::mkfifo(file("out.fifo").c_str(), 0644), 0);
  Bytes through_fifo;
  test::RunOptions options;
  options.while_running = [&](int) {
    // Opens once the run opens it for writing, after its search; the run
    // then waits for the test to read.
    const int fifo = ::open(file("out.fifo").c_str(), O_RDONLY);
    ASSERT_GE(fifo, 0);
    // Both changes must be made before the first read below, because draining the pipe is what
    // lets the run go on to the drives.
    fs::remove(unmounted + "/INFO_UF2.TXT");  // the mount gone, its directory left bare
    test::write_text(swapped + "/INFO_UF2.TXT", "Board-ID: SAMD51\n");  // another board
    std::uint8_t buffer[65536];
    // The loop ends when read returns 0, once the run has closed its end of the pipe, or on an
    // error.
    for (ssize_t got; (got = ::read(fifo, buffer, sizeof buffer)) > 0;)
      through_fifo.insert(through_fifo.end(), buffer, buffer + got);
    ::close(fifo);
  };
  // With -e 1 the run gives a flashed board one second to restart. The kept drive is a plain
  // directory that stays in place, so the run ends with status 1 although its file was written in
  // full.
  const RunResult result = run({"fw.bin", "-s", "RPI-*", "-o", "out.fifo", "-e", "1"}, options);
  const Bytes uf2 = convert_to_uf2(image, Uf2Settings{});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out,
            "Converting to uf2, output size: 200192, start address: 0x2000\n"
            "Wrote 200192 bytes to out.fifo.\n" +
                flashing(kept, "RPI-RP2", uf2.size()));
  EXPECT_EQ(result.err, "Skipping " + unmounted +
                            ": no longer a bootloader drive (no INFO_UF2.TXT there)\n"
                            "Skipping " +
                            swapped +
                            ": its board identifier \"SAMD51\" no longer matches \"RPI-*\"\n"
                            "Board at " +
                            kept +
                            " is still in bootloader mode after 1 s: it did not take the image.\n");
  // The drives changed while this file was being written, but its content must still be the
  // complete image.
  EXPECT_EQ(through_fifo, uf2);
  EXPECT_FALSE(fs::exists(unmounted + "/NEW.UF2"));
  EXPECT_FALSE(fs::exists(swapped + "/NEW.UF2"));
  EXPECT_EQ(test::read_bytes(kept + "/NEW.UF2"), uf2);
}

TEST_F(Flashing, ExpectRestartWhereNothingIsFlashedGetsANote) {
  drive("board", "Board-ID: B\n");
  test::write_bytes(dir / "fw.bin", test::random_bytes(10, 1));
  struct Case {
    std::vector<std::string> args;
    std::string note;
  };
  // In each case the option is accepted and has no effect, so the run must succeed and say so in a
  // note on standard error.
  const Case cases[] = {
      {{"-c", "fw.bin", "-e", "3"},
       "--expect-restart has no effect with --convert: nothing is flashed"},
      {{"--list", "-e", "3"},
       "--expect-restart has no effect with --list: it only lists the drives"},
      {{"-i", "fw.bin", "--expect-restart", "3"},
       "--expect-restart has no effect with --info: nothing is flashed"},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, 0) << result.err;
    // Searches for the note instead of comparing all of standard error, so other messages may
    // stand beside it.
    EXPECT_NE(result.err.find("Note: " + c.note + "\n"), std::string::npos) << result.err;
  }
  EXPECT_FALSE(fs::exists(media() + "/board/NEW.UF2"));
}

}  // namespace
}  // namespace uf2kit
