#include "cli/flash.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <thread>

#include "cli/drive_choice.h"
#include "drives/block_volume.h"
#include "drives/native_path.h"
#include "formats/little_endian.h"
#include <uf2kit/uf2.h>

namespace uf2kit {

namespace {

using Clock = DriveAccess::Clock;

// How often a drive that failed at its flush or close is looked at while it
// is given RESTART_GRACE to vanish.
constexpr std::chrono::milliseconds GRACE_POLL{50};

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

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

std::string no_longer_a_drive(const std::string& drive) {
  return "Skipping " + drive + ": no longer a bootloader drive (no " +
         std::string(INFO_FILE.substr(1)) + " there)";
}

// The drive is looked at again right before its file is opened: the search
// may lie long behind (the -o file and earlier drives came first). The
// reason to skip it, or nothing; `id` gets its identifier.

std::optional<std::string> changed_since_chosen(const std::string& drive, const FlashImage& image,
                                                const DriveAccess& access, std::string& id) {
  if (!access.is_drive(drive)) return no_longer_a_drive(drive);
  id = access.board_id(drive);
  if (image.pattern && !board_id_matches(*image.pattern, id))
    return "Skipping " + drive + ": its board identifier " + in_quotes(id) + " no longer matches " +
           in_quotes(*image.pattern);
  return std::nullopt;
}

// Gives a drive whose file could not be flushed or closed RESTART_GRACE to
// vanish; true when it did.
bool gone_within_grace(const std::string& drive, const DriveAccess& access) {
  const Clock::time_point deadline = access.now() + RESTART_GRACE;
  for (;;) {
    if (!access.is_drive(drive)) return true;
    const Clock::time_point now = access.now();
    if (now >= deadline) return false;
    access.sleep(std::min<Clock::duration>(GRACE_POLL, deadline - now));
  }
}

// The lines on a board that did not restart: why, as far as its CURRENT.UF2
// shows.
std::string reasons(const BoardFlash& board, const ImageBlocks& blocks) {
  std::string text;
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
  if (!is_uf2(block) || get_le32(block.data() + UF2_BLOCK_SIZE - 4) != UF2_MAGIC_END) return;
  const std::uint32_t flags = get_le32(block.data() + 8);
  if (flags & UF2_FLAG_NOT_MAIN_FLASH) return;
  const std::uint32_t address = get_le32(block.data() + 12);
  if (!blocks.lowest_address || address < *blocks.lowest_address) blocks.lowest_address = address;
  if ((flags & UF2_FLAG_FAMILY_ID_PRESENT) && !carries(blocks, get_le32(block.data() + 28)))
    blocks.families.push_back(get_le32(block.data() + 28));
}

// A drive's NEW.UF2, or the blocks of a volume reached through its block
// device, which are gathered first: the volume's free space is weighed
// against all of them before any is written.
void write_drive(const std::string& path, const Producer& produce) {
  if (!is_block_device(path)) return write_flash_file(path, produce, INFO_FILE.substr(1));
  std::string uf2;
  produce([&uf2](ByteView piece) { uf2.append(text_of(piece)); });
  try {
    write_volume(path, uf2);
  } catch (const VolumeFlushError& failure) {
    throw FlushError(failure.what());
  } catch (const NoBootloaderVolume& failure) {
    throw NoLongerADrive(failure.what());
  }
}

}  // namespace

ImageBlocks blocks_of_uf2(ByteView uf2) {
  ImageBlocks blocks;
  blocks.family_settable = false;
  for (std::size_t at = 0; at + UF2_BLOCK_SIZE <= uf2.size(); at += UF2_BLOCK_SIZE)
    take_block(blocks, uf2.subspan(at, UF2_BLOCK_SIZE));
  return blocks;
}

ImageBlocks blocks_of_uf2_stream(const Producer& uf2) {
  ImageBlocks blocks;
  std::array<std::uint8_t, UF2_BLOCK_SIZE> carried{};  // a block split between pieces
  std::size_t held = 0;
  uf2([&](ByteView piece) {
    while (!piece.empty()) {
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

DriveAccess system_drive_access() {
  return {has_info_file,
          board_id,
          board_flash,
          check_flash_target,
          write_drive,
          [] { return Clock::now(); },
          [](Clock::duration pause) { std::this_thread::sleep_for(pause); }};
}

FlashOutcome flash_drives(const std::vector<std::string>& drives, const FlashImage& image,
                          const DriveAccess& access, std::ostream& progress, std::ostream& err) {
  FlashOutcome outcome;
  for (const std::string& drive : drives) {
    std::string id;
    if (const auto reason = changed_since_chosen(drive, image, access, id)) {
      err << *reason << '\n' << std::flush;
      outcome.skipped = true;
      continue;
    }
    progress << "Flashing " << drive << " (" << id << ")\n" << std::flush;
    access.check_flash_target(drive);
    const BoardFlash board = access.board_flash(drive);
    if (board.family_id && !image.blocks.families.empty() &&
        !carries(image.blocks, *board.family_id))
      err << "Note: " << drive << " takes family " << family_text(*board.family_id)
          << " (from its CURRENT.UF2); the image's blocks carry " << families_text(image.blocks)
          << ", so it will probably ignore them.\n"
          << std::flush;
    const std::string name = flash_target(drive);
    try {
      access.write_file(name, image.write);
    } catch (const NoLongerADrive&) {
      // Gone between the look above and the opening of its file.
      err << no_longer_a_drive(drive) << '\n' << std::flush;
      outcome.skipped = true;
      continue;
    } catch (const FlushError&) {
      // Every byte is on its way; a board that took them restarts at once
      // and its drive goes, failing whatever comes next.
      if (!gone_within_grace(drive, access)) throw;
    }
    progress << "Wrote " << image.size << " bytes to " << name << ".\n" << std::flush;
    outcome.flashed.push_back(drive);
  }
  return outcome;
}

std::string await_restarts(const std::vector<std::string>& drives, std::int64_t seconds,
                           const ImageBlocks& blocks, const DriveAccess& access,
                           std::ostream& progress) {
  std::vector<std::string> waiting = drives;
  const Clock::time_point deadline =
      access.now() + std::chrono::seconds(std::min(seconds, LONGEST_WAIT_SECONDS));
  for (;;) {
    std::erase_if(waiting, [&](const std::string& drive) {
      if (access.is_drive(drive)) return false;
      progress << "Board at " << drive << " restarted.\n" << std::flush;
      return true;
    });
    const Clock::time_point now = access.now();
    if (waiting.empty() || now >= deadline) break;
    access.sleep(std::min<Clock::duration>(POLL_INTERVAL, deadline - now));
  }
  std::string message;
  for (const std::string& drive : waiting)
    message += std::string(message.empty() ? "" : "\n") + "Board at " + drive +
               " is still in bootloader mode after " + std::to_string(seconds) +
               " s: it did not take the image." + reasons(access.board_flash(drive), blocks);
  return message;
}

}  // namespace uf2kit
