/*
 * Examines a UF2 file in memory and reports what it holds, noting each oddity and going on instead
 * of stopping at the first. One pass over the whole blocks counts flags and payload sizes, follows
 * each family's numbering, and judges every payload bound for the image against those taken before
 * it. What needs the complete counts, such as a family's stated total, is checked after the pass.
 * Last, the real unpack is run to learn the image size or the reason for its refusal.
 */
#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>

#include "formats/address_ranges.h"
#include "formats/little_endian.h"
#include <uf2kit/error.h>
#include <uf2kit/uf2.h>
#include <uf2kit/uf2_info.h>
#include <uf2kit/uf2_to_bin.h>

namespace uf2kit {

namespace {

using Kind = Uf2Oddity::Kind;

std::string block_at(std::size_t offset) { return "Block at " + std::to_string(offset) + ": "; }

// "family SAMD51", "family 0x12345678", or "no family".
std::string family_label(std::optional<std::uint32_t> id) {
  if (!id) return "no family";
  if (const auto name = family_name(*id)) return "family " + std::string(*name);
  return "family " + format_hex(*id);
}

std::vector<Uf2ValueCount> counts_of(const std::map<std::uint32_t, std::size_t>& counted) {
  std::vector<Uf2ValueCount> counts;
  // The map is ordered by key, so the counts come out by ascending value.
  for (const auto& [value, blocks] : counted) counts.push_back({value, blocks});
  return counts;
}

// The blocks of one family as a writer numbers them: 0, 1, 2 ... up to one
// short of the total every block states.
struct Numbering {
  std::optional<std::uint32_t> id;
  std::size_t blocks = 0;
  std::optional<std::uint32_t> last_number;
  std::uint32_t total = 0;  // as the family's first block states it
};

// Serves for one scan: run() moves the report out at its end, and the tallies are not reset. It
// holds only a view of the input, whose bytes must outlive it.
class Uf2Scanner {
 public:
  explicit Uf2Scanner(ByteView uf2) : uf2_(uf2) {}

  Uf2Info run() {
    info_.blocks = uf2_.size() / UF2_BLOCK_SIZE;
    info_.trailing_bytes = uf2_.size() % UF2_BLOCK_SIZE;
    for (std::size_t index = 0; index < info_.blocks; ++index) look_at(index * UF2_BLOCK_SIZE);
    if (info_.trailing_bytes != 0)
      note(Kind::short_tail, info_.blocks * UF2_BLOCK_SIZE,
           "The last " + std::to_string(info_.trailing_bytes) +
               " bytes are shorter than a block and are ignored");
    // Possible only now, since a family's blocks may be spread over the whole file.
    for (const Numbering& family : numbering_) check_count(family);

    info_.payload_sizes = counts_of(payload_sizes_);
    info_.flags = counts_of(flags_);
    for (const Numbering& family : numbering_) info_.families.push_back({family.id, family.blocks});
    info_.ranges = payloads_.merged();
    record_what_the_unpack_makes();
    // A member is not moved on return by itself; without std::move the whole report would be
    // copied.
    return std::move(info_);
  }

 private:
  void look_at(std::size_t offset) {
    const std::uint8_t* block = uf2_.data() + offset;
    // A block with bad magic still counts among the file's blocks, but adds nothing to the flags,
    // sizes, families or ranges.
    if (!is_uf2(uf2_.subspan(offset, UF2_BLOCK_SIZE))) {
      note(Kind::bad_magic, offset, block_at(offset) + "bad magic; skipped");
      return;
    }
    const std::uint32_t flags = get_le32(block + 8);
    const std::uint32_t address = get_le32(block + 12);
    const std::uint32_t length = get_le32(block + 16);
    ++flags_[flags];
    ++payload_sizes_[length];
    const std::optional<std::uint32_t> family =
        flags & UF2_FLAG_FAMILY_ID_PRESENT ? std::optional(get_le32(block + 28)) : std::nullopt;
    // Done before the two tests below, so that blocks they turn away still count in their family's
    // numbering. Were a not-main-flash block numbered 3 left out here, block 4 would be reported
    // as out of sequence.
    check_number(offset, family, get_le32(block + 20), get_le32(block + 24));

    if (flags & UF2_FLAG_NOT_MAIN_FLASH) {
      note(Kind::not_main_flash, offset, block_at(offset) + "flagged not main flash; passed over");
      return;
    }
    if (length > UF2_DATA_AREA_SIZE) {
      note(Kind::oversized_payload, offset,
           block_at(offset) + "payload size " + std::to_string(length) + " is over " +
               std::to_string(UF2_DATA_AREA_SIZE));
      return;
    }
    take(offset, address, length);
  }

  // A block whose payload reaches the image, judged against the blocks taken
  // before it as the unpack judges it.
  void take(std::size_t offset, std::uint32_t address, std::uint32_t length) {
    ++info_.taken_blocks;
    // The first block taken sets the start, even if a later one lies lower. Setting end_ to its
    // address makes its own gap 0, so it is not reported as needing fill.
    if (!info_.start_address) {
      info_.start_address = address;
      end_ = address;
    }
    // Signed and 64 bits wide, so that a block below the furthest end gives a negative gap: with
    // end_ at 0x2100, a block at 0x2000 gives -256.
    const std::int64_t gap = std::int64_t{address} - end_;
    // try_emplace leaves an existing entry alone, so a third block at one address is still
    // reported against the first. Repeats are tested before the gap because a repeated payload
    // also lies below end_ and would otherwise be called out of order. The chain gives a block at
    // most one of these notes.
    const auto [earlier, first_here] = taken_at_.try_emplace(address, offset);
    if (!first_here) {
      note(Kind::repeated, offset,
           block_at(offset) + "repeats the address " + format_hex(address) + " of the block at " +
               std::to_string(earlier->second));
    } else if (gap < 0) {
      note(Kind::out_of_order, offset,
           block_at(offset) + "out of order: starts at " + format_hex(address) + ", below " +
               format_hex(static_cast<std::uint64_t>(end_)) + " where the blocks before it end");
    } else if (gap > UF2_MAX_PADDING) {
      note(Kind::padding_over_limit, offset,
           block_at(offset) + "needs " + std::to_string(gap) +
               " bytes of zero fill before it, more than 10M");
    } else if (gap % 4 != 0) {
      // Reached only by positive gaps within the limit: a gap of 6 bytes is noted here, one of 8
      // as plain zero fill below.
      note(Kind::non_word_padding, offset,
           block_at(offset) + "needs " + std::to_string(gap) +
               " bytes of zero fill before it, not a whole number of 4-byte words");
    } else if (gap > 0) {
      note(Kind::gap, offset,
           block_at(offset) + std::to_string(gap) + " bytes of zero fill before it, from " +
               format_hex(static_cast<std::uint64_t>(end_)));
    }
    // A block out of order leaves the furthest end where it was, so the
    // blocks after it are judged against the blocks in order.
    end_ = std::max(end_, std::int64_t{address} + length);
    payloads_.add(address, length);
  }

  void check_number(std::size_t offset, std::optional<std::uint32_t> id, std::uint32_t number,
                    std::uint32_t total) {
    // A key for each family, and one above every 32-bit ID for "no family".
    const std::uint64_t key = id ? std::uint64_t{*id} : std::uint64_t{1} << 32;
    // The size is the place a new family is about to take, so the entry is right once push_back
    // has run.
    const auto [known, first_here] = family_at_.try_emplace(key, numbering_.size());
    if (first_here) numbering_.push_back({id, 0, {}, total});
    // Taken after push_back, which may move the elements and leave an earlier pointer dangling.
    Numbering* const family = &numbering_[known->second];
    ++family->blocks;
    // Widened so that the number after 0xFFFFFFFF is 2^32, which no block can state, instead of
    // wrapping to 0.
    const std::uint64_t expected =
        family->last_number ? std::uint64_t{*family->last_number} + 1 : 0;
    if (number != expected)
      note(Kind::block_number, offset,
           block_at(offset) + "block number " + std::to_string(number) + " where " +
               std::to_string(expected) + " follows (" + family_label(id) + ")");
    if (total != family->total)
      note(Kind::block_total, offset,
           block_at(offset) + "states " + std::to_string(total) +
               " blocks in total where the blocks before it state " +
               std::to_string(family->total) + " (" + family_label(id) + ")");
    // Follows the number found, not the one expected, so one jump is noted once: 0, 1, 5, 6 is
    // reported at 5, where 2 follows, and 6 then fits.
    family->last_number = number;
  }

  void check_count(const Numbering& family) {
    if (family.blocks == family.total) return;
    std::string label = family_label(family.id);
    // Both kinds of label begin with a small letter, "family" or "no family", which this
    // arithmetic needs. The note has no offset because it concerns the family as a whole.
    label[0] = static_cast<char>(label[0] - 'a' + 'A');
    note(Kind::block_total, std::nullopt,
         label + ": " + std::to_string(family.blocks) +
             (family.blocks == 1 ? " block" : " blocks") + ", but its first block states " +
             std::to_string(family.total) + " in total");
  }

  // The unpack itself decides: the same checks, the same message.
  void record_what_the_unpack_makes() {
    try {
      // The notices are dropped, as the scan has already made its own notes on the blocks. Only a
      // ConversionError becomes part of the report; other exceptions pass to the caller.
      info_.image_size = read_uf2(uf2_, [](std::string_view) {}).image_size;
    } catch (const ConversionError& refusal) {
      info_.refusal = refusal.what();
    }
  }

  void note(Kind kind, std::optional<std::size_t> offset, std::string message) {
    info_.oddities.push_back({kind, offset, std::move(message)});
  }

  ByteView uf2_;
  Uf2Info info_;
  std::map<std::uint32_t, std::size_t> payload_sizes_;
  std::map<std::uint32_t, std::size_t> flags_;
  std::vector<Numbering> numbering_;  // one per family, in the order each first appears
  std::unordered_map<std::uint64_t, std::size_t> family_at_;  // family key -> its place there
  std::int64_t end_ = 0;  // the furthest end of a taken block's payload
  std::unordered_map<std::uint32_t, std::size_t> taken_at_;  // address -> first block there
  AddressRanges payloads_;
};

}  // namespace

Uf2Info describe_uf2(ByteView uf2) { return Uf2Scanner(uf2).run(); }

}  // namespace uf2kit
