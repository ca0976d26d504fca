#include <uf2kit/hex_to_uf2.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <uf2kit/error.h>

#include "formats/piece_buffer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace uf2kit {

namespace {

constexpr std::uint8_t NOT_A_DIGIT = 0xFF;

constexpr std::array<std::uint8_t, 256> make_digit_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = NOT_A_DIGIT;
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::uint8_t>(c - 'A' + 10);
  return table;
}

constexpr std::array<std::uint8_t, 256> digit_value = make_digit_table();

inline bool is_hex_character(std::uint8_t c) {
  const auto digit = static_cast<std::uint8_t>(c - '0');
  const auto letter = static_cast<std::uint8_t>((c | 0x20) - 'a');  // 'A'-'F' and 'a'-'f'
  return digit < 10 || letter < 6 || c == ':' || c == '\r' || c == '\n';
}

// True when every byte of `bytes` passes is_hex_character. The whole input of
// every run passes through here, so where the processor has 16-byte vectors
// the same test runs on 16 bytes at a time.
bool all_hex_characters(ByteView bytes) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i zero_digit = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i letter_a = _mm_set1_epi8('a');
  const __m128i five = _mm_set1_epi8(5);
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  constexpr std::size_t SLICE = 4096;  // ends the scan soon after the first stray byte
  while (i + 16 <= bytes.size()) {
    const std::size_t end = std::min(bytes.size() - 15, i + SLICE);
    __m128i all_allowed = _mm_set1_epi8(-1);
    for (; i < end; i += 16) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
      // x <= limit as unsigned bytes exactly when min(x, limit) == x.
      const __m128i digit = _mm_sub_epi8(c, zero_digit);
      const __m128i letter = _mm_sub_epi8(_mm_or_si128(c, case_bit), letter_a);
      const __m128i allowed = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(digit, nine), digit),
                       _mm_cmpeq_epi8(_mm_min_epu8(letter, five), letter)),
          _mm_or_si128(_mm_cmpeq_epi8(c, colon), _mm_or_si128(_mm_cmpeq_epi8(c, cr), _mm_cmpeq_epi8(c, lf))));
      all_allowed = _mm_and_si128(all_allowed, allowed);
    }
    if (_mm_movemask_epi8(all_allowed) != 0xFFFF) return false;
  }
#endif
  for (; i < bytes.size(); ++i)
    if (!is_hex_character(bytes[i])) return false;
  return true;
}

constexpr std::uint8_t RECORD_DATA = 0;
constexpr std::uint8_t RECORD_END_OF_FILE = 1;
constexpr std::uint8_t RECORD_EXTENDED_SEGMENT = 2;
constexpr std::uint8_t RECORD_EXTENDED_LINEAR = 4;

[[noreturn]] void malformed(std::size_t line_number, const char* why) {
  throw ConversionError("Malformed HEX record at line " + std::to_string(line_number) + ": " +
                        why);
}

// Names what is wrong with a line that holds a pair that is not two digits.
[[noreturn]] void refuse_pairs(std::string_view line, std::size_t line_number) {
  for (std::size_t i = 1; i + 1 < line.size(); i += 2) {
    const std::uint8_t high = digit_value[static_cast<unsigned char>(line[i])];
    const std::uint8_t low = digit_value[static_cast<unsigned char>(line[i + 1])];
    if (high == NOT_A_DIGIT || low == NOT_A_DIGIT) {
      // Besides digits only ':' and CR can stand in a line that passed
      // is_hex. A digit paired with the line's final CR means one digit too few.
      const bool odd_digits = high != NOT_A_DIGIT && i + 2 == line.size() && line[i + 1] == '\r';
      malformed(line_number, odd_digits ? "odd number of hexadecimal digits"
                                        : "':' or CR inside the record");
    }
  }
  malformed(line_number, "':' or CR inside the record");  // not reached: a pair was bad
}

// Reads the byte pairs of one ':' line into `rec`. A pair starts at every odd
// index short of the last character, so a CR ending a line with an even
// number of digits is never read, and a lone last digit is left out.
void decode_record(std::string_view line, std::size_t line_number, std::vector<std::uint8_t>& rec) {
  // Decoded without a branch per pair; a line that holds a bad pair is gone
  // through again by refuse_pairs to name the fault.
  rec.resize((line.size() - 1) / 2);  // pairs start at 1, 3, ... short of the last character
  std::uint8_t* out = rec.data();
  std::uint8_t bad = 0;
  for (std::size_t i = 1; i + 1 < line.size(); i += 2) {
    const std::uint8_t high = digit_value[static_cast<unsigned char>(line[i])];
    const std::uint8_t low = digit_value[static_cast<unsigned char>(line[i + 1])];
    bad |= static_cast<std::uint8_t>(high | low) & 0xF0;  // NOT_A_DIGIT has its high bits set
    *out++ = static_cast<std::uint8_t>(high << 4 | low);
  }
  if (bad != 0) refuse_pairs(line, line_number);
}

}  // namespace

bool is_hex(ByteView buf) {
  if (buf.empty() || buf[0] != ':') return false;
  return all_hex_characters(buf);
}

PageImage read_hex(std::string_view text) {
  std::uint64_t upper = 0;
  PageImage pages;
  std::vector<std::uint8_t> rec;

  std::size_t line_number = 0;
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view line = text.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    ++line_number;
    if (line.empty() || line[0] != ':') continue;

    decode_record(line, line_number, rec);
    if (rec.size() < 4) malformed(line_number, "fewer than four byte pairs");
    const std::uint8_t type = rec[3];

    if (type == RECORD_EXTENDED_LINEAR || type == RECORD_EXTENDED_SEGMENT) {
      if (rec.size() < 6) malformed(line_number, "extended address record too short");
      const std::uint64_t value = std::uint64_t{rec[4]} << 8 | rec[5];
      if (type == RECORD_EXTENDED_LINEAR) {
        upper = value << 16;
      } else {
        upper = value << 4;
        if ((upper & 0xFFFF) != 0)
          throw ConversionError("Unsupported extended segment address at line " +
                                std::to_string(line_number) + ": " + format_hex(static_cast<std::int64_t>(value)) +
                                " does not start a 64 KiB region");
      }
    } else if (type == RECORD_END_OF_FILE) {
      break;
    } else if (type == RECORD_DATA) {
      // Carries run into the upper bits: a record crossing a 64 KiB boundary
      // continues in the next 64 KiB instead of wrapping.
      const std::uint64_t address = upper | std::uint64_t{rec[1]} << 8 | rec[2];
      if (!pages.start_address) pages.start_address = static_cast<std::uint32_t>(address);
      const std::size_t length = rec.size() > 5 ? rec.size() - 5 : 0;  // all but the checksum
      pages.write(address, ByteView(rec).subspan(4, length));
    }
    // Other record types (start addresses among them) carry nothing to flash.
  }
  return pages;
}

Uf2Image convert_from_hex_to_uf2(std::string_view text, std::optional<std::uint32_t> familyid) {
  const PageImage pages = read_hex(text);
  Uf2Image result{{}, pages.start_address};
  result.uf2.reserve(static_cast<std::size_t>(uf2_size_of_pages(pages)));
  write_uf2_of_pages(pages, familyid, append_to(result.uf2));
  return result;
}

}  // namespace uf2kit
