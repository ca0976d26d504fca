/*
 * Hands out an input of known size in pieces, whether it lies in memory or is fetched through
 * read_at. PieceReader does the work for for_each_piece and head_of, using one buffer again for
 * each piece, so a view of fetched data holds only until the next call of at.
 */
#include <algorithm>

#include "formats/large_buffer.h"
#include <uf2kit/input.h>

namespace uf2kit {

InputSource::InputSource(ByteView bytes)
    : size(bytes.size()),
      read_at([bytes](std::uint64_t offset, std::span<std::uint8_t> into) {
        // Keeps a view, not a copy, so the bytes must outlive the source.
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
      }),
      memory(bytes) {}

PieceReader::PieceReader(const InputSource& source, std::size_t piece_size)
    : source_(source), piece_size_(piece_size) {}

ByteView PieceReader::at(std::uint64_t offset, std::size_t size) {
  // Comes first because source_.size - offset would wrap past the end.
  if (offset >= source_.size) return {};
  size =
      static_cast<std::size_t>(std::min<std::uint64_t>({size, piece_size_, source_.size - offset}));
  if (source_.memory) return source_.memory->subspan(static_cast<std::size_t>(offset), size);
  // Grown once to the largest piece asked for, never shrunk.
  if (capacity_ < size) {
    // Frees the old buffer before allocating, so both are never held together.
    buffer_.reset();
    buffer_.reset(static_cast<std::uint8_t*>(allocate_large(size)));
    capacity_ = size;
  }
  const std::span<std::uint8_t> into(buffer_.get(), size);
  source_.read_at(offset, into);
  return into;
}

void for_each_piece(const InputSource& source, std::size_t piece_size,
                    const std::function<void(std::uint64_t offset, ByteView piece)>& visit) {
  PieceReader reader(source, piece_size);
  for (std::uint64_t offset = 0; offset < source.size; offset += piece_size)
    visit(offset, reader.at(offset, piece_size));
}

void PieceReader::FreeBuffer::operator()(std::uint8_t* buffer) const noexcept {
  free_large(buffer);
}

Bytes head_of(const InputSource& source, std::size_t size) {
  PieceReader reader(source, size);
  const ByteView head = reader.at(0, size);
  // Copied because the reader's buffer goes when this returns.
  return Bytes(head.begin(), head.end());
}

}  // namespace uf2kit
