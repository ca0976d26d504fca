// Byte buffers, and the sink that receives an output piece by piece.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace uf2kit {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Receives an output in order, in pieces of bounded size; the pieces joined
// are the whole output. A piece is valid only during the call.
using ByteSink = std::function<void(ByteView piece)>;

// Receives one line of text that does not end the conversion, without its
// line end.
using NoticeSink = std::function<void(std::string_view line)>;

// The bytes of a text, as they are.
inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace uf2kit
