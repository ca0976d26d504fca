/*
 * Checks each chosen bootloader drive against the image, writes the image to it, and can then poll
 * until the boards have restarted. A summary of the image's UF2 blocks is gathered beforehand;
 * setting it against what a drive's CURRENT.UF2 tells decides between skipping, noting and
 * writing. The loop over the drives turns each result into a list of flashed drives, a skip mark
 * or a failure that ends the run. The same summary later helps explain why a board is still in
 * bootloader mode. The polling takes its time and sleeps from the clock passed in, so it can run
 * without real waiting.
 */
#include "cli/flash.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <thread>

#include "cli/progress.h"
#include "drives/drives.h"
#include "formats/little_endian.h"
#include "formats/piece_readers.h"
#include <uf2kit/uf2.h>

namespace uf2kit {

namespace {

using Clock = FlashClock::Clock;

// A family ID as a bootloader's documentation writes it: 0x and 8 digits.
std::string family_text(std::uint32_t family) { return format_hex(family, 8); }

bool carries(const ImageBlocks& blocks, std::uint32_t family) {
  return std::find(blocks.families.begin(), blocks.families.end(), family) != blocks.families.end();
}

// "0x55114460", "0x55114460, 0xe48bff56", or "no family ID".
std::string families_text(const ImageBlocks& blocks) {
  if (blocks.families.empty()) return "no family ID";
  std::string text;
  for (const std::uint32_t family : blocks.families)
    text += (text.empty() ? "" : ", ") + family_text(family);
  return text;
}

std::string in_quotes(const std::string& text) { return "\"" + printable(text) + "\""; }

// Takes the raw path and makes it printable itself, so callers must not do so first.
std::string no_longer_a_drive(const std::string& drive) {
  return "Skipping " + printable(drive) + ": no longer a bootloader drive (no " +
         std::string(INFO_FILE.substr(1)) + " there)";
}

// The drive is looked at again right before its file is opened: the search
// may lie long behind (the -o file and earlier drives came first). The
// reason to skip it, or nothing; `id` gets its identifier.
std::optional<std::string> changed_since_chosen(const Drive& drive, const FlashImage& image,
                                                std::string& id) {
  // Presence is tested first, so the identifier is asked only of a drive that is still there;
  // otherwise `id` stays as the caller left it.
  if (!drive.present()) return no_longer_a_drive(drive.path);
  id = drive.board_id();
  if (image.pattern && !board_id_matches(*image.pattern, id))
    return "Skipping " + printable(drive.path) + ": its board identifier " + in_quotes(id) +
           " no longer matches " + in_quotes(*image.pattern);
  return std::nullopt;
}

// What the drive's CURRENT.UF2 says of the image: the reason to skip the
// drive, when there is one and the check is on; the notes to give.
struct BoardCheck {
  std::optional<std::string> skip;
  std::vector<std::string> notes;
};

// `drive` goes into the messages as it stands, so it must already be printable.
BoardCheck check_against_board(const std::string& drive, const BoardFlash& board,
                               const ImageBlocks& blocks, bool checked) {
  BoardCheck check;
  // A family verdict needs an ID on both sides. When the board or the image names none, nothing is
  // known to conflict, and the image is judged by address alone.
  const bool by_family = board.family_id && !blocks.families.empty();
  const bool other_family = by_family && !carries(blocks, *board.family_id);
  // The blocks the board would take by family, or all of them.
  const std::optional<std::uint64_t> lowest =
      by_family && !other_family ? std::optional(blocks.family_lowest.at(*board.family_id))
                                 : blocks.lowest_address;
  // An image that starts exactly at the board's start is fine. With blocks of family A from 0x0
  // and of family B from 0x2000, a board of family B starting at 0x2000 is compared with 0x2000,
  // not 0x0, and passes. The at() above finds its entry because take_block enters a family in both
  // the list and the map.
  const bool below = board.start_address && lowest && *lowest < *board.start_address;
  const std::string anyway = "add --unchecked to write it anyway.";
  if (other_family) {
    const std::string family = family_text(*board.family_id);
    const std::string facts = drive + (checked ? ": it takes" : " takes") + " family " + family +
                              " (from its CURRENT.UF2) and the image's blocks carry " +
                              families_text(blocks);
    if (!checked)
      check.notes.push_back("Note: " + facts + "; writing it anyway (--unchecked).");
    else if (blocks.family_settable)
      check.skip = "Skipping " + facts + "; write it with -f " + family + ", or " + anyway;
    else
      check.skip = "Skipping " + facts + "; " + anyway;
  }
  // Both tests can hit. Unchecked, each adds its note; checked, the family reason stands and this
  // one is dropped.
  if (below) {
    const std::string facts =
        format_hex(*board.start_address) + " and the image at " + format_hex(*lowest);
    if (!checked)
      check.notes.push_back("Note: " + drive + "'s flash starts at " + facts +
                            "; writing it anyway (--unchecked).");
    else if (!check.skip)
      check.skip =
          "Skipping " + drive + ": its flash starts at " + facts + "; " +
          (blocks.binary_input ? "write it with -b " + format_hex(*board.start_address) + ", or "
                               : "move the image, or ") +
          anyway;
  }
  // Blocks without a family ID are never a reason to skip, only to note, whether or not the check
  // is on. An image in which no block counted has no lowest address and gets no note.
  if (board.family_id && blocks.families.empty() && blocks.lowest_address) {
    const std::string family = family_text(*board.family_id);
    check.notes.push_back("Note: " + drive + " takes family " + family +
                          " (from its CURRENT.UF2) and the image's blocks carry no family ID" +
                          (blocks.family_settable
                               ? "; if the board ignores it, write it with -f " + family + "."
                               : "."));
  }
  return check;
}

// Gives a drive whose last piece could not be flushed, or whose file could
// not be closed, RESTART_GRACE to vanish; true when it did.
bool gone_within_grace(const Drive& drive, const FlashClock& clock) {
  // The drive is looked at before the time is, so there is at least one look, and one more after
  // the last sleep. That sleep is cut to the time left, so the polling does not overshoot the
  // deadline by a whole GRACE_POLL.
  const Clock::time_point deadline = clock.now() + RESTART_GRACE;
  for (;;) {
    if (!drive.present()) return true;
    const Clock::time_point now = clock.now();
    if (now >= deadline) return false;
    clock.sleep(std::min<Clock::duration>(GRACE_POLL, deadline - now));
  }
}

// Writes the drive's target, with the progress line while it goes when asked.
WriteResult write_drive(const Drive& drive, const FlashImage& image, bool progress,
                        std::ostream& err) {
  if (!progress) return drive.write(image.write, {});
  ProgressLine line(err, drive.target, image.size);
  try {
    const WriteResult result =
        drive.write(image.write, [&line](std::uint64_t done) { line.show(done); });
    line.clear();
    return result;
  } catch (...) {
    // The progress line is cleared on failure too, before the exception reaches flash_drive, so
    // that the error text does not land behind it.
    line.clear();
    throw;
  }
}

// The lines on a board that did not restart: why, as far as its CURRENT.UF2
// shows.
std::string reasons(const BoardFlash& board, const ImageBlocks& blocks) {
  // Each reason begins with its own newline, so the result can be appended directly to
  // await_restarts' sentence and is empty when nothing is known.
  std::string text;
  // An image without any family ID counts as a mismatch here, though check_against_board only
  // notes it: by now the board is known not to have restarted.
  if (board.family_id && !carries(blocks, *board.family_id)) {
    text += "\nIts CURRENT.UF2 carries family " + family_text(*board.family_id) +
            "; the image's blocks carry " + families_text(blocks);
    if (blocks.family_settable) text += " (write it with -f " + family_text(*board.family_id) + ")";
    text += ".";
  }
  if (board.start_address && blocks.lowest_address &&
      *blocks.lowest_address < *board.start_address) {
    text += "\nIts flash starts at " + format_hex(*board.start_address) + "; the image starts at " +
            format_hex(*blocks.lowest_address);
    if (blocks.binary_input) text += " (write it with -b " + format_hex(*board.start_address) + ")";
    text += ".";
  }
  return text;
}

// Counts one 512-byte block in, when a bootloader would look at it.
void take_block(ImageBlocks& blocks, ByteView block) {
  // The end magic is the last 4 bytes of the block, at offset 508. The block must be a full
  // UF2_BLOCK_SIZE long, since the fields are read at fixed offsets.
  if (!is_uf2(block) || get_le32(block.data() + UF2_BLOCK_SIZE - 4) != UF2_MAGIC_END) return;
  const std::uint32_t flags = get_le32(block.data() + 8);
  if (flags & UF2_FLAG_NOT_MAIN_FLASH) return;
  const std::uint32_t address = get_le32(block.data() + 12);
  // This comes before the family test, so blocks without a family ID also count towards the
  // overall lowest address.
  if (!blocks.lowest_address || address < *blocks.lowest_address) blocks.lowest_address = address;
  if ((flags & UF2_FLAG_FAMILY_ID_PRESENT) == 0) return;
  const std::uint32_t family = get_le32(block.data() + 28);
  if (!carries(blocks, family)) blocks.families.push_back(family);
  // The first block of a family sets its entry and later ones can only lower it: addresses 0x3000,
  // 0x2000, 0x4000 leave 0x2000. Blocks may therefore come in any order.
  const auto [lowest, first] = blocks.family_lowest.try_emplace(family, address);
  if (!first && address < lowest->second) lowest->second = address;
}

}  // namespace

ImageBlocks blocks_of_uf2(const InputSource& uf2) {
  ImageBlocks blocks;
  blocks.family_settable = false;
  for_each_uf2_block(uf2, INPUT_PIECE_SIZE,
                     [&blocks](std::uint64_t, ByteView block) { take_block(blocks, block); });
  return blocks;
}

// Pieces may be of any size. Given 700 and then 324 bytes, the first block is read straight from
// the piece, the other 188 bytes are held, and the 324 complete them to 512. An incomplete block
// left at the end is not counted.
ImageBlocks blocks_of_uf2_stream(const Producer& uf2) {
  ImageBlocks blocks;
  std::array<std::uint8_t, UF2_BLOCK_SIZE> carried{};  // a block split between pieces
  std::size_t held = 0;
  uf2([&](ByteView piece) {
    while (!piece.empty()) {
      // A whole block is read in place only when nothing is held; otherwise the bytes must first
      // complete the held block, or every later block would be read out of step.
      if (held == 0 && piece.size() >= UF2_BLOCK_SIZE) {
        take_block(blocks, piece.first(UF2_BLOCK_SIZE));
        piece = piece.subspan(UF2_BLOCK_SIZE);
        continue;
      }
      const std::size_t taken = std::min(piece.size(), UF2_BLOCK_SIZE - held);
      std::copy_n(piece.begin(), taken, carried.begin() + held);
      held += taken;
      piece = piece.subspan(taken);
      if (held == UF2_BLOCK_SIZE) {
        take_block(blocks, carried);
        held = 0;
      }
    }
  });
  return blocks;
}

// The clock is steady, so setting the system time does not stretch or shorten a deadline.
FlashClock system_clock() {
  return {[] { return Clock::now(); },
          [](Clock::duration pause) { std::this_thread::sleep_for(pause); }};
}

DriveFlash flash_drive(const Drive& drive, const FlashImage& image, const FlashSettings& settings,
                       const FlashClock& clock, std::ostream& report, std::ostream& err) {
  using Result = DriveFlash::Result;
  std::string id;
  if (const auto reason = changed_since_chosen(drive, image, id)) return {Result::skipped, *reason};
  const BoardCheck check = check_against_board(printable(drive.path), drive.board_flash(),
                                               image.blocks, settings.checked);
  // Returning here also drops the notes collected; they are printed only for a drive that is going
  // to be written.
  if (check.skip) return {Result::skipped, *check.skip};
  // Flushed before the write starts, so the line shows during a long write and stands ahead of
  // what goes to `err`.
  report << "Flashing " << printable(drive.path) << " (" << printable(id) << ")\n" << std::flush;
  for (const std::string& note : check.notes) err << note << '\n';
  err << std::flush;
  WriteResult written;
  // These two exception types become a failed result, which ends the run in flash_drives; any
  // other passes through to the caller.
  try {
    written = write_drive(drive, image, settings.progress, err);
  } catch (const Failure& failure) {
    return {Result::failed, failure.what()};
  } catch (const DriveError& failure) {
    return {Result::failed, failure.what()};
  }
  Result result = Result::written;
  switch (written.end) {
    case WriteEnd::flushed: break;
    // Gone between the look above and the opening of its file.
    case WriteEnd::no_longer_a_drive: return {Result::skipped, no_longer_a_drive(drive.path)};
    // Every byte is on its way; a board that took them restarts at once and
    // its drive goes, failing whatever comes next.
    case WriteEnd::last_flush_failed:
      // A drive that is still there after the grace period did not restart, so the failed flush or
      // close is a real error and its reason is handed on.
      if (!gone_within_grace(drive, clock)) return {Result::failed, written.reason};
      result = Result::restarted;
      break;
  }
  report << "Wrote " << image.size << " bytes to " << printable(drive.target) << ".\n"
         << std::flush;
  return {result, ""};
}

FlashOutcome flash_drives(const std::vector<Drive>& drives, const FlashImage& image,
                          const FlashSettings& settings, const FlashClock& clock,
                          std::ostream& report, std::ostream& err) {
  FlashOutcome outcome;
  for (const Drive& drive : drives) {
    const DriveFlash flashed = flash_drive(drive, image, settings, clock, report, err);
    switch (flashed.result) {
      case DriveFlash::Result::written:
      case DriveFlash::Result::restarted: outcome.flashed.push_back(drive); break;
      case DriveFlash::Result::skipped:
        err << flashed.reason << '\n' << std::flush;
        outcome.skipped = true;
        break;
      // The drives flashed before the failure stay in the outcome, so the caller still knows which
      // boards were written.
      case DriveFlash::Result::failed: outcome.failure = flashed.reason; return outcome;
    }
  }
  return outcome;
}

std::string await_restarts(const std::vector<Drive>& drives, std::int64_t seconds,
                           const ImageBlocks& blocks, const FlashClock& clock,
                           std::ostream& report) {
  std::vector<Drive> waiting = drives;
  // The cap keeps a huge count of seconds from overflowing when it is converted to the clock's
  // finer ticks and added to the present time.
  const Clock::time_point deadline =
      clock.now() + std::chrono::seconds(std::min(seconds, LONGEST_WAIT_SECONDS));
  for (;;) {
    // The predicate also reports. erase_if calls it once per drive in each round and removes those
    // that are gone, so each restart is told once.
    std::erase_if(waiting, [&](const Drive& drive) {
      if (drive.present()) return false;
      report << "Board at " << printable(drive.path) << " restarted.\n" << std::flush;
      return true;
    });
    const Clock::time_point now = clock.now();
    // Tested after the look, so even a wait of 0 seconds checks every drive once.
    if (waiting.empty() || now >= deadline) break;
    clock.sleep(std::min<Clock::duration>(POLL_INTERVAL, deadline - now));
  }
  std::string message;
  for (const Drive& drive : waiting)
    message += std::string(message.empty() ? "" : "\n") + "Board at " + printable(drive.path) +
               " is still in bootloader mode after " + std::to_string(seconds) +
               " s: it did not take the image." + reasons(drive.board_flash(), blocks);
  return message;
}

}  // namespace uf2kit
