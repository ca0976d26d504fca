// Gathers small writes into pieces of at most MAX_PIECE_SIZE before they go to a sink,
// so that an output streams out in bounded memory with few calls.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "formats/large_buffer.h"
#include <uf2kit/bytes.h>

namespace uf2kit {

class PieceBuffer {
 public:
  static constexpr std::size_t SMALLEST_PIECE = 4096;  // more than any one claim

  // `output_size` is what will be written in all: a smaller output gets a
  // buffer only as large as itself.
  PieceBuffer(const ByteSink& sink, std::uint64_t output_size)
      : sink_(sink),
        capacity_(static_cast<std::size_t>(
            std::clamp<std::uint64_t>(output_size, SMALLEST_PIECE, MAX_PIECE_SIZE))),
        buffer_(static_cast<std::uint8_t*>(allocate_large(capacity_))) {}
  PieceBuffer(const PieceBuffer&) = delete;
  PieceBuffer& operator=(const PieceBuffer&) = delete;

  // Room for `n` bytes, to be filled by the caller: at most SMALLEST_PIECE,
  // which every buffer holds, or the rest of a piece for append.
  std::uint8_t* claim(std::size_t n) {
    assert(n <= capacity_);
    if (used_ + n > capacity_) flush();
    std::uint8_t* room = buffer_.get() + used_;
    used_ += n;
    return room;
  }

  // Gives back the last `n` bytes claimed: they are not sent, and the next
  // claim starts where they did.
  void unclaim(std::size_t n) {
    assert(n <= used_);
    used_ -= n;
  }

  void append(ByteView bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), capacity_);
      std::memcpy(claim(n), bytes.data(), n);
      bytes = bytes.subspan(n);
    }
  }

  void append_fill(std::uint64_t count, std::uint8_t fill = 0) {
    while (count > 0) {
      const std::size_t n = count < capacity_ ? static_cast<std::size_t>(count) : capacity_;
      std::memset(claim(n), fill, n);
      count -= n;
    }
  }

  // Hands what is gathered to the sink; call once at the end.
  void flush() {
    if (used_ > 0) sink_(ByteView(buffer_.get(), used_));
    used_ = 0;
  }

 private:
  const ByteSink& sink_;
  std::size_t capacity_;
  struct FreeLarge {
    void operator()(std::uint8_t* memory) const noexcept { free_large(memory); }
  };
  // Left uninitialised: every byte is written before it is sent.
  std::unique_ptr<std::uint8_t, FreeLarge> buffer_;
  std::size_t used_ = 0;
};

// Collects a streamed output whole, for the in-memory forms of the conversions.
inline ByteSink append_to(Bytes& out) {
  return [&out](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); };
}

}  // namespace uf2kit
