// Byte buffers, and the sink that receives an output piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace uf2kit {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Receives an output in order, in pieces of at most MAX_PIECE_SIZE bytes;
// the pieces joined are the whole output. A piece is valid only during the
// call.
using ByteSink = std::function<void(ByteView piece)>;

inline constexpr std::size_t MAX_PIECE_SIZE = std::size_t{1} << 20;

// Receives one line of text that does not end the conversion, without its
// line end.
using NoticeSink = std::function<void(std::string_view line)>;

// The bytes of a text, as they are.
inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Bytes as a text, as they are.
inline std::string_view text_of(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace uf2kit
