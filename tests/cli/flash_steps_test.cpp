// The flashing steps against recorded answers from the system, on every
// platform: what a board's drive says when it is looked at, how writing its
// NEW.UF2 ends (a Windows close that fails once the disk is gone included),
// and a clock that moves only when the steps sleep.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/failure.h"
#include "cli/flash.h"
#include "cli/options.h"
#include "drives/native_path.h"
#include <uf2kit/bin_to_uf2.h>

namespace uf2kit {
namespace {

using Clock = FlashClock::Clock;
using Result = DriveFlash::Result;
using std::chrono::milliseconds;

// A drive whose answers are replayed in order: whether it is there at each
// look (the last answer repeats), and how the write ends.
struct RecordedDrive {
  // Must hold an answer before the first look, as front() on an empty deque is undefined. {true,
  // true, true, false} says yes three times and no from the fourth look on.
  std::deque<bool> present;
  std::string id = "BOARD";
  BoardFlash flash;
  // The endings also differ in how write reports them: write_failed throws a FileError, while
  // flush_failed and gone_before_open return a WriteResult, each with its own WriteEnd.
  enum class Ending {
    closed,
    flush_failed,  // the last piece's flush or the close
    write_failed,  // any piece's write, or the flush of one before the last
    gone_before_open
  } ending = Ending::closed;
  std::string reason = "Input/output error";
  int looks = 0;
  // Gets the target once per write that passes the open, failed ones included; it stays empty for
  // a drive that was skipped.
  std::vector<std::string> written;

  bool look() {
    ++looks;
    const bool answer = present.front();
    if (present.size() > 1) present.pop_front();
    return answer;
  }
};

// The system as recorded: drives by path, and a clock that advances by the
// sleeps asked for.
struct Recorded {
  // The functions made by drive() keep references to these entries. A std::map never moves its
  // elements, so adding further paths leaves the references valid.
  std::map<std::string, RecordedDrive> drives;
  // Starts at the clock's epoch; only the sleep function below moves it, so the waits take no real
  // time.
  Clock::time_point now{};
  milliseconds slept{0};

  // A fake drive through the same interface as the real ones.
  Drive drive(const std::string& path) {
    // An unknown path gets a default entry here, with no answer in present: such a drive may be
    // taken but must not be looked at.
    RecordedDrive& recorded = drives[path];
    Drive drive;
    drive.path = path;
    drive.target = drive_file(path, "NEW.UF2");
    drive.present = [&recorded] { return recorded.look(); };
    drive.board_id = [&recorded] { return recorded.id; };
    drive.board_flash = [&recorded] { return recorded.flash; };
    // The target is copied into the closure because the local Drive may be gone when write runs;
    // recorded is a reference, so an ending or reason set after drive() still applies.
    drive.write = [&recorded, target = drive.target](const Producer& produce,
                                                     const PieceFlushed& flushed) {
      if (recorded.ending == RecordedDrive::Ending::gone_before_open)
        return WriteResult{WriteEnd::no_longer_a_drive, ""};
      recorded.written.push_back(target);
      // The pieces are dropped, but the producer does run before a failure is reported, as it
      // would when the data fails part of the way or at its end.
      produce([](ByteView) {});
      const std::string message = "Cannot write " + target + ": " + recorded.reason;
      if (recorded.ending == RecordedDrive::Ending::write_failed) throw FileError(message);
      if (recorded.ending == RecordedDrive::Ending::flush_failed)
        return WriteResult{WriteEnd::last_flush_failed, message};
      if (flushed) flushed(1024);
      return WriteResult{};
    };
    return drive;
  }

  std::vector<Drive> take(const std::vector<std::string>& paths) {
    std::vector<Drive> taken;
    for (const std::string& path : paths) taken.push_back(drive(path));
    return taken;
  }

  // Both functions hold this, so the Recorded must outlive the clock. Moving now by the pause
  // makes a deadline come after exactly the sleeps asked for, and slept lets a test check their
  // sum.
  FlashClock clock() {
    return {[this] { return now; },
            [this](Clock::duration pause) {
              now += pause;
              slept += std::chrono::duration_cast<milliseconds>(pause);
            }};
  }
};

std::vector<std::string> paths_of(const std::vector<Drive>& drives) {
  std::vector<std::string> paths;
  for (const Drive& drive : drives) paths.push_back(drive.path);
  return paths;
}

// Gives every listed family the same lowest address as the image as a whole; a test that needs
// them apart changes family_lowest afterwards. binary_input is on, so address advice can name -b.
FlashImage image_of(std::vector<std::uint32_t> families, std::uint64_t lowest) {
  FlashImage image;
  image.write = [](const ByteSink& sink) { sink(ByteView()); };
  image.size = 1024;
  for (const std::uint32_t family : families) image.blocks.family_lowest[family] = lowest;
  // Moved only after the loop, which still has to read the list.
  image.blocks.families = std::move(families);
  image.blocks.lowest_address = lowest;
  image.blocks.binary_input = true;
  return image;
}

TEST(FlashSteps, AWindowsDriveGoneWhenItsCloseFailsCountsAsRestarted) {
  // As Windows reports it: the handle's flush or close fails once the board
  // has restarted, and E:\INFO_UF2.TXT is no longer there a moment later.
  Recorded system;
  RecordedDrive& drive = system.drives["E:"];
  drive.present = {true, true, true, false};
  drive.ending = RecordedDrive::Ending::flush_failed;
  drive.reason = "The device is not connected (Windows error 1167)";
  std::ostringstream progress, err;
  // The write reports last_flush_failed, yet the result is restarted and the reason is printed
  // nowhere: the drive's absence turns the failure into a success, with the usual "Wrote" line.
  const DriveFlash result =
      flash_drive(system.drive("E:"), image_of({}, 0x2000), {}, system.clock(), progress, err);
  EXPECT_EQ(result.result, Result::restarted);
  EXPECT_EQ(progress.str(),
            "Flashing E: (BOARD)\nWrote 1024 bytes to " + drive_file("E:", "NEW.UF2") + ".\n");
  EXPECT_EQ(err.str(), "");
  // Less than the full grace: the wait ends at the look that finds the drive gone, here the
  // fourth, instead of running out.
  EXPECT_LT(system.slept, RESTART_GRACE);
}

TEST(FlashSteps, AFailedLastFlushOnADriveStillThereAfterTheGraceIsAFailure) {
  Recorded system;
  RecordedDrive& drive = system.drives["/media/u/B"];
  drive.present = {true};
  drive.ending = RecordedDrive::Ending::flush_failed;
  std::ostringstream progress, err;
  const FlashOutcome outcome =
      flash_drives(system.take({"/media/u/B", "/media/u/C"}), image_of({}, 0x2000), {},
                   system.clock(), progress, err);
  EXPECT_EQ(outcome.failure, "Cannot write /media/u/B/NEW.UF2: Input/output error");
  EXPECT_TRUE(outcome.flashed.empty());
  // The run ends there: the next drive is not written.
  EXPECT_TRUE(system.drives["/media/u/C"].written.empty());
  EXPECT_EQ(progress.str(), "Flashing /media/u/B (BOARD)\n");
  // Looked at about twenty times a second for the whole second, not longer.
  EXPECT_EQ(system.slept, RESTART_GRACE);
  EXPECT_GE(drive.looks, 20);
}

TEST(FlashSteps, AnEarlierPieceThatFailsIsAFailureEvenWhenTheDriveIsGone) {
  Recorded system;
  RecordedDrive& drive = system.drives["/media/u/B"];
  drive.present = {true, false};
  drive.ending = RecordedDrive::Ending::write_failed;
  std::ostringstream progress, err;
  const DriveFlash result = flash_drive(system.drive("/media/u/B"), image_of({}, 0x2000), {},
                                        system.clock(), progress, err);
  EXPECT_EQ(result.result, Result::failed);
  EXPECT_EQ(result.reason, "Cannot write /media/u/B/NEW.UF2: Input/output error");
  EXPECT_EQ(progress.str(), "Flashing /media/u/B (BOARD)\n");
  // No grace is given here. The second answer would say the drive has gone, but a write that
  // throws failed before its last flush, so a restart can't explain it.
  EXPECT_EQ(system.slept, milliseconds(0));
}

TEST(FlashSteps, ADriveChangedSinceTheSearchIsSkippedAndTheOthersAreWritten) {
  Recorded system;
  system.drives["/m/gone"].present = {false};
  system.drives["/m/other"].present = {true};
  system.drives["/m/other"].id = "OTHER-BOARD";
  system.drives["/m/kept"].present = {true};
  system.drives["/m/kept"].id = "RPI-RP2";
  // Still there when looked at, gone by the time its file is opened.
  system.drives["/m/late"].present = {true};
  system.drives["/m/late"].id = "RPI-RP2";
  system.drives["/m/late"].ending = RecordedDrive::Ending::gone_before_open;
  FlashImage image = image_of({}, 0x2000);
  // The identifier is matched against the pattern again before writing, as another board may have
  // taken the path since the search.
  image.pattern = "RPI-*";
  std::ostringstream progress, err;
  const FlashOutcome outcome =
      flash_drives(system.take({"/m/gone", "/m/other", "/m/late", "/m/kept"}), image, {},
                   system.clock(), progress, err);
  EXPECT_EQ(err.str(),
            "Skipping /m/gone: no longer a bootloader drive (no INFO_UF2.TXT there)\n"
            "Skipping /m/other: its board identifier \"OTHER-BOARD\" no longer matches \"RPI-*\"\n"
            "Skipping /m/late: no longer a bootloader drive (no INFO_UF2.TXT there)\n");
  // /m/late has its "Flashing" line but no "Wrote" line: it passed the look and the identifier
  // check, and was found gone only by the write itself.
  EXPECT_EQ(progress.str(),
            "Flashing /m/late (RPI-RP2)\nFlashing /m/kept (RPI-RP2)\nWrote 1024 bytes to "
            "/m/kept/NEW.UF2.\n");
  EXPECT_TRUE(system.drives["/m/gone"].written.empty());
  EXPECT_TRUE(system.drives["/m/other"].written.empty());
  EXPECT_EQ(paths_of(outcome.flashed), std::vector<std::string>{"/m/kept"});
  EXPECT_TRUE(outcome.skipped);
}

TEST(FlashSteps, TheBoardsCurrentUf2DecidesWhetherTheDriveIsWritten) {
  struct Case {
    BoardFlash board;
    std::vector<std::uint32_t> families;
    std::uint64_t lowest;
    // Chooses the address advice: -b for a binary image, "move the image" for one that brings its
    // own addresses.
    bool binary;
    bool checked;
    bool written;
    std::string err;
  };
  const std::string skip = "Skipping /m/b: ";
  // The family test passes when one of the image's families is the board's, and is left out if the
  // board names none. An image without family IDs is written with a note. The address test
  // compares lowest with the start of the board's flash: 0x2000 is below 0x10000000 and is
  // refused. When both fail, a skip names the family alone, but --unchecked notes both.
  const Case cases[] = {
      {{0xe48bff56, 0x10000000},
       {0x55114460},
       0x10000000,
       true,
       true,
       false,
       skip + "it takes family 0xe48bff56 (from its CURRENT.UF2) and the image's blocks carry "
              "0x55114460; write it with -f 0xe48bff56, or add --unchecked to write it anyway.\n"},
      {{0x00000001, 0x0},
       {0x55114460, 0x0000abcd},
       0x10000000,
       false,
       true,
       false,
       skip + "it takes family 0x00000001 (from its CURRENT.UF2) and the image's blocks carry "
              "0x55114460, 0x0000abcd; write it with -f 0x00000001, or add --unchecked to write "
              "it anyway.\n"},
      // Both hold: the family is named.
      {{0xe48bff56, 0x10000000},
       {0x55114460},
       0x2000,
       true,
       true,
       false,
       skip + "it takes family 0xe48bff56 (from its CURRENT.UF2) and the image's blocks carry "
              "0x55114460; write it with -f 0xe48bff56, or add --unchecked to write it anyway.\n"},
      {{std::nullopt, 0x10000000},
       {},
       0x2000,
       true,
       true,
       false,
       skip + "its flash starts at 0x10000000 and the image at 0x2000; write it with -b "
              "0x10000000, or add --unchecked to write it anyway.\n"},
      {{std::nullopt, 0x10000000},
       {},
       0x2000,
       false,
       true,
       false,
       skip + "its flash starts at 0x10000000 and the image at 0x2000; move the image, or add "
              "--unchecked to write it anyway.\n"},
      {{0xe48bff56, 0x10000000},
       {},
       0x10000000,
       false,
       true,
       true,
       "Note: /m/b takes family 0xe48bff56 (from its CURRENT.UF2) and the image's blocks carry no "
       "family ID; if the board ignores it, write it with -f 0xe48bff56.\n"},
      // --unchecked: the reasons become notes and the drive is written.
      {{0xe48bff56, 0x10000000},
       {0x55114460},
       0x2000,
       true,
       false,
       true,
       "Note: /m/b takes family 0xe48bff56 (from its CURRENT.UF2) and the image's blocks carry "
       "0x55114460; writing it anyway (--unchecked).\n"
       "Note: /m/b's flash starts at 0x10000000 and the image at 0x2000; writing it anyway "
       "(--unchecked).\n"},
      {{0xe48bff56, 0x10000000}, {0x55114460, 0xe48bff56}, 0x10000000, false, true, true, ""},
      {{std::nullopt, 0x10000000}, {0x55114460}, 0x10000000, false, true, true, ""},
      {{}, {0x55114460}, 0x0, true, true, true, ""},  // no CURRENT.UF2, or none that is UF2
  };
  for (const Case& c : cases) {
    Recorded system;
    system.drives["/m/b"].present = {true};
    system.drives["/m/b"].flash = c.board;
    FlashImage image = image_of(c.families, c.lowest);
    image.blocks.binary_input = c.binary;
    std::ostringstream progress, err;
    const FlashOutcome outcome = flash_drives(system.take({"/m/b"}), image, {c.checked, false},
                                              system.clock(), progress, err);
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(outcome.skipped, !c.written) << c.err;
    EXPECT_EQ(system.drives["/m/b"].written.size(), c.written ? 1u : 0u) << c.err;
    EXPECT_EQ(progress.str().empty(), !c.written) << c.err;
  }
}

TEST(FlashSteps, TheLowestAddressCheckedIsThatOfTheBlocksOfTheBoardsFamily) {
  // Blocks of another family lie low; those of the board's own family start
  // where its flash does.
  Recorded system;
  system.drives["/m/b"].present = {true};
  system.drives["/m/b"].flash = {0xe48bff56, 0x10000000};
  // Sets the lowest address to 0x0 for both families and for the image; the next line raises the
  // board's family alone to 0x10000000. Comparing the image's overall 0x0 with the start of the
  // flash would skip the drive.
  FlashImage image = image_of({0x55114460, 0xe48bff56}, 0x0);
  image.blocks.family_lowest[0xe48bff56] = 0x10000000;
  std::ostringstream progress, err;
  const FlashOutcome outcome =
      flash_drives(system.take({"/m/b"}), image, {}, system.clock(), progress, err);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(outcome.flashed.size(), 1u);
}

TEST(FlashSteps, AUf2InputGetsNoFamilyAdviceItCannotFollow) {
  Recorded system;
  system.drives["/m/b"].present = {true};
  system.drives["/m/b"].flash = {0xe48bff56, 0x10000000};
  FlashImage image = image_of({0x55114460}, 0x10000000);
  // A family that can't be set drops "write it with -f 0xe48bff56, or" from the advice; only
  // --unchecked remains.
  image.blocks.family_settable = false;
  std::ostringstream progress, err;
  flash_drives(system.take({"/m/b"}), image, {}, system.clock(), progress, err);
  EXPECT_EQ(err.str(),
            "Skipping /m/b: it takes family 0xe48bff56 (from its CURRENT.UF2) and the image's "
            "blocks carry 0x55114460; add --unchecked to write it anyway.\n");
}

TEST(FlashSteps, TheRestartWaitNamesEachBoardAsItGoesAndExplainsThoseThatStay) {
  Recorded system;
  system.drives["/m/quick"].present = {false};
  // Looks fall at 0, 250, 500 and 750 ms, so this board is seen to go at 750 ms, after /m/quick,
  // which is missing at the first look.
  system.drives["/m/late"].present = {true, true, true, false};
  RecordedDrive& stays = system.drives["/m/stays"];
  stays.present = {true};
  stays.flash = {0xe48bff56, 0x10000000};
  std::ostringstream progress;
  const std::string message =
      await_restarts(system.take({"/m/quick", "/m/late", "/m/stays"}), 2,
                     image_of({0x55114460}, 0x2000).blocks, system.clock(), progress);
  EXPECT_EQ(progress.str(), "Board at /m/quick restarted.\nBoard at /m/late restarted.\n");
  EXPECT_EQ(message,
            "Board at /m/stays is still in bootloader mode after 2 s: it did not take the image.\n"
            "Its CURRENT.UF2 carries family 0xe48bff56; the image's blocks carry 0x55114460 "
            "(write it with -f 0xe48bff56).\n"
            "Its flash starts at 0x10000000; the image starts at 0x2000 (write it with -b "
            "0x10000000).");
  // Four looks a second, the last one when the time is up.
  EXPECT_EQ(system.slept, milliseconds(2000));
  // One look at 0 ms and one after each of eight 250 ms sleeps make nine.
  EXPECT_EQ(stays.looks, 9);
}

TEST(FlashSteps, TheReasonsFollowWhatTheImageIsAndWhatTheBoardShows) {
  struct Case {
    BoardFlash board;
    ImageBlocks blocks;
    std::string reasons;
  };
  // These blocks list no family, can't be given one and don't set binary_input, so the reasons
  // state the mismatch without -f or -b advice.
  ImageBlocks uf2_input;
  uf2_input.family_settable = false;
  uf2_input.lowest_address = 0x2000;
  ImageBlocks hex_input;
  hex_input.families = {0xe48bff56};
  hex_input.lowest_address = 0x0;
  // The same family as the board's, starting where its flash does: no reason is left to add, and
  // the message ends after its first line.
  ImageBlocks fits = hex_input;
  fits.lowest_address = 0x10000000;
  const Case cases[] = {
      {{0xe48bff56, 0x10000000},
       uf2_input,
       "\nIts CURRENT.UF2 carries family 0xe48bff56; the image's blocks carry no family ID."
       "\nIts flash starts at 0x10000000; the image starts at 0x2000."},
      {{std::nullopt, 0x10000000},
       hex_input,
       "\nIts flash starts at 0x10000000; the image starts at 0x0."},
      {{0xe48bff56, 0x10000000}, fits, ""},
      {{}, hex_input, ""},  // no CURRENT.UF2, or none that is UF2
  };
  for (const Case& c : cases) {
    Recorded system;
    system.drives["/m/b"].present = {true};
    system.drives["/m/b"].flash = c.board;
    std::ostringstream progress;
    EXPECT_EQ(await_restarts(system.take({"/m/b"}), 1, c.blocks, system.clock(), progress),
              "Board at /m/b is still in bootloader mode after 1 s: it did not take the image." +
                  c.reasons);
  }
}

TEST(FlashSteps, TheBlocksOfAUf2InputAreThoseABootloaderLooksAt) {
  // 600 bytes are more than the 476 one block can carry, so this family spans several blocks and
  // its lowest address, 0x8000, has to be picked from them.
  Bytes uf2 = convert_to_uf2(Bytes(600, 1), Uf2Settings{0x8000, 0xe48bff56});
  const Bytes other = convert_to_uf2(Bytes(10, 2), Uf2Settings{0x4000, 0x55114460});
  Bytes below = convert_to_uf2(Bytes(10, 3), Uf2Settings{0x100, std::nullopt});
  // Byte 8 is the low byte of the block's little-endian flags. The block's address, 0x100, is
  // below all the others, so lowest_address would be 0x100 and not 0x4000 if it counted. The
  // change has to come before the block is copied into uf2.
  below[8] = 0x01;  // "not main flash": looked past
  uf2.insert(uf2.end(), other.begin(), other.end());
  uf2.insert(uf2.end(), below.begin(), below.end());
  uf2.push_back(0);  // a short tail
  const ImageBlocks blocks = blocks_of_uf2(ByteView(uf2));
  // Families stand in the order they are first met, not by number or address: 0xe48bff56 is the
  // larger and lies higher, but comes first.
  EXPECT_EQ(blocks.families, (std::vector<std::uint32_t>{0xe48bff56, 0x55114460}));
  EXPECT_EQ(blocks.lowest_address, 0x4000u);
  EXPECT_EQ(blocks.family_lowest,
            (std::map<std::uint32_t, std::uint64_t>{{0xe48bff56, 0x8000}, {0x55114460, 0x4000}}));
  EXPECT_FALSE(blocks.family_settable);
  EXPECT_FALSE(blocks.binary_input);
  // Two blocks' length without the UF2 magic numbers: nothing is read as a block, and the address
  // stays empty instead of becoming 0.
  const Bytes zeros(1024, 0);
  EXPECT_EQ(blocks_of_uf2(ByteView(zeros)).lowest_address, std::nullopt);

  // The same blocks streamed in pieces that split them anywhere.
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{100}, std::size_t{512}, std::size_t{700}, uf2.size()}) {
    // Pieces of 1 and 100 bytes make a block arrive in parts, 512 keeps to block borders, 700 ends
    // inside a block, and the last is the whole input at once. The start of a split block has to
    // be kept until the next piece for the results to agree.
    const ImageBlocks streamed = blocks_of_uf2_stream([&](const ByteSink& sink) {
      for (std::size_t at = 0; at < uf2.size(); at += piece)
        sink(ByteView(uf2).subspan(at, std::min(piece, uf2.size() - at)));
    });
    EXPECT_EQ(streamed.families, blocks.families) << piece;
    EXPECT_EQ(streamed.lowest_address, blocks.lowest_address) << piece;
    EXPECT_EQ(streamed.family_lowest, blocks.family_lowest) << piece;
  }
}

TEST(FlashSteps, ExpectRestartTakesSecondsAsWaitDoesAndKeepsEveryAbbreviation) {
  EXPECT_EQ(parse_options(std::vector<std::string>{"-e", "5"}).expect_restart, 5);
  EXPECT_EQ(parse_options(std::vector<std::string>{"-e0x10"}).expect_restart, 16);
  EXPECT_EQ(parse_options(std::vector<std::string>{"--expect-restart=1_0"}).expect_restart, 10);
  EXPECT_EQ(parse_options(std::vector<std::string>{"--e", "3"}).expect_restart, 3);
  EXPECT_FALSE(parse_options(std::vector<std::string>{"fw.bin"}).expect_restart.has_value());
  // "-1" follows as a separate argument and must be read as the value, not as an option, for the
  // message to quote it.
  for (const std::string value : {"0", "-1", "1.5", "010", "x"}) {
    try {
      parse_options(std::vector<std::string>{"-e", value});
      ADD_FAILURE() << "accepted -e '" << value << "'";
    } catch (const Failure& failure) {
      EXPECT_EQ(failure.status(), 2);
      EXPECT_NE(std::string(failure.what())
                    .find("argument -e/--expect-restart: expected a whole number of seconds, at "
                          "least 1: '" +
                          value + "'"),
                std::string::npos)
          << failure.what();
    }
  }
  EXPECT_EQ(parse_options(std::vector<std::string>{"--w", "2"}).wait, 2);
  EXPECT_TRUE(parse_options(std::vector<std::string>{"--i"}).info);
}

}  // namespace
}  // namespace uf2kit
