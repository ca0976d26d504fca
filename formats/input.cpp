#include <algorithm>

#include <uf2kit/input.h>

namespace uf2kit {

InputSource::InputSource(ByteView bytes)
    : size(bytes.size()),
      read_at([bytes](std::uint64_t offset, std::span<std::uint8_t> into) {
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
      }),
      memory(bytes) {}

PieceReader::PieceReader(const InputSource& source, std::size_t piece_size)
    : source_(source), piece_size_(piece_size) {}

ByteView PieceReader::at(std::uint64_t offset, std::size_t size) {
  if (offset >= source_.size) return {};
  size =
      static_cast<std::size_t>(std::min<std::uint64_t>({size, piece_size_, source_.size - offset}));
  if (source_.memory) return source_.memory->subspan(static_cast<std::size_t>(offset), size);
  if (source_.map_at) {
    // A piece is mapped whole and viewed while the asks stay inside it.
    const bool inside =
        mapped_.hold && offset >= mapped_at_ && offset + size <= mapped_at_ + mapped_.bytes.size();
    if (!inside) {
      mapped_ = {};  // unmapped before the next is mapped: one piece at a time
      mapped_at_ = offset;
      const std::size_t whole = static_cast<std::size_t>(
          std::min<std::uint64_t>(std::max(size, piece_size_), source_.size - offset));
      mapped_ = source_.map_at(offset, whole);
    }
    return mapped_.bytes.subspan(static_cast<std::size_t>(offset - mapped_at_), size);
  }
  // Grown once to the largest piece asked for, never shrunk.
  if (buffer_.size() < size) buffer_.resize(size);
  const std::span<std::uint8_t> into(buffer_.data(), size);
  source_.read_at(offset, into);
  return into;
}

void for_each_piece(const InputSource& source, std::size_t piece_size,
                    const std::function<void(std::uint64_t offset, ByteView piece)>& visit) {
  PieceReader reader(source, piece_size);
  for (std::uint64_t offset = 0; offset < source.size; offset += piece_size)
    visit(offset, reader.at(offset, piece_size));
}

Bytes head_of(const InputSource& source, std::size_t size) {
  PieceReader reader(source, size);
  const ByteView head = reader.at(0, size);
  return Bytes(head.begin(), head.end());
}

}  // namespace uf2kit
