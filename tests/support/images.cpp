/*
 * Builds firmware inputs in memory and flattens decoded pages for comparison with them. hex_of
 * cuts an image into pieces and hands them to a RecordWriter, which appends one finished record at
 * a time to the caller's string; srec_record builds its single record independently. memory_of
 * works in the other direction, laying pages out as plain bytes.
 */
#include "tests/support/images.h"

#include <algorithm>
#include <random>

namespace uf2kit::test {

namespace {

class RecordWriter {
 public:
  RecordWriter(std::string& text, const HexLayout& layout) : text_(text), layout_(layout) {}

  void record(std::uint8_t type, std::uint16_t address, ByteView data) {
    text_ += ':';
    std::uint8_t sum = 0;
    // Writing the digits and adding to the sum happen together, so a byte cannot enter the record
    // without being counted in its checksum.
    const auto byte = [&](std::uint8_t value) {
      const char* digits = layout_.lower_case ? "0123456789abcdef" : "0123456789ABCDEF";
      text_ += digits[value >> 4];
      text_ += digits[value & 0xF];
      sum = static_cast<std::uint8_t>(sum + value);
    };
    byte(static_cast<std::uint8_t>(data.size()));
    byte(static_cast<std::uint8_t>(address >> 8));
    byte(static_cast<std::uint8_t>(address));
    byte(type);
    for (const std::uint8_t value : data) byte(value);
    // Makes the record's bytes add up to 0 modulo 256. For the end record 00 00 00 01 the sum is
    // 1, and 0x100 - 1 gives FF.
    byte(static_cast<std::uint8_t>(0x100 - sum));
    text_ += layout_.crlf ? "\r\n" : "\n";
  }

 private:
  std::string& text_;
  const HexLayout& layout_;
};

}  // namespace

Bytes joined(std::initializer_list<ByteView> parts) {
  Bytes all;
  for (const ByteView part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  Bytes data(size);
  // One 64-bit word fills eight bytes, lowest first by shifting, so the host's byte order does not
  // matter. A size of 10 draws two words and uses two bytes of the second.
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = generator();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k)
      data[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  return data;
}

std::string hex_of(ByteView image, std::uint32_t base, const HexLayout& layout) {
  std::string text;
  text.reserve(image.size() * 2 + image.size() / layout.per_record * 14 + 32);
  RecordWriter out(text, layout);
  // Larger than a 32-bit address shifted right by 16 can be, so the first data record gets an
  // upper address record before it, even at base 0.
  std::uint64_t region = 0x100000000;  // none yet
  for (std::size_t offset = 0; offset < image.size(); offset += layout.per_record) {
    const std::uint32_t address = base + static_cast<std::uint32_t>(offset);
    if (address >> 16 != region) {
      region = address >> 16;
      const std::uint8_t upper[] = {static_cast<std::uint8_t>(region >> 8),
                                    static_cast<std::uint8_t>(region)};
      out.record(4, 0, upper);
    }
    const std::size_t count = std::min(layout.per_record, image.size() - offset);
    // Just the low 16 bits go here. With base 0x1000FFF8 and 16 bytes per record, the first record
    // says FFF8 under 0x1000; the next address is 0x10010008, so upper address 0x1001 is written
    // before 0008.
    out.record(0, static_cast<std::uint16_t>(address), image.subspan(offset, count));
  }
  out.record(1, 0, {});
  return text;
}

std::string srec_record(char type, std::size_t address_bytes, std::uint32_t address,
                        ByteView data) {
  static constexpr char digits[] = "0123456789ABCDEF";
  // The count covers address, data and checksum: 4 address bytes and 16 data bytes give 21,
  // written as 15.
  Bytes bytes{static_cast<std::uint8_t>(address_bytes + data.size() + 1)};
  for (std::size_t i = address_bytes; i > 0; --i)
    bytes.push_back(static_cast<std::uint8_t>(address >> (8 * (i - 1))));
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (const std::uint8_t b : bytes) sum += b;
  // The ones' complement of the sum's low byte, unlike the two's complement in Intel HEX.
  bytes.push_back(static_cast<std::uint8_t>(~sum));
  std::string text = std::string("S") + type;
  for (const std::uint8_t b : bytes) text += {digits[b >> 4], digits[b & 0xF]};
  return text;
}

// Pages may stick out of the window at either end, so the range is tested byte by byte. Where
// pages overlap, the later one in the list wins.
Bytes memory_of(const PageImage& image, std::uint64_t address, std::size_t size) {
  Bytes memory(size);
  for (const Block& page : image.pages())
    for (std::size_t i = 0; i < page.bytes.size(); ++i)
      if (page.addr + i >= address && page.addr + i < address + size)
        memory[static_cast<std::size_t>(page.addr + i - address)] = page.bytes[i];
  return memory;
}

}  // namespace uf2kit::test
