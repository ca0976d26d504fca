#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "formats/address_ranges.h"
#include "formats/piece_buffer.h"
#include "formats/text_characters.h"
#include <uf2kit/error.h>
#include <uf2kit/hex.h>
#include <uf2kit/image_info.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace uf2kit {

namespace {

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

inline bool is_hex_character(std::uint8_t c) {
  return is_hex_digit(c) || c == ':' || c == '\r' || c == '\n';
}

// The position of the first byte of `bytes` that fails is_hex_character, or
// its size. The whole input of every run passes through here, so where the
// processor has 16-byte vectors the same test runs on 16 bytes at a time.
std::size_t first_stray_byte(ByteView bytes) {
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
    const std::size_t slice_start = i;
    const std::size_t end = std::min(bytes.size() - 15, i + SLICE);
    __m128i all_allowed = _mm_set1_epi8(-1);
    for (; i < end; i += 16) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
      // x <= limit as unsigned bytes exactly when min(x, limit) == x.
      const __m128i digit = _mm_sub_epi8(c, zero_digit);
      const __m128i letter = _mm_sub_epi8(_mm_or_si128(c, case_bit), letter_a);
      const __m128i allowed =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(digit, nine), digit),
                                    _mm_cmpeq_epi8(_mm_min_epu8(letter, five), letter)),
                       _mm_or_si128(_mm_cmpeq_epi8(c, colon),
                                    _mm_or_si128(_mm_cmpeq_epi8(c, cr), _mm_cmpeq_epi8(c, lf))));
      all_allowed = _mm_and_si128(all_allowed, allowed);
    }
    if (_mm_movemask_epi8(all_allowed) != 0xFFFF) {
      i = slice_start;  // the byte-wise loop below finds it within this slice
      break;
    }
  }
#endif
  for (; i < bytes.size(); ++i)
    if (!is_hex_character(bytes[i])) return i;
  return bytes.size();
}

// The position of the first byte that breaks the HEX character rules of
// is_hex, leniency included, or NONE. A space or tab may only end a line: when
// anything but more of them, CR or LF follows, the first of them is the fault.
std::size_t first_hex_fault(ByteView buf) {
  const std::size_t stray = first_stray_byte(buf);
  if (stray == buf.size()) return NONE;
  // Lines before the first stray byte hold only strict HEX characters.
  std::size_t i = stray;
  while (i > 0 && buf[i - 1] != '\n') --i;
  std::size_t blank = NONE;  // the first space or tab of those ending the line so far
  for (; i < buf.size(); ++i) {
    const std::uint8_t c = buf[i];
    if (c == '\n') {
      blank = NONE;
    } else if (c == ' ' || c == '\t') {
      if (blank == NONE) blank = i;
    } else if (c == '\r' || (c == CTRL_Z && i + 1 == buf.size())) {
      continue;
    } else if (blank != NONE) {
      return blank;
    } else if (!is_hex_character(c)) {
      return i;
    }
  }
  return NONE;
}

// True when every byte is printable ASCII, a tab, CR or LF, or a Ctrl-Z as the last byte.
bool is_text(ByteView buf) {
  for (std::size_t i = 0; i < buf.size(); ++i) {
    const std::uint8_t c = buf[i];
    const bool printable = c >= 0x20 && c <= 0x7E;
    if (!printable && c != '\t' && c != '\r' && c != '\n' && !(c == CTRL_Z && i + 1 == buf.size()))
      return false;
  }
  return true;
}

constexpr std::uint8_t RECORD_DATA = 0;
constexpr std::uint8_t RECORD_END_OF_FILE = 1;
constexpr std::uint8_t RECORD_EXTENDED_SEGMENT = 2;
constexpr std::uint8_t RECORD_START_SEGMENT = 3;
constexpr std::uint8_t RECORD_EXTENDED_LINEAR = 4;
constexpr std::uint8_t RECORD_START_LINEAR = 5;

[[noreturn]] void malformed(std::size_t line_number, const std::string& why) {
  throw ConversionError("Malformed HEX record at line " + std::to_string(line_number) + ": " + why);
}

// What stands after a record's ':' on its line: the digits, and whether
// anything followed them before the line feed (a CR, or spaces and tabs).
struct RecordText {
  std::string_view digits;
  bool ended;
};

// Splits a line that starts with ':'. Spaces and tabs at the end, with any CR
// among them, are passed over; without them only one final CR ends the record,
// so that a line holding a stray CR is still refused.
RecordText record_text(std::string_view line) {
  std::size_t end = line.size();
  bool blanks = false;
  while (end > 1 && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r')) {
    blanks = blanks || line[end - 1] != '\r';
    --end;
  }
  if (blanks) return {line.substr(1, end - 1), true};
  if (line.size() > 1 && line.back() == '\r') return {line.substr(1, line.size() - 2), true};
  return {line.substr(1), false};
}

bool is_digit(char c) { return is_hex_digit(static_cast<std::uint8_t>(c)); }

std::string unexpected(char c) {
  if (c == ':' || c == '\r') return "':' or CR inside the record";
  return "unexpected " + character_name(static_cast<std::uint8_t>(c)) + " inside the record";
}

// Names what is wrong with digits that hold a pair that is not two digits, or
// end in a lone digit before the line's end.
[[noreturn]] void refuse_pairs(RecordText record, std::size_t line_number) {
  const std::string_view digits = record.digits;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    for (const char c : {digits[i], digits[i + 1]})
      if (!is_digit(c)) malformed(line_number, unexpected(c));
  // Only a lone last character paired with the line's end is left.
  const char last = digits.back();
  malformed(line_number, is_digit(last) ? "odd number of hexadecimal digits" : unexpected(last));
}

// Reads the byte pairs of one record into `rec`. A lone last digit is left out
// when nothing follows it on the line, and refused when a CR or blanks do.
void decode_record(RecordText record, std::size_t line_number, std::vector<std::uint8_t>& rec) {
  const std::string_view digits = record.digits;
  const std::size_t pairs = digits.size() / 2;
  // Arithmetic alone, without a branch or a table per pair, so that the
  // compiler turns the loop into vector code; a record that holds a bad pair
  // is gone through again by refuse_pairs to name the fault.
  rec.resize(pairs);
  std::uint8_t* out = rec.data();
  const auto* in = reinterpret_cast<const std::uint8_t*>(digits.data());
  std::uint8_t all_digits = 1;  // a byte, not a bool: that keeps the loop in vector code
  for (std::size_t i = 0; i < pairs; ++i) {
    const std::uint8_t high = in[2 * i];
    const std::uint8_t low = in[2 * i + 1];
    const bool high_is_digit = is_hex_digit(high);
    const bool low_is_digit = is_hex_digit(low);
    all_digits &= static_cast<std::uint8_t>(high_is_digit & low_is_digit);
    out[i] = static_cast<std::uint8_t>(hex_digit_value(high) << 4 | hex_digit_value(low));
  }
  if (all_digits == 0 || (record.ended && digits.size() % 2 != 0))
    refuse_pairs(record, line_number);
}

// The start address a type 03 or 05 record gives, if it is long enough to give one.
std::optional<std::uint32_t> start_of(const std::vector<std::uint8_t>& rec) {
  if (rec.size() < 9) return std::nullopt;
  const std::uint32_t high = std::uint32_t{rec[4]} << 8 | rec[5];
  const std::uint32_t low = std::uint32_t{rec[6]} << 8 | rec[7];
  if (rec[3] == RECORD_START_SEGMENT) return high * 16 + low;  // CS:IP as a linear address
  return high << 16 | low;
}

// Reads the records of `text` in order up to the end-of-file record, passing
// each data record's address and bytes to `on_data` and each start address
// to `on_start`.
template <typename OnData, typename OnStart>
void scan_hex(std::string_view text, OnData&& on_data, OnStart&& on_start) {
  std::uint64_t upper = 0;
  std::vector<std::uint8_t> rec;
  if (!text.empty() && text.back() == CTRL_Z) text.remove_suffix(1);

  std::size_t line_number = 0;
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view line = text.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    ++line_number;
    if (line.empty() || line[0] != ':') continue;

    decode_record(record_text(line), line_number, rec);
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
          throw ConversionError(
              "Unsupported extended segment address at line " + std::to_string(line_number) + ": " +
              format_hex(static_cast<std::int64_t>(value)) + " does not start a 64 KiB region");
      }
    } else if (type == RECORD_END_OF_FILE) {
      break;
    } else if (type == RECORD_DATA) {
      // Carries run into the upper bits: a record crossing a 64 KiB boundary
      // continues in the next 64 KiB instead of wrapping.
      const std::uint64_t address = upper | std::uint64_t{rec[1]} << 8 | rec[2];
      const std::size_t length = rec.size() > 5 ? rec.size() - 5 : 0;  // all but the checksum
      on_data(address, ByteView(rec).subspan(4, length));
    } else if (type == RECORD_START_SEGMENT || type == RECORD_START_LINEAR) {
      if (const auto start = start_of(rec)) on_start(*start);
    }
    // Other record types carry nothing to flash.
  }
}

}  // namespace

bool is_hex(ByteView buf) {
  if (buf.empty() || buf[0] != ':') return false;
  return first_hex_fault(buf) == NONE;
}

void refuse_broken_hex(ByteView input) {
  if (input.empty() || input[0] != ':' || !is_text(input)) return;
  const std::size_t fault = first_hex_fault(input);
  if (fault == NONE) return;
  const TextPosition at = position_of(input, fault);
  malformed(at.line, "unexpected " + character_name(input[fault]) + " at column " +
                         std::to_string(at.column));
}

PageImage read_hex(std::string_view text) {
  // Densely filled records of 16 bytes take about 700 characters a page.
  return pages_from_records(
      [text](auto&& on_data, auto&& on_start) { scan_hex(text, on_data, on_start); },
      text.size() / 600);
}

DataImageInfo describe_hex(std::string_view text) {
  return describe_records(
      [text](auto&& on_data, auto&& on_start) { scan_hex(text, on_data, on_start); });
}

Bytes convert_from_hex_to_uf2(std::string_view text, ConversionSettings& settings) {
  const Conversion conversion =
      plan_conversion(bytes_of(text), Format::hex, settings, [](std::string_view) {});
  Bytes uf2;
  uf2.reserve(static_cast<std::size_t>(conversion.size));
  conversion.write(append_to(uf2));
  settings.appstartaddr = conversion.start_address;
  return uf2;
}

}  // namespace uf2kit
