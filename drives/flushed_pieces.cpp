#include "drives/flushed_pieces.h"

#include <algorithm>

namespace uf2kit {

void in_flushed_pieces(const Producer& produce,
                       const std::function<void(ByteView piece, bool last)>& take) {
  // A full piece is held back until more bytes come: only then is it known
  // not to be the last.
  Bytes held;
  held.reserve(FLUSHED_PIECE_SIZE);
  produce([&](ByteView bytes) {
    while (!bytes.empty()) {
      if (held.size() == FLUSHED_PIECE_SIZE) {
        take(held, false);
        held.clear();
      }
      const std::size_t taken = std::min(bytes.size(), FLUSHED_PIECE_SIZE - held.size());
      held.insert(held.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
      bytes = bytes.subspan(taken);
    }
  });
  take(held, true);
}

}  // namespace uf2kit
