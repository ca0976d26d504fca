// A drive's bytes written and flushed to the device in pieces, so that what
// is counted as written is what the device holds, and so that a board that
// restarts as its last block lands can be told from a device that failed
// earlier.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <uf2kit/bytes.h>

namespace uf2kit {

// How many bytes go to a drive between two flushes: 64 UF2 blocks. Small
// enough that a board taking 64 KiB a second moves the progress line twice a
// second, large enough that the flushes cost a few per cent of a write.
inline constexpr std::size_t FLUSHED_PIECE_SIZE = 32 * 1024;

// Makes an output by handing its pieces, in order, to the sink it is given.
// It may be called a second time, for the same bytes again, when a file can
// only be written in place after its replacement was refused.
using Producer = std::function<void(const ByteSink&)>;

// Told the count of bytes the device holds, after each piece's flush.
using PieceFlushed = std::function<void(std::uint64_t bytes_flushed)>;

// How a write to a drive ended when it did not fail.
enum class WriteEnd {
  flushed,            // every piece written and flushed, and the file closed
  last_flush_failed,  // every piece but the last flushed; the last one's flush or close failed
  no_longer_a_drive,  // no bootloader drive there when opened: nothing written
};

struct WriteResult {
  WriteEnd end = WriteEnd::flushed;
  std::string reason;  // with last_flush_failed: "Cannot write PATH: REASON"
};

// Hands what `produce` makes to `take` in pieces of FLUSHED_PIECE_SIZE bytes
// (the last one may be shorter), the last one marked as such. An empty
// output is one empty last piece, so that it too is flushed once.
void in_flushed_pieces(const Producer& produce,
                       const std::function<void(ByteView piece, bool last)>& take);

}  // namespace uf2kit
