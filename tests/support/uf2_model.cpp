/*
 * Builds UF2 files out of hand-made blocks, and models a flash by playing UF2 bytes back into a
 * map from address to byte. Both directions go through the same little-endian word helpers. On the
 * way in, each whole block is checked first, and the check yields two separate results: complaints
 * for the fault list, and whether the payload is written. Malformed input is reported as text in
 * `faults`, so a test can look at everything wrong with a file at once. The image and C array
 * functions give the expected results of converting the same blocks or bytes.
 */
#include "tests/support/uf2_model.h"

#include <algorithm>

namespace uf2kit::test {

namespace {

std::string hex(std::uint64_t value) { return format_hex(value); }

// The two results are independent: a wrong block number or count is a fault, yet the payload is
// still written.
struct BlockCheck {
  std::vector<std::string> faults;  // apart from what the block writes
  bool takeable = false;            // a bootloader would write its payload
};

// The block at `at`, numbered `index` of `count`.
BlockCheck check_block(ByteView uf2, std::size_t at, std::size_t index, std::size_t count,
                       std::optional<std::uint32_t> familyid) {
  BlockCheck result;
  const auto fault = [&](const std::string& what) {
    result.faults.push_back("block " + std::to_string(index) + ": " + what);
  };
  // Without the start magics the other words mean nothing, so this is the block's only fault and
  // `takeable` stays false.
  if (word_at(uf2, at) != UF2_MAGIC_START0 || word_at(uf2, at + 4) != UF2_MAGIC_START1) {
    fault("bad start magic");
    return result;
  }
  if (word_at(uf2, at + UF2_BLOCK_SIZE - 4) != UF2_MAGIC_END) fault("bad end magic");
  const std::uint32_t flags = word_at(uf2, at + 8);
  const std::uint32_t family = word_at(uf2, at + 28);
  const std::uint32_t size = word_at(uf2, at + 16);
  const std::uint32_t expected_flags = familyid ? UF2_FLAG_FAMILY_ID_PRESENT : 0;
  // The whole word is compared, so any extra flag is a fault, while `takeable` below looks at just
  // two of the bits.
  if (flags != expected_flags) fault("flags " + hex(flags) + ", expected " + hex(expected_flags));
  if (family != familyid.value_or(0))
    fault("family " + hex(family) + ", expected " + hex(familyid.value_or(0)));
  if (word_at(uf2, at + 20) != index)
    fault("block number " + std::to_string(word_at(uf2, at + 20)));
  if (word_at(uf2, at + 24) != count)
    fault("block count " + std::to_string(word_at(uf2, at + 24)) + " in a file of " +
          std::to_string(count));
  if (size != UF2_PAGE_SIZE) {
    fault("payload size " + std::to_string(size));
  } else {
    // Looked at only when the size is right, since otherwise the payload ends elsewhere. The
    // 476-byte data area leaves 220 bytes after a payload of 256.
    const auto tail =
        uf2.subspan(at + UF2_HEADER_SIZE + UF2_PAGE_SIZE, UF2_DATA_AREA_SIZE - UF2_PAGE_SIZE);
    if (std::any_of(tail.begin(), tail.end(), [](std::uint8_t b) { return b != 0; }))
      fault("data area not zero after the payload");
  }
  // The size limit comes first in importance: it keeps the caller's payload loop inside this
  // block.
  result.takeable = size <= UF2_DATA_AREA_SIZE && (flags & UF2_FLAG_NOT_MAIN_FLASH) == 0 &&
                    (flags & UF2_FLAG_FAMILY_ID_PRESENT) == expected_flags &&
                    family == familyid.value_or(0);
  return result;
}

}  // namespace

// Widening each byte before the shift keeps a top byte of 0x80 or more out of the sign bit of an
// int. The caller must make sure that four bytes exist at `offset`.
std::uint32_t word_at(ByteView data, std::size_t offset) {
  return static_cast<std::uint32_t>(data[offset]) |
         static_cast<std::uint32_t>(data[offset + 1]) << 8 |
         static_cast<std::uint32_t>(data[offset + 2]) << 16 |
         static_cast<std::uint32_t>(data[offset + 3]) << 24;
}

void set_word(Bytes& data, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i)
    data[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

Bytes uf2_of(const std::vector<HandMadeBlock>& blocks) {
  Bytes out(blocks.size() * UF2_BLOCK_SIZE);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const HandMadeBlock& block = blocks[i];
    const std::size_t at = i * UF2_BLOCK_SIZE;
    set_word(out, at + 0, block.magic0);
    set_word(out, at + 4, block.magic1);
    set_word(out, at + 8, block.flags);
    set_word(out, at + 12, block.address);
    set_word(out, at + 16, block.size);
    set_word(out, at + 20, static_cast<std::uint32_t>(i));
    set_word(out, at + 24, static_cast<std::uint32_t>(blocks.size()));
    set_word(out, at + 28, block.family);
    const auto area = out.begin() + static_cast<std::ptrdiff_t>(at + UF2_HEADER_SIZE);
    // The fill goes in first and the data over its start: 3 bytes of data leave 473 of fill. Data
    // longer than the area is cut. The size word plays no part here, so it can disagree with the
    // contents.
    std::fill(area, area + UF2_DATA_AREA_SIZE, block.fill);
    std::copy_n(block.data.begin(), std::min(block.data.size(), UF2_DATA_AREA_SIZE), area);
    set_word(out, at + UF2_BLOCK_SIZE - 4, block.magic_end);
  }
  return out;
}

Bytes Flash::read(std::uint64_t address, std::size_t size) const {
  Bytes out(size, ERASED);
  // Visits only addresses that were written, so gaps keep the erased value.
  for (auto it = bytes.lower_bound(address); it != bytes.end() && it->first < address + size; ++it)
    out[static_cast<std::size_t>(it->first - address)] = it->second;
  return out;
}

Flash flash_like_a_bootloader(ByteView uf2, std::optional<std::uint32_t> familyid) {
  Flash flash;
  if (uf2.size() % UF2_BLOCK_SIZE != 0)
    flash.faults.push_back("size " + std::to_string(uf2.size()) +
                           " is not a whole number of blocks");
  // Rounds down: 1000 bytes give one block, and the 488 left over are reported above but not
  // examined.
  const std::size_t count = uf2.size() / UF2_BLOCK_SIZE;
  for (std::size_t index = 0; index < count; ++index) {
    const std::size_t at = index * UF2_BLOCK_SIZE;
    const BlockCheck block = check_block(uf2, at, index, count, familyid);
    flash.faults.insert(flash.faults.end(), block.faults.begin(), block.faults.end());
    const std::uint32_t address = word_at(uf2, at + 12);
    // Recorded before the skip below, so blocks that are not written are listed too.
    flash.block_addresses.push_back(address);
    if (!block.takeable) continue;

    const std::uint32_t size = word_at(uf2, at + 16);
    bool overwrote = false;
    // `second` is false when the address already had a byte. The later block wins, and the flag
    // gathers its overlaps into one fault. Addresses are widened to 64 bits so that a payload near
    // the top does not wrap to 0.
    for (std::uint32_t i = 0; i < size; ++i)
      overwrote |=
          !flash.bytes.insert_or_assign(std::uint64_t{address} + i, uf2[at + UF2_HEADER_SIZE + i])
               .second;
    if (overwrote)
      flash.faults.push_back("block " + std::to_string(index) + ": writes at " + hex(address) +
                             " over what an earlier block wrote");
  }
  return flash;
}

Bytes uf2_of_image(ByteView image, std::uint32_t base, std::optional<std::uint32_t> family) {
  std::vector<HandMadeBlock> blocks;
  // 600 bytes at 0x2000 give blocks at 0x2000, 0x2100 and 0x2200, the last holding 88 bytes of
  // data. Its size word keeps the full page default and the zero fill pads it. An empty image
  // gives no blocks.
  for (std::size_t at = 0; at < image.size(); at += UF2_PAGE_SIZE) {
    const ByteView page = image.subspan(at, std::min(UF2_PAGE_SIZE, image.size() - at));
    blocks.push_back({.address = static_cast<std::uint32_t>(base + at),
                      .flags = family ? UF2_FLAG_FAMILY_ID_PRESENT : 0u,
                      .family = family.value_or(0),
                      .data = Bytes(page.begin(), page.end())});
  }
  return uf2_of(blocks);
}

Bytes image_of_blocks(const std::vector<HandMadeBlock>& blocks) {
  Bytes image;
  // Starting at the first block's address means no zeros are put before it.
  std::uint64_t end = blocks.empty() ? 0 : blocks.front().address;
  for (const HandMadeBlock& block : blocks) {
    // A 256-byte block at 0x2000 followed by one at 0x2200 adds 0x2200 - 0x2100 = 256 zeros. An
    // address below `end` would wrap the unsigned difference, hence the need for ascending blocks
    // that do not overlap.
    image.resize(image.size() + (block.address - end), 0);
    for (std::size_t i = 0; i < block.size; ++i)
      image.push_back(i < block.data.size() ? block.data[i] : block.fill);
    end = std::uint64_t{block.address} + block.size;
  }
  return image;
}

std::string carray_of(ByteView image, const std::string& name) {
  std::string text = "const unsigned char " + name + "[] __attribute__((aligned(16))) = {";
  const char* const digits = "0123456789abcdef";
  for (std::size_t i = 0; i < image.size(); ++i) {
    // True for the first byte as well, so 17 bytes make two lines, and an empty image adds no line
    // here.
    if (i % 16 == 0) text += '\n';
    text += "0x";
    text += digits[image[i] >> 4];
    text += digits[image[i] & 15];
    text += ", ";
  }
  return text + "\n};\n";
}

}  // namespace uf2kit::test
