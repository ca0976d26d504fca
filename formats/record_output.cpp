#include "formats/record_output.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

#include "formats/piece_buffer.h"
#include <uf2kit/uf2.h>

namespace uf2kit {

namespace {

constexpr std::uint64_t PAGE = UF2_PAGE_SIZE;
constexpr std::size_t RECORD_BYTES = 16;

// Records of at most RECORD_BYTES each, for `data` bytes within a page.
std::uint64_t records_for(std::uint64_t data) { return (data + RECORD_BYTES - 1) / RECORD_BYTES; }

// The records for_each_record cuts `size` bytes at `address` into: those of
// the part in the first page, of each whole page, and of the part in the last.
std::uint64_t records_of_run(std::uint64_t address, std::uint64_t size) {
  const std::uint64_t head = std::min(size, PAGE - address % PAGE);
  const std::uint64_t rest = size - head;
  return records_for(head) + rest / PAGE * (PAGE / RECORD_BYTES) + records_for(rest % PAGE);
}

// Calls `record(address, data)` for each record of a run: a record ends
// after RECORD_BYTES or at the end of a page, whichever comes first.
template <typename Record>
void for_each_record(std::uint64_t address, ByteView bytes, Record&& record) {
  while (!bytes.empty()) {
    const auto n = static_cast<std::size_t>(
        std::min<std::uint64_t>({bytes.size(), RECORD_BYTES, PAGE - address % PAGE}));
    record(address, bytes.first(n));
    address += n;
    bytes = bytes.subspan(n);
  }
}

// The two upper-case digits of each byte value: a byte on its own (a count,
// an address, a checksum, a short record's data) is one two-byte copy.
constexpr auto DIGIT_PAIRS = [] {
  constexpr std::string_view digits = "0123456789ABCDEF";
  std::array<std::array<char, 2>, 256> pairs{};
  for (std::size_t value = 0; value < pairs.size(); ++value)
    pairs[value] = {digits[value >> 4], digits[value & 0xF]};
  return pairs;
}();

char* put_byte(char* text, std::uint8_t value) {
  std::memcpy(text, DIGIT_PAIRS[value].data(), 2);
  return text + 2;
}

// Sixteen bytes worked on at once: SSE2 on x86-64, NEON on ARM, plain code
// elsewhere, as GCC and Clang lower these vectors.
using Vector16 = std::uint8_t __attribute__((vector_size(16)));

// The upper-case digits of each byte of a vector below 16: '0' added, and 7
// more above 9.
Vector16 digits_of(Vector16 nibbles) {
  return nibbles + '0' + (static_cast<Vector16>(nibbles > 9) & ('A' - '0' - 10));
}

// The 32 digits of 16 bytes, which are added to `sum`: each byte's high digit
// then its low one. A binary image is written as records about 1.6 times as
// fast as with the digit pairs alone.
char* put_whole_record(char* text, const std::uint8_t* bytes, std::uint8_t& sum) {
  Vector16 data;
  std::memcpy(&data, bytes, sizeof data);
  const Vector16 high = digits_of(data >> 4);
  const Vector16 low = digits_of(data & 0xF);
  const Vector16 first =
      __builtin_shufflevector(high, low, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  const Vector16 second = __builtin_shufflevector(high, low, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28,
                                                  13, 29, 14, 30, 15, 31);
  std::memcpy(text, &first, sizeof first);
  std::memcpy(text + 16, &second, sizeof second);
  std::uint8_t added = 0;
  for (std::size_t i = 0; i < RECORD_BYTES; ++i)
    added = static_cast<std::uint8_t>(added + bytes[i]);
  sum = static_cast<std::uint8_t>(sum + added);
  return text + 2 * RECORD_BYTES;
}

// The digits of `data`, at most RECORD_BYTES, whose bytes are added to `sum`.
// Declared inline, as the record writers are, so that the compiler takes
// them into the loop over the records: called instead, S-record output
// took a third longer.
inline char* put_data(char* text, ByteView data, std::uint8_t& sum) {
  if (data.size() == RECORD_BYTES) return put_whole_record(text, data.data(), sum);
  std::uint8_t added = 0;
  for (const std::uint8_t byte : data) {
    text = put_byte(text, byte);
    added = static_cast<std::uint8_t>(added + byte);
  }
  sum = static_cast<std::uint8_t>(sum + added);
  return text;
}

constexpr std::size_t HEX_EXTENDED_SIZE = 16;  // ":02000004XXXXCC\n"

// One Intel HEX record: ':', count, address, type, data, checksum, LF.
inline void put_hex_record(PieceBuffer& out, std::uint16_t address, std::uint8_t type,
                           ByteView data) {
  char* text = reinterpret_cast<char*>(out.claim(12 + 2 * data.size()));
  *text++ = ':';
  auto sum = static_cast<std::uint8_t>(data.size() + (address >> 8) + (address & 0xFF) + type);
  text = put_byte(text, static_cast<std::uint8_t>(data.size()));
  text = put_byte(text, static_cast<std::uint8_t>(address >> 8));
  text = put_byte(text, static_cast<std::uint8_t>(address));
  text = put_byte(text, type);
  text = put_data(text, data, sum);
  text = put_byte(text, static_cast<std::uint8_t>(0x100 - sum));
  *text = '\n';
}

constexpr std::string_view SREC_HEADER = "S0030000FC\n";

// One S-record with a 32-bit address: 'S', type, count, address, data, checksum, LF.
inline void put_srec_record(PieceBuffer& out, char type, std::uint32_t address, ByteView data) {
  char* text = reinterpret_cast<char*>(out.claim(15 + 2 * data.size()));
  *text++ = 'S';
  *text++ = type;
  const auto count = static_cast<std::uint8_t>(4 + data.size() + 1);
  auto sum = count;
  text = put_byte(text, count);
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto byte = static_cast<std::uint8_t>(address >> shift);
    text = put_byte(text, byte);
    sum = static_cast<std::uint8_t>(sum + byte);
  }
  text = put_data(text, data, sum);
  text = put_byte(text, static_cast<std::uint8_t>(~sum));
  *text = '\n';
}

// The data records of a run, with an extended linear address record first
// wherever the upper 16 bits change.
void put_hex_run(PieceBuffer& out, HexUpper& upper, std::uint64_t address, ByteView bytes) {
  for_each_record(address, bytes, [&](std::uint64_t at, ByteView data) {
    if (upper != at >> 16) {
      upper = at >> 16;
      const std::array<std::uint8_t, 2> high{static_cast<std::uint8_t>(*upper >> 8),
                                             static_cast<std::uint8_t>(*upper)};
      put_hex_record(out, 0, 4, high);
    }
    put_hex_record(out, static_cast<std::uint16_t>(at), 0, data);
  });
}

// The S3 records of a run.
void put_srec_run(PieceBuffer& out, std::uint64_t address, ByteView bytes) {
  for_each_record(address, bytes, [&out](std::uint64_t at, ByteView data) {
    put_srec_record(out, '3', static_cast<std::uint32_t>(at), data);
  });
}

// Hands a binary image placed at `address` to `visit` piece by piece, every
// piece but the last ending at the end of a page: no record joins two pieces.
void for_each_page_piece(const InputSource& input, std::uint64_t address, const RunVisitor& visit) {
  static_assert(INPUT_PIECE_SIZE % PAGE == 0);
  PieceReader reader(input);
  for (std::uint64_t offset = 0; offset < input.size;) {
    const ByteView piece =
        reader.at(offset, INPUT_PIECE_SIZE - static_cast<std::size_t>((address + offset) % PAGE));
    visit(address + offset, piece);
    offset += piece.size();
  }
}

}  // namespace

std::uint64_t hex_run_size(HexUpper& upper, std::uint64_t address, std::uint64_t size) {
  if (size == 0) return 0;
  // Records never cross a page, so each 64 KiB region starts with a record of its own.
  const std::uint64_t first = address >> 16;
  const std::uint64_t last = (address + size - 1) >> 16;
  const std::uint64_t regions = last - first + (upper == first ? 0 : 1);
  upper = last;
  return HEX_EXTENDED_SIZE * regions + 12 * records_of_run(address, size) + 2 * size;
}

void write_hex_of_runs(std::uint64_t size, const ForEachRun& runs, const ByteSink& sink) {
  PieceBuffer out(sink, size);
  HexUpper upper;
  runs([&](std::uint64_t address, ByteView bytes) { put_hex_run(out, upper, address, bytes); });
  put_hex_record(out, 0, 1, {});
  out.flush();
}

std::uint64_t srec_run_size(std::uint64_t address, std::uint64_t size) {
  return 15 * records_of_run(address, size) + 2 * size;
}

void write_srec_of_runs(std::uint64_t size, std::uint32_t start, const ForEachRun& runs,
                        const ByteSink& sink) {
  PieceBuffer out(sink, size);
  out.append(bytes_of(SREC_HEADER));
  runs([&out](std::uint64_t address, ByteView bytes) { put_srec_run(out, address, bytes); });
  put_srec_record(out, '7', start, {});
  out.flush();
}

std::uint64_t hex_size_of_binary(std::uint64_t address, std::uint64_t size) {
  HexUpper upper;
  return hex_run_size(upper, address, size) + HEX_END_SIZE;
}

void write_hex_of_binary(const InputSource& input, std::uint64_t address, const ByteSink& sink) {
  write_hex_of_runs(
      hex_size_of_binary(address, input.size),
      [&](const RunVisitor& visit) { for_each_page_piece(input, address, visit); }, sink);
}

std::uint64_t srec_size_of_binary(std::uint64_t address, std::uint64_t size) {
  return SREC_FRAME_SIZE + srec_run_size(address, size);
}

void write_srec_of_binary(const InputSource& input, std::uint64_t address, std::uint32_t start,
                          const ByteSink& sink) {
  write_srec_of_runs(
      srec_size_of_binary(address, input.size), start,
      [&](const RunVisitor& visit) { for_each_page_piece(input, address, visit); }, sink);
}

}  // namespace uf2kit
