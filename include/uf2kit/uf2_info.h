// What a UF2 file holds, read block by block without unpacking it: its
// families, the addresses it covers, and everything the unpack would stop at
// or pass over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <uf2kit/bytes.h>
#include <uf2kit/image_info.h>

namespace uf2kit {

// Something in a UF2 file that a flashed board would not simply get as written.
struct Uf2Oddity {
  enum class Kind {
    short_tail,          // bytes after the last whole block, ignored
    bad_magic,           // a block without the start magics, skipped with a notice
    not_main_flash,      // a block flagged 0x00000001, passed over silently
    oversized_payload,   // payload size over 476: the unpack refuses the file
    repeated,            // a block at the address of an earlier block
    out_of_order,        // a block below the end of the block before it: refused
    padding_over_limit,  // more than 10 MiB of zero fill needed: refused
    non_word_padding,    // zero fill not a whole number of 4-byte words: refused
    gap,                 // zero fill between two blocks
    block_number,        // a block number that does not follow the one before
    block_total,         // a number of blocks that differs from the others or the count
  };
  Kind kind;
  std::optional<std::size_t> offset;  // the block's byte offset; none for a family as a whole
  std::string message;                // one line, naming the block by its offset
};

// How many blocks carry one value of a header word.
struct Uf2ValueCount {
  std::uint32_t value;
  std::size_t blocks;
};

struct Uf2FamilyCount {
  std::optional<std::uint32_t> id;  // none: blocks without the family flag
  std::size_t blocks;
};

struct Uf2Info {
  std::size_t blocks = 0;          // whole 512-byte blocks in the file
  std::size_t trailing_bytes = 0;  // after the last whole block
  std::size_t taken_blocks = 0;    // blocks whose payload reaches the image
  // Over the blocks with both start magics, ascending by value.
  std::vector<Uf2ValueCount> payload_sizes;
  std::vector<Uf2ValueCount> flags;
  std::vector<Uf2FamilyCount> families;  // in the order each first appears
  // The payloads of the taken blocks, contiguous and overlapping runs merged,
  // ascending; an end may pass 32 bits by a payload.
  std::vector<AddressRange> ranges;
  std::optional<std::uint32_t> start_address;  // of the first taken block
  // What the unpack makes of the file: the image size, or its refusal.
  std::optional<std::uint64_t> image_size;
  std::optional<std::string> refusal;
  std::vector<Uf2Oddity> oddities;  // in file order, then findings about whole families
};

// Describes every block of a UF2 file. Never throws for any content: a file
// the unpack refuses is described all the same, with the refusal.
Uf2Info describe_uf2(ByteView uf2);

}  // namespace uf2kit
