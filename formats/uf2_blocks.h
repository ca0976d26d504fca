// A UF2 file as the blocks a board takes: their families, the family a job
// picks, the runs they are numbered in, and the memory they fill.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "formats/large_buffer.h"
#include <uf2kit/bytes.h>
#include <uf2kit/input.h>
#include <uf2kit/pages.h>
#include <uf2kit/uf2_to_bin.h>

namespace uf2kit {

// The InputSource forms read the input in pieces: good_blocks once, in file
// order; pages_of_blocks and write_renumbered once more, reading only the
// blocks given (fastest in file order, as good_blocks gives them). These throw
// ConversionError("The input changed while it was read") when a block's
// header is no longer what good_blocks recorded, and let through what the
// input's read_at throws. The ByteView forms are these over bytes in memory.
struct Uf2Block {
  std::size_t offset;  // in the file
  std::uint32_t flags;
  std::uint32_t address;
  std::uint32_t size;  // payload bytes
  std::uint32_t number;
  std::optional<std::uint32_t> family;  // when the family flag is set
};

// A file's blocks, one record each: as many as 2 million for a 1 GiB file,
// so kept in memory that takes few page faults.
using Uf2Blocks = std::vector<Uf2Block, LargeBufferAllocator<Uf2Block>>;

// The blocks with both start magics, in file order. Each other whole block is
// named to `notices` as the unpack names it ("Skipping block at N; bad magic").
Uf2Blocks good_blocks(ByteView uf2, const NoticeSink& notices);
Uf2Blocks good_blocks(const InputSource& uf2, const NoticeSink& notices);

// What the unpack of a UF2 file of `input_size` bytes takes from its good
// blocks, checked as read_uf2 checks them; each whole block between them
// is named to `notice` as having a bad magic, up to a refusal. Without
// `list_taken` only the start address and the image size are made.
Uf2Contents contents_of_blocks(const Uf2Blocks& blocks, std::uint64_t input_size,
                               const NoticeSink& notice, bool list_taken = true);

// The image of blocks that contents_of_blocks has checked, as
// write_image_of_uf2 writes it: each taken block read again (and refused
// with "The input changed while it was read" where its header changed).
void write_image_of_blocks(const InputSource& uf2, const Uf2Blocks& blocks,
                           std::uint64_t image_size, const ByteSink& sink, std::uint8_t gap_fill);

// The family IDs the blocks carry, each once, in order of first use.
std::vector<std::uint32_t> families_of(const Uf2Blocks& blocks);

// "SAMD51 (0x55114460) and 0x12345678": families as a message names them.
std::string families_text(const std::vector<std::uint32_t>& families);

// The blocks a job that needs one image takes: all of them when they carry
// one family or none; else those of `family`. Throws ConversionError naming
// `name` and each family when they carry several and no family is given, or
// the given one is not among them.
Uf2Blocks chosen_blocks(const Uf2Blocks& blocks, std::optional<std::uint32_t> family,
                        const std::string& name);

// How many runs the blocks are numbered in: a block numbered 0 after the
// first block starts another.
std::size_t runs_of(const Uf2Blocks& blocks);

// The note for a file of several runs that is written as one.
std::string runs_note(const std::string& name, std::size_t runs);

// The main-flash blocks' payloads at their addresses. Throws ConversionError
// naming `name` and the address when two blocks give one address different
// bytes, or a payload is larger than a block holds.
PageImage pages_of_blocks(ByteView uf2, const Uf2Blocks& blocks, const std::string& name);
PageImage pages_of_blocks(const InputSource& uf2, const Uf2Blocks& blocks, const std::string& name);

// The blocks copied as they are but for their numbers, 0 to N-1 of N, and,
// with `family`, the family flag and field. Output in pieces to `sink`.
void write_renumbered(ByteView uf2, const Uf2Blocks& blocks, std::optional<std::uint32_t> family,
                      const ByteSink& sink);
void write_renumbered(const InputSource& uf2, const Uf2Blocks& blocks,
                      std::optional<std::uint32_t> family, const ByteSink& sink);

}  // namespace uf2kit
