#include "formats/uf2_blocks.h"

#include <algorithm>
#include <cstring>

#include "formats/block_encoding.h"
#include "formats/little_endian.h"
#include "formats/piece_buffer.h"
#include <uf2kit/error.h>
#include <uf2kit/uf2.h>

namespace uf2kit {

std::vector<Uf2Block> good_blocks(ByteView uf2, const NoticeSink& notices) {
  std::vector<Uf2Block> blocks;
  const std::size_t count = uf2.size() / UF2_BLOCK_SIZE;
  blocks.reserve(count);
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t offset = index * UF2_BLOCK_SIZE;
    const std::uint8_t* block = uf2.data() + offset;
    if (!is_uf2(uf2.subspan(offset, UF2_BLOCK_SIZE))) {
      notices("Skipping block at " + std::to_string(offset) + "; bad magic");
      continue;
    }
    const std::uint32_t flags = get_le32(block + 8);
    std::optional<std::uint32_t> family;
    if (flags & UF2_FLAG_FAMILY_ID_PRESENT) family = get_le32(block + 28);
    blocks.push_back(
        {offset, flags, get_le32(block + 12), get_le32(block + 16), get_le32(block + 20), family});
  }
  return blocks;
}

std::vector<std::uint32_t> families_of(const std::vector<Uf2Block>& blocks) {
  std::vector<std::uint32_t> families;
  for (const Uf2Block& block : blocks)
    if (block.family &&
        std::find(families.begin(), families.end(), *block.family) == families.end())
      families.push_back(*block.family);
  return families;
}

std::vector<std::uint32_t> uf2_families(ByteView uf2) {
  return families_of(good_blocks(uf2, [](std::string_view) {}));
}

std::string families_text(const std::vector<std::uint32_t>& families) {
  std::string text;
  for (std::size_t i = 0; i < families.size(); ++i) {
    text += i == 0 ? "" : i + 1 == families.size() ? " and " : ", ";
    const std::string id = format_hex(families[i], 8);
    const auto name = family_name(families[i]);
    text += name ? std::string(*name) + " (" + id + ")" : id;
  }
  return text;
}

std::vector<Uf2Block> chosen_blocks(const std::vector<Uf2Block>& blocks,
                                    std::optional<std::uint32_t> family, const std::string& name) {
  const std::vector<std::uint32_t> families = families_of(blocks);
  if (families.size() <= 1) return blocks;
  if (!family)
    throw ConversionError(name + " holds blocks of several families, " + families_text(families) +
                          "; pick one with -f FAMILY");
  if (std::find(families.begin(), families.end(), *family) == families.end())
    throw ConversionError(name + " holds no blocks of family " + format_hex(*family, 8) +
                          ", only of " + families_text(families));
  std::vector<Uf2Block> chosen;
  for (const Uf2Block& block : blocks)
    if (block.family == family) chosen.push_back(block);
  return chosen;
}

std::size_t runs_of(const std::vector<Uf2Block>& blocks) {
  std::size_t runs = blocks.empty() ? 0 : 1;
  for (std::size_t i = 1; i < blocks.size(); ++i)
    if (blocks[i].number == 0) ++runs;
  return runs;
}

std::string runs_note(const std::string& name, std::size_t runs) {
  return "Note: " + name + " holds " + std::to_string(runs) +
         " runs of blocks, each numbered from 0; they are written as one run so that the board "
         "takes them all.";
}

PageImage pages_of_blocks(ByteView uf2, const std::vector<Uf2Block>& blocks,
                          const std::string& name) {
  std::vector<const Uf2Block*> taken;
  taken.reserve(blocks.size());
  for (const Uf2Block& block : blocks) {
    if (block.flags & UF2_FLAG_NOT_MAIN_FLASH) continue;
    if (block.size > UF2_DATA_AREA_SIZE)
      throw ConversionError("Invalid UF2 data size at " + std::to_string(block.offset));
    taken.push_back(&block);
  }
  const auto payload = [uf2](const Uf2Block& block) {
    return uf2.subspan(block.offset + UF2_HEADER_SIZE, block.size);
  };
  // Ascending by address, each block is compared with the one before that
  // reaches furthest: a repeated block must repeat its bytes.
  std::vector<const Uf2Block*> order = taken;
  std::stable_sort(order.begin(), order.end(),
                   [](const Uf2Block* a, const Uf2Block* b) { return a->address < b->address; });
  const Uf2Block* furthest = nullptr;
  for (const Uf2Block* block : order) {
    const auto end = [](const Uf2Block* b) { return std::uint64_t{b->address} + b->size; };
    if (furthest != nullptr && end(furthest) > block->address) {
      const std::uint64_t shared_end = std::min(end(furthest), end(block));
      const ByteView before = payload(*furthest).subspan(block->address - furthest->address);
      const ByteView here = payload(*block);
      for (std::uint64_t i = 0; block->address + i < shared_end; ++i)
        if (before[i] != here[i])
          throw ConversionError(name + " gives address " + format_hex(block->address + i) +
                                " twice, with different bytes");
    }
    if (furthest == nullptr || end(block) > end(furthest)) furthest = block;
  }
  PageImage pages;
  pages.reserve(taken.size());
  for (const Uf2Block* block : order) pages.write(block->address, payload(*block));
  if (!order.empty()) pages.start_address = order.front()->address;
  return pages;
}

void write_renumbered(ByteView uf2, const std::vector<Uf2Block>& blocks,
                      std::optional<std::uint32_t> family, const ByteSink& sink) {
  PieceBuffer out(sink, std::uint64_t{blocks.size()} * UF2_BLOCK_SIZE);
  const auto total = static_cast<std::uint32_t>(blocks.size());
  for (std::uint32_t number = 0; number < total; ++number) {
    std::uint8_t* block = out.claim(UF2_BLOCK_SIZE);
    std::memcpy(block, uf2.data() + blocks[number].offset, UF2_BLOCK_SIZE);
    put_le32(block + 20, number);
    put_le32(block + 24, total);
    if (family) {
      put_le32(block + 8, blocks[number].flags | UF2_FLAG_FAMILY_ID_PRESENT);
      put_le32(block + 28, *family);
    }
  }
  out.flush();
}

std::vector<Uf2Block> good_blocks(const InputSource& uf2, const NoticeSink& notices) {
  const Bytes whole = head_of(uf2, uf2.size);
  return good_blocks(ByteView(whole), notices);
}

PageImage pages_of_blocks(const InputSource& uf2, const std::vector<Uf2Block>& blocks,
                          const std::string& name) {
  const Bytes whole = head_of(uf2, uf2.size);
  return pages_of_blocks(ByteView(whole), blocks, name);
}

void write_renumbered(const InputSource& uf2, const std::vector<Uf2Block>& blocks,
                      std::optional<std::uint32_t> family, const ByteSink& sink) {
  const Bytes whole = head_of(uf2, uf2.size);
  write_renumbered(ByteView(whole), blocks, family, sink);
}

}  // namespace uf2kit
