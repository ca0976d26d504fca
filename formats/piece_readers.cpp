/*
 * Fetches a block that at() did not find in the piece at hand: a full piece from the frontier on,
 * a single block behind it.
 */
#include "formats/piece_readers.h"

#include <uf2kit/error.h>

namespace uf2kit {

Uf2BlockReader::Uf2BlockReader(const InputSource& uf2, std::size_t piece_size)
    : reader_(uf2, whole_blocks(piece_size)), piece_size_(whole_blocks(piece_size)) {}

ByteView Uf2BlockReader::read(std::uint64_t offset) {
  const bool ahead = offset >= frontier_;
  piece_ = reader_.at(offset, ahead ? piece_size_ : UF2_BLOCK_SIZE);
  piece_offset_ = offset;
  // A lone block replaces the piece at hand but leaves the frontier where it was.
  if (ahead) frontier_ = offset + piece_.size();
  if (piece_.size() < UF2_BLOCK_SIZE) refuse_changed_input();  // no longer in the input
  return piece_.first(UF2_BLOCK_SIZE);
}

void refuse_changed_input() { throw ConversionError("The input changed while it was read"); }

}  // namespace uf2kit
