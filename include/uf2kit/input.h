// An input read piece by piece: a file far larger than what a conversion
// needs to hold at once, or bytes already in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <uf2kit/bytes.h>

namespace uf2kit {

// How much of an input a reader holds at a time: large enough that reading
// costs few calls, small enough that a conversion of any size stays within a
// few MiB besides its image.
inline constexpr std::size_t INPUT_PIECE_SIZE = std::size_t{4} << 20;

// Fills `into` with the input's bytes from `offset` on; offset + into.size()
// is at most the input's size. Throws when they cannot be read (a file that
// shrank under the reader), which the conversion lets through.
using ReadAt = std::function<void(std::uint64_t offset, std::span<std::uint8_t> into)>;

// An input of known size. Made from a byte buffer it is read in place; made
// from a file it is read in pieces, and only the pieces a reader asks for.
struct InputSource {
  InputSource() = default;
  InputSource(ByteView bytes);  // NOLINT: a buffer is an input as it stands
  InputSource(std::uint64_t size, ReadAt read_at) : size(size), read_at(std::move(read_at)) {}

  std::uint64_t size = 0;
  ReadAt read_at;
  // The whole input, when it is in memory: readers take views of it.
  std::optional<ByteView> memory;
};

// Reads an input piece after piece into one buffer, reused: a view of the
// bytes asked for, valid until the next call. An input in memory is viewed
// in place.
class PieceReader {
 public:
  explicit PieceReader(const InputSource& source, std::size_t piece_size = INPUT_PIECE_SIZE);

  // The bytes from `offset` on, as many as `size` but no more than the piece
  // size and no more than the input holds.
  ByteView at(std::uint64_t offset, std::size_t size);

  std::size_t piece_size() const { return piece_size_; }

 private:
  const InputSource& source_;
  std::size_t piece_size_;
  // Memory for large buffers (allocate_large), which takes few page faults.
  struct FreeBuffer {
    void operator()(std::uint8_t* buffer) const noexcept;
  };
  std::unique_ptr<std::uint8_t, FreeBuffer> buffer_;
  std::size_t capacity_ = 0;
};

// Hands the input to `visit` in order, in pieces of `piece_size` bytes (the
// last one shorter) with each piece's offset.
void for_each_piece(const InputSource& source, std::size_t piece_size,
                    const std::function<void(std::uint64_t offset, ByteView piece)>& visit);

// The first `size` bytes of the input, or all of it when it is shorter: what
// detection and the notes look at.
Bytes head_of(const InputSource& source, std::size_t size);

}  // namespace uf2kit
