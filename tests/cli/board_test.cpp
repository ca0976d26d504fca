// Flashing simulated boards with the real binary: each board is a FUSE file
// system mounted where a desktop mounts a board's drive, that flashes the UF2
// blocks written to it the way a bootloader does and restarts once it holds
// them all, failing everything after with EIO while its mount goes away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <random>

#include "tests/support/binary_test.h"
#include "tests/support/elf_files.h"
#include "tests/support/images.h"
#include "tests/support/simulated_board.h"
#include <uf2kit/bin_to_uf2.h>

namespace uf2kit {
namespace {

namespace fs = std::filesystem;
using test::BoardSettings;
using test::RunResult;
using test::SimulatedBoard;

constexpr std::uint32_t RP2040 = 0xe48bff56;
constexpr std::uint32_t SAMD51 = 0x55114460;
constexpr std::uint32_t FLASH = 0x10000000;

// Fixture for runs of the real binary against mounted boards. A test mounts its boards with
// board() first, then calls run(), and compares status, stdout and stderr with text built by
// summary() and flashed(). Those strings and expect_flashed() all derive from the one image made
// in SetUp, so its size can change without touching the expected output.
class Boards : public test::BinaryTest {
 protected:
  // GTEST_SKIP returns from SetUp and keeps the test body from running, so on a machine that
  // cannot mount boards nothing past the skip is set up. TearDown still runs then and finds no
  // boards.
  void SetUp() override {
    if (const auto reason = test::board_skip_reason()) GTEST_SKIP() << *reason;
    if (geteuid() != 0) GTEST_SKIP() << "boards are mounted under /media/<user>: run as root";
    std::random_device entropy;
    // The process id and a random number keep runs at the same time, or mounts left by an earlier
    // run, from sharing a directory under /media.
    user = "uf2kit-board-" + std::to_string(getpid()) + "-" + std::to_string(entropy());
    // 300 pages: enough that the kernel hands the file over in several writes.
    image = test::random_bytes(300 * 256 - 17, 7);
    test::write_bytes(file("fw.bin"), image);
  }

  // Popped one by one because the standard does not say in which order a vector destroys its
  // elements.
  void TearDown() override {
    while (!boards_.empty()) boards_.pop_back();  // the last mounted goes first
  }

  // The vector holds pointers so that the reference returned here stays good when a later call
  // makes the vector grow; tests keep references to two or three boards at once. Each name may be
  // used once per test, as it is the last part of the mount path. Check error() before running the
  // binary.
  SimulatedBoard& board(const std::string& name, const BoardSettings& settings) {
    boards_.push_back(std::make_unique<SimulatedBoard>("/media/" + user + "/" + name, settings));
    return *boards_.back();
  }

  // Each started page of 256 bytes becomes one 512-byte block. The image has 76783 bytes: (76783 +
  // 255) / 256 = 300 pages, so 300 * 512 = 153600.
  std::string uf2_size() const { return std::to_string((image.size() + 255) / 256 * 512); }

  std::string summary(const std::string& start) const {
    return "Converting to uf2, output size: " + uf2_size() + ", start address: " + start + "\n";
  }

  // What stdout holds for one board whose copy went through. This says nothing of whether the
  // board took the image: boards that ignore every block get the same two lines.
  std::string flashed(const SimulatedBoard& b, const std::string& id = "SIM-BOARD") const {
    return "Flashing " + b.path() + " (" + id + ")\nWrote " + uf2_size() + " bytes to " + b.path() +
           "/NEW.UF2.\n";
  }

  // The image at the start of the board's flash, and erased flash after its last page.
  void expect_flashed(const SimulatedBoard& b) const {
    // Only meaningful once the board has restarted, as flash() is empty before that. The ASSERT
    // leaves this helper but not the calling test. The 17 bytes that fill up the last page are not
    // compared; the byte looked at after the image is at 300 * 256 = 76800, the first of the next
    // page.
    const Bytes flash = b.flash();
    ASSERT_GE(flash.size(), image.size()) << b.log();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_EQ(flash[(image.size() + 255) / 256 * 256], 0xFF);
  }

  Bytes image;

 private:
  std::vector<std::unique_ptr<SimulatedBoard>> boards_;
};

TEST_F(Boards, ARestartRightAfterTheLastByteIsSuccess) {
  // Without -e the binary ends after the copy; with it, it also waits for the restart and reports
  // it. The second pass expects output for B2 alone, so B1 must be gone by then.
  for (const bool expect_restart : {false, true}) {
    SimulatedBoard& b = board(expect_restart ? "B2" : "B1", {.family = RP2040});
    ASSERT_EQ(b.error(), "");
    std::vector<std::string> args{"fw.bin", "-b", "0x10000000", "-f", "RP2040"};
    if (expect_restart) args.insert(args.end(), {"-e", "5"});
    // A name the family table may not know: the number itself.
    args[4] = "0xe48bff56";
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 0) << result.err << b.log();
    EXPECT_EQ(result.out, summary("0x10000000") + flashed(b) +
                              (expect_restart ? "Board at " + b.path() + " restarted.\n" : ""));
    EXPECT_EQ(result.err, "");
    // Needed above all for the pass without -e, where the binary may be done before the mount has
    // gone.
    EXPECT_TRUE(b.ended_within(5)) << b.log();
    EXPECT_FALSE(fs::exists(b.mount_point()));
    expect_flashed(b);
  }
}

TEST_F(Boards, ARestartALittleLaterIsSeenByTheWait) {
  // The delay of 1.2 s lies well inside the 10 s given with -e, so the board is still mounted when
  // the copy ends and the wait itself has to see it go.
  SimulatedBoard& b = board("LATE", {.family = RP2040, .restart_delay_ms = 1200});
  ASSERT_EQ(b.error(), "");
  const RunResult result = run({"fw.bin", "-b", "0x10000000", "-f", "0xe48bff56", "-e", "10"});
  EXPECT_EQ(result.status, 0) << result.err << b.log();
  EXPECT_EQ(result.out,
            summary("0x10000000") + flashed(b) + "Board at " + b.path() + " restarted.\n");
  EXPECT_EQ(result.err, "");
  expect_flashed(b);
}

TEST_F(Boards, ADrivePulledAfterAFewBlocksIsAFailure) {
  // The board goes away before it holds all 300 blocks. The write error is the same kind that a
  // restart after the last block can cause, but here it must not pass for success.
  SimulatedBoard& b = board("PULLED", {.family = RP2040, .pull_after_sectors = 24});
  ASSERT_EQ(b.error(), "");
  const RunResult result = run({"fw.bin", "-b", "0x10000000", "-f", "0xe48bff56", "-e", "5"});
  EXPECT_EQ(result.status, 1);
  // No "Wrote" line, and stderr has no line about bootloader mode: a failed copy ends the run
  // before the wait.
  EXPECT_EQ(result.out, summary("0x10000000") + "Flashing " + b.path() + " (SIM-BOARD)\n");
  EXPECT_EQ(result.err, "Cannot write " + b.path() + "/NEW.UF2: Input/output error\n");
}

TEST_F(Boards, AFamilyTheBoardDoesNotTakeIsNotedAndNamedWhenItStays) {
  SimulatedBoard& b = board("OTHER", {.family = RP2040});
  ASSERT_EQ(b.error(), "");
  // The copy itself succeeds, so only the wait can tell that nothing was flashed. The board never
  // restarts and the wait runs its full length, hence the short 1 s.
  const RunResult result = run({"fw.bin", "-b", "0x10000000", "-f", "SAMD51", "-e", "1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, summary("0x10000000") + flashed(b));
  EXPECT_EQ(result.err,
            "Note: " + b.path() +
                " takes family 0xe48bff56 (from its CURRENT.UF2); the image's blocks carry "
                "0x55114460, so it will probably ignore them.\n"
                "Board at " +
                b.path() +
                " is still in bootloader mode after 1 s: it did not take the image.\n"
                "Its CURRENT.UF2 carries family 0xe48bff56; the image's blocks carry 0x55114460 "
                "(write it with -f 0xe48bff56).\n");
  EXPECT_TRUE(fs::exists(b.mount_point() / "INFO_UF2.TXT"));
}

TEST_F(Boards, AnImageBelowTheBoardsFlashIsNamedWithItsStart) {
  SimulatedBoard& b = board("LOW", {.family = RP2040});
  ASSERT_EQ(b.error(), "");
  // A binary image can be moved with -b; HEX gives its own addresses.
  test::write_text(file("fw.hex"), test::hex_of(image, 0x8000));
  struct Case {
    std::vector<std::string> args;
    std::string start;
    std::string hint;
  };
  // Without -b a binary image starts at 0x2000, far below the board's flash at 0x10000000. Both
  // images start on a page boundary and fill 300 blocks, so summary() fits both.
  const Case cases[] = {
      {{"fw.bin", "-f", "0xe48bff56", "-e", "1"}, "0x2000", " (write it with -b 0x10000000)"},
      {{"fw.hex", "-f", "0xe48bff56", "-e", "1"}, "0x8000", ""},
  };
  // One board serves both cases, since it ignores the blocks and stays mounted.
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, 1) << c.args[0];
    EXPECT_EQ(result.out, summary(c.start) + flashed(b));
    EXPECT_EQ(result.err, "Board at " + b.path() +
                              " is still in bootloader mode after 1 s: it did not take the "
                              "image.\nIts flash starts at 0x10000000; the image starts at " +
                              c.start + c.hint + ".\n");
  }
  EXPECT_EQ(b.flash(), Bytes{});  // never restarted
}

TEST_F(Boards, OfTwoBoardsOneRestartsAndTheOtherIsNamed) {
  SimulatedBoard& takes = board("TAKES", {.board_id = "RPI-RP2", .family = RP2040});
  SimulatedBoard& other = board("OTHER", {.board_id = "FEATHER", .family = SAMD51});
  ASSERT_EQ(takes.error(), "");
  ASSERT_EQ(other.error(), "");
  // One board that stays is enough for status 1, even though the other restarted.
  const RunResult result = run({"fw.bin", "-b", "0x10000000", "-f", "0xe48bff56", "-e", "2"});
  EXPECT_EQ(result.status, 1);
  // Discovery lists them in directory order.
  const std::string out = result.out;
  EXPECT_NE(out.find(flashed(takes, "RPI-RP2")), std::string::npos) << out;
  EXPECT_NE(out.find(flashed(other, "FEATHER")), std::string::npos) << out;
  // Both boards are written before the wait starts, so the restart line comes last whatever the
  // order of discovery.
  EXPECT_TRUE(out.ends_with("Board at " + takes.path() + " restarted.\n")) << out;
  EXPECT_EQ(result.err,
            "Note: " + other.path() +
                " takes family 0x55114460 (from its CURRENT.UF2); the image's blocks carry "
                "0xe48bff56, so it will probably ignore them.\n"
                "Board at " +
                other.path() +
                " is still in bootloader mode after 2 s: it did not take the image.\n"
                "Its CURRENT.UF2 carries family 0x55114460; the image's blocks carry 0xe48bff56 "
                "(write it with -f 0x55114460).\n");
  expect_flashed(takes);
}

TEST_F(Boards, AUf2InputIsJudgedByItsOwnBlocks) {
  SimulatedBoard& b = board("UF2", {.family = RP2040});
  ASSERT_EQ(b.error(), "");
  // The family and start address are in the blocks already, so the run below passes neither -f nor
  // -b.
  const Bytes uf2 = convert_to_uf2(image, Uf2Settings{FLASH, SAMD51});
  test::write_bytes(file("fw.uf2"), uf2);
  const RunResult result = run({"fw.uf2", "-e", "1"});
  EXPECT_EQ(result.status, 1);
  // Its blocks cannot be given another family here: no -f hint.
  EXPECT_EQ(result.err,
            "Note: " + b.path() +
                " takes family 0xe48bff56 (from its CURRENT.UF2); the image's blocks carry "
                "0x55114460, so it will probably ignore them.\n"
                "Board at " +
                b.path() +
                " is still in bootloader mode after 1 s: it did not take the image.\n"
                "Its CURRENT.UF2 carries family 0xe48bff56; the image's blocks carry "
                "0x55114460.\n");
}

TEST_F(Boards, TheListShowsEachBoardsFamilyAndFlashStart) {
  // The JSON gives numbers in decimal: 0xe48bff56 is 3834380118 and 0x08000000 is 134217728. A
  // board whose blocks name no family still shows its start address; without CURRENT.UF2 both are
  // null.
  SimulatedBoard& named = board("A", {.family = RP2040, .flash_start = 0x08000000});
  SimulatedBoard& unnamed = board("B", {.flash_start = 0x2000});
  SimulatedBoard& without = board("C", {.current_file = false});
  for (const SimulatedBoard* b : {&named, &unnamed, &without}) ASSERT_EQ(b->error(), "");
  const RunResult result = run({"--list", "--json"});
  EXPECT_EQ(result.status, 0) << result.err;
  // Looked up one at a time, so the order of the list does not matter.
  for (const std::string& entry :
       {"{\"path\": \"" + named.path() +
            "\", \"board_id\": \"SIM-BOARD\", \"family_id\": 3834380118, \"start_address\": "
            "134217728}",
        "{\"path\": \"" + unnamed.path() +
            "\", \"board_id\": \"SIM-BOARD\", \"family_id\": null, \"start_address\": 8192}",
        "{\"path\": \"" + without.path() +
            "\", \"board_id\": \"SIM-BOARD\", \"family_id\": null, \"start_address\": null}"})
    EXPECT_NE(result.out.find(entry), std::string::npos) << result.out;
  // The text list is as it always was.
  const RunResult text = run({"--list"});
  // The line break right after the board id makes this fail if the family or address ever gets
  // into the text list.
  EXPECT_NE(text.out.find(named.path() + " SIM-BOARD\n"), std::string::npos) << text.out;
}

// Two UF2 files joined end to end, each numbered from 0 with the same count:
// written as they are, the board would restart after the first and lose the
// second. Renumbered as one run, it takes every block.
TEST_F(Boards, JoinedUf2FilesAreAllTaken) {
  SimulatedBoard& b = board("JOINED", {});
  ASSERT_EQ(b.error(), "");
  // Four pages each: both files number their blocks 0 to 3 of 4, and the single run has 8.
  const Bytes first = test::random_bytes(4 * 256, 11);
  const Bytes second = test::random_bytes(4 * 256, 12);
  test::write_bytes(
      file("joined.uf2"),
      test::joined({convert_to_uf2(first, Uf2Settings{FLASH, std::nullopt}),
                    convert_to_uf2(second, Uf2Settings{FLASH + 0x20000, std::nullopt})}));
  const RunResult result = run({"joined.uf2", "-e", "5"});
  EXPECT_EQ(result.status, 0) << result.err << b.log();
  EXPECT_EQ(result.err,
            "Note: joined.uf2 holds 2 runs of blocks, each numbered from 0; they are written as "
            "one run so that the board takes them all.\n");
  EXPECT_TRUE(b.ended_within(5)) << b.log();
  const Bytes flash = b.flash();
  // Offsets into flash() count from the start of the board's flash, so the second file, at FLASH +
  // 0x20000, is found at 0x20000. The size check guards the comparisons below from reading past
  // the end.
  ASSERT_GE(flash.size(), 0x20000 + second.size()) << b.log();
  EXPECT_TRUE(std::equal(first.begin(), first.end(), flash.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.end(), flash.begin() + 0x20000));
}

// An application ELF file and a file system image at its own address, in one run.
TEST_F(Boards, AnElfFileAndAFileSystemImageAreFlashedTogether) {
  SimulatedBoard& b = board("ELFFS", {.family = RP2040});
  ASSERT_EQ(b.error(), "");
  const Bytes code = test::random_bytes(3000, 13);
  constexpr std::uint32_t OFFSET = 0x100;
  // One segment whose bytes lie at OFFSET in the file and load at FLASH. The file is made just
  // long enough for header and code, and the code is then copied to where the segment points.
  Bytes elf = test::elf_of({{OFFSET, FLASH, static_cast<std::uint32_t>(code.size())}},
                           OFFSET + code.size());
  std::copy(code.begin(), code.end(), elf.begin() + OFFSET);
  test::write_bytes(file("fw.elf"), elf);
  // Hides the std::filesystem alias of the same name for the rest of this test.
  const Bytes fs = test::random_bytes(8192, 14);
  test::write_bytes(file("fs.bin"), fs);
  // No -b: the ELF file brings its own address and the binary image takes the one after the @. In
  // flash() that is 0x10030000 - 0x10000000 = 0x30000.
  const RunResult result = run({"fw.elf", "fs.bin@0x10030000", "-f", "0xe48bff56", "-e", "5"});
  EXPECT_EQ(result.status, 0) << result.err << b.log();
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(b.ended_within(5)) << b.log();
  const Bytes flash = b.flash();
  ASSERT_GE(flash.size(), 0x30000 + fs.size()) << b.log();
  EXPECT_TRUE(std::equal(code.begin(), code.end(), flash.begin()));
  EXPECT_TRUE(std::equal(fs.begin(), fs.end(), flash.begin() + 0x30000));
}

}  // namespace
}  // namespace uf2kit
