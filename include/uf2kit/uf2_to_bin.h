// UF2 -> flat binary image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <uf2kit/bytes.h>
#include <uf2kit/input.h>

namespace uf2kit {

// The largest run of zeros put between two blocks.
inline constexpr std::int64_t UF2_MAX_PADDING = 10 * 1024 * 1024;

// The blocks a UF2 file contributes to its image, checked and measured.
struct Uf2Contents {
  struct Taken {
    std::size_t offset;    // of the block in the file
    std::uint32_t gap;     // zeros before its payload
    std::uint32_t length;  // payload bytes
    // The rest of its header as it was read, which the block must still
    // have when it is read again to be written.
    std::uint32_t address;
    std::uint32_t flags;
  };
  std::vector<Taken> blocks;
  // Target address of the first taken block: the image's first byte.
  std::optional<std::uint32_t> start_address;
  std::uint64_t image_size = 0;
};

// Checks every block in file order. A block with a bad magic is skipped with
// a notice; a block flagged "not main flash" is passed over silently. Throws
// ConversionError, naming the block's byte offset, on an oversized payload, a
// block out of order, a gap over 10 MiB or a gap that is not a whole number
// of words. A short tail is ignored.
Uf2Contents read_uf2(ByteView uf2, const NoticeSink& notice);

// Writes the image `contents` describes to `sink`: each taken block's payload
// after its gap, filled with `gap_fill`. `uf2` is the file read_uf2 was given.
void write_image_of_uf2(ByteView uf2, const Uf2Contents& contents, const ByteSink& sink,
                        std::uint8_t gap_fill = 0);

// The same, read from an input piece by piece: read_uf2 goes over it once
// to check it, write_image_of_uf2 once more to write it, reading only the
// taken blocks. Every refusal comes from read_uf2, before anything is
// written; write_image_of_uf2 throws ConversionError when a block's header
// is no longer what read_uf2 saw (the input changed between the passes),
// and lets through what the input's read_at throws. The ByteView forms are
// these over an input in memory.
Uf2Contents read_uf2(const InputSource& uf2, const NoticeSink& notice);
void write_image_of_uf2(const InputSource& uf2, const Uf2Contents& contents, const ByteSink& sink,
                        std::uint8_t gap_fill = 0);

struct UnpackedImage {
  Bytes image;
  std::optional<std::uint32_t> start_address;  // none when no block was taken
};

// The whole image in memory.
UnpackedImage convert_from_uf2(ByteView uf2, const NoticeSink& notice);

}  // namespace uf2kit
