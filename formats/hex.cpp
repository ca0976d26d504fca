#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "formats/address_ranges.h"
#include "formats/cores.h"
#include "formats/hex_stretches.h"
#include "formats/line_reader.h"
#include "formats/piece_buffer.h"
#include "formats/record_stretches.h"
#include "formats/record_text.h"
#include "formats/record_windows.h"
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
// processor has 16-byte vectors the same test runs on 16 bytes at a time: a
// whole HEX -> UF2 run (4 MiB image, 11.8 MiB of text) takes 168 million
// instructions with it and 283 million with the byte-wise loop alone, 41 %
// fewer (counted by callgrind).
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

// The number of hexadecimal digits from `at` on.
std::size_t digits_from(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && is_hex_digit(text[end])) ++end;
  return end - at;
}

// True when `line` begins with an end-of-file record:
// ':', at least the ten digits of its byte count, address, type 01 and
// checksum. Its digits end at the first character that is not a digit; what
// follows on the line and after it is not read.
bool is_end_of_file_line(std::string_view line) {
  return line.size() >= 11 && line[0] == ':' && line[7] == '0' && line[8] == '1' &&
         digits_from(line, 1) >= 10;
}

// True when a line that begins before `fault` begins with an end-of-file
// record whose digits all stand before it: what comes after that record is
// never read, so a fault there does not count. Only lines up to the one
// holding the fault need a look, and the last of them first.
bool end_of_file_record_before(ByteView buf, std::size_t fault) {
  return has_end_of_file_record(text_of(buf).substr(0, fault));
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
  refuse_record("Malformed HEX record", line_number, why);
}

// The digits after a record's ':' on its line. Spaces and tabs at the end,
// with any CR among them, are passed over; without them only one final CR
// ends the record, so that a line holding a stray CR is still refused. The
// end-of-file record ends with its last digit: nothing after it is read.
std::string_view record_digits(std::string_view line) {
  if (is_end_of_file_line(line)) return line.substr(1, digits_from(line, 1));
  std::size_t end = line.size();
  bool blanks = false;
  while (end > 1 && (line[end - 1] == ' ' || line[end - 1] == '\t' || line[end - 1] == '\r')) {
    blanks = blanks || line[end - 1] != '\r';
    --end;
  }
  if (blanks) return line.substr(1, end - 1);
  if (line.size() > 1 && line.back() == '\r') return line.substr(1, line.size() - 2);
  return line.substr(1);
}

std::string unexpected(char c) {
  if (c == ':' || c == '\r') return "':' or CR inside the record";
  return "unexpected " + character_name(static_cast<std::uint8_t>(c)) + " inside the record";
}

// Names what is wrong with digits that hold a pair that is not two digits, or
// end in a lone digit.
[[noreturn]] void refuse_pairs(std::string_view digits, std::size_t line_number) {
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    for (const char c : {digits[i], digits[i + 1]})
      if (!is_hex_digit(c)) malformed(line_number, unexpected(c));
  // Only a lone last character is left.
  const char last = digits.back();
  malformed(line_number,
            is_hex_digit(last) ? "odd number of hexadecimal digits" : unexpected(last));
}

// A byte as the record holds it: two digits, as in 0x0e.
std::string hex_byte(std::uint8_t value) { return format_hex(value, 2); }

// Reads the byte pairs of one record into `rec` and checks it as HEX tools
// do: every character a digit, an even number of them, at least the byte
// count, address and type, a byte count that matches the data bytes and a
// checksum (the two's complement of the sum of the other bytes) that adds up.
void decode_record(std::string_view digits, std::size_t line_number,
                   std::vector<std::uint8_t>& rec) {
  const std::size_t pairs = digits.size() / 2;
  rec.resize(pairs);
  const auto [all_digits, sum] = decode_digit_pairs(digits, rec.data());
  if (!all_digits || digits.size() % 2 != 0) refuse_pairs(digits, line_number);
  if (pairs < 4) malformed(line_number, "fewer than four byte pairs");
  if (pairs == 4) malformed(line_number, "no checksum after the record type");
  const std::size_t data_bytes = pairs - 5;
  if (rec[0] != data_bytes)
    malformed(line_number, "byte count " + hex_byte(rec[0]) + " but " + std::to_string(data_bytes) +
                               (data_bytes == 1 ? " data byte follows" : " data bytes follow"));
  if (sum != 0) {
    const auto expected = static_cast<std::uint8_t>(rec.back() - sum);
    malformed(line_number,
              "checksum " + hex_byte(rec.back()) + ", should be " + hex_byte(expected));
  }
}

// Refuses the stray byte at `fault` of `text`, a window of whole lines
// that `lines_before` lines come before, naming its line and column.
[[noreturn]] void refuse_stray(std::string_view text, std::size_t fault, std::size_t lines_before) {
  const TextPosition at = position_of(bytes_of(text), fault);
  malformed(lines_before + at.line, "unexpected " +
                                        character_name(static_cast<std::uint8_t>(text[fault])) +
                                        " at column " + std::to_string(at.column));
}

// Refuses the first byte before the end-of-file record that breaks the HEX
// character rules (see first_hex_fault), naming its line and column.
void refuse_stray_characters(std::string_view text) {
  const ByteView bytes = bytes_of(text);
  const std::size_t fault = first_hex_fault(bytes);
  if (fault == NONE || end_of_file_record_before(bytes, fault)) return;
  refuse_stray(text, fault, 0);
}

// True when `line`, after any spaces and tabs, starts as an Intel HEX record
// does: ':' and the two digits of a byte count.
bool has_record_shape(std::string_view line) {
  const std::size_t start = line.find_first_not_of(" \t");
  return start != std::string_view::npos && line.size() >= start + 3 && line[start] == ':' &&
         is_hex_digit(line[start + 1]) && is_hex_digit(line[start + 2]);
}

// The start address a type 03 or 05 record gives, if it is long enough to give one.
std::optional<std::uint32_t> start_of(const std::vector<std::uint8_t>& rec) {
  if (rec[0] < 4) return std::nullopt;
  const std::uint32_t high = std::uint32_t{rec[4]} << 8 | rec[5];
  const std::uint32_t low = std::uint32_t{rec[6]} << 8 | rec[7];
  if (rec[3] == RECORD_START_SEGMENT) return high * 16 + low;  // CS:IP as a linear address
  return high << 16 | low;
}

// Where the reading of a text's records stopped.
struct ScanEnd {
  bool ended = false;       // at the end-of-file record
  std::size_t lines = 0;    // the lines read
  std::uint64_t upper = 0;  // the address the last extended address record gave
};

// Reads the records of `text` in order up to the end-of-file record, passing
// each data record's address and bytes to `on_data` and each start address
// to `on_start`. `upper` is the address an extended address record gave
// before the text, and `lines_before` the lines before it (a window or
// stretch of a larger text).
template <typename OnData, typename OnStart>
ScanEnd scan_hex(std::string_view text, OnData&& on_data, OnStart&& on_start,
                 std::uint64_t upper = 0, std::size_t lines_before = 0) {
  std::vector<std::uint8_t> rec;
  LineReader lines(text);
  while (const std::optional<std::string_view> read = lines.next()) {
    const std::string_view line = *read;
    const std::size_t line_number = lines_before + lines.number();
    if (line.empty() || line[0] != ':') {
      // Only blank lines stand between records: a line of digits without
      // its ':' is no comment to pass over.
      if (line.find_first_not_of(" \t\r") != std::string_view::npos)
        malformed(line_number, "unexpected " + character_name(static_cast<std::uint8_t>(line[0])) +
                                   " at column 1");
      continue;
    }

    decode_record(record_digits(line), line_number, rec);
    const std::uint8_t type = rec[3];

    if (type == RECORD_EXTENDED_LINEAR || type == RECORD_EXTENDED_SEGMENT) {
      if (rec[0] < 2) malformed(line_number, "extended address record too short");
      const std::uint64_t value = std::uint64_t{rec[4]} << 8 | rec[5];
      if (type == RECORD_EXTENDED_LINEAR) {
        upper = value << 16;
      } else {
        upper = value << 4;
        if ((upper & 0xFFFF) != 0)
          refuse_record(
              "Unsupported extended segment address", line_number,
              format_hex(static_cast<std::int64_t>(value)) + " does not start a 64 KiB region",
              KindInReason::yes);
      }
    } else if (type == RECORD_END_OF_FILE) {
      return {true, lines.number(), upper};
    } else if (type == RECORD_DATA) {
      // Carries run into the upper bits: a record crossing a 64 KiB boundary
      // continues in the next 64 KiB instead of wrapping.
      const std::uint64_t address = upper | std::uint64_t{rec[1]} << 8 | rec[2];
      on_data(address, ByteView(rec).subspan(4, rec[0]));
    } else if (type == RECORD_START_SEGMENT || type == RECORD_START_LINEAR) {
      if (const auto start = start_of(rec)) on_start(*start);
    }
    // Other record types carry nothing to flash.
  }
  return {false, lines.number(), upper};
}

// The address the last extended address record before `position` (a line's
// start) gives, if one does: where a stretch starting there begins. Read
// from the line alone, as decode_record reads a well-formed record; a
// malformed one is refused when its own stretch is decoded.
std::optional<std::uint64_t> upper_before(std::string_view text, std::size_t position) {
  std::size_t end = position;
  while (end > 0) {
    const std::size_t newline = end == 1 ? std::string_view::npos : text.rfind('\n', end - 2);
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    const std::string_view line = text.substr(start, end - 1 - start);
    end = start;
    if (line.size() < 13 || line[0] != ':' || line[7] != '0') continue;
    std::uint64_t value = 0;
    for (std::size_t i = 9; i < 13; ++i)
      value = value << 4 | hex_digit_value(static_cast<std::uint8_t>(line[i]));
    if (line[8] == '4') return value << 16;
    if (line[8] == '2') return value << 4;
  }
  return std::nullopt;
}

// The records' text: without a UTF-8 mark before it or NUL padding after it,
// and with every character before its end-of-file record checked, so that a
// stray byte is named by its line and column wherever it stands.
std::string_view checked_record_text(std::string_view text) {
  text = record_text(text);
  refuse_stray_characters(text);
  return text;
}

// What reading a text carries from one window to the next; its carry is the
// address the last extended address record gave.
struct HexReader : StretchedReader<std::uint64_t> {
  std::exception_ptr held;  // a record fault, until no stray byte comes before the end record
};

// Reads `text`, whole lines of the record text whose last one ends the text
// when `last`, into the reader's image, on this thread. True when the
// end-of-file record ended the reading.
//
// A stray byte anywhere before the end-of-file record is named before any
// fault of a record: the characters of a window are checked before its
// records are read, and a record fault is held while the windows after it
// are checked, up to the first line that is an end-of-file record (nothing
// after it is read) or the text's end.
bool read_window_in_one(std::string_view text, bool last, HexReader& reader) {
  const std::size_t stray = first_hex_fault(bytes_of(text));
  const std::string_view checked = stray == NONE ? text : text.substr(0, stray);
  if (!reader.held) {
    std::optional<ScanEnd> end;
    try {
      end = scan_hex(
          checked,
          [&image = reader.image](std::uint64_t address, ByteView data) {
            if (!image.start_address) image.start_address = static_cast<std::uint32_t>(address);
            image.write(address, data);
          },
          [](std::uint32_t) {}, reader.carry, reader.lines);
    } catch (...) {
      reader.held = std::current_exception();
    }
    if (end) {
      if (end->ended) return true;
      if (stray != NONE) refuse_stray(text, stray, reader.lines);
      reader.carry = end->upper;
      reader.lines += end->lines;
      return false;
    }
  }
  // Lines that are end-of-file records stop the reading. Before the record
  // fault, there are none: that record would have ended it.
  if (stray != NONE && !has_end_of_file_record(checked)) refuse_stray(text, stray, reader.lines);
  if (stray != NONE || last || has_end_of_file_record(text)) std::rethrow_exception(reader.held);
  reader.lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  return false;
}

// Reads a stretch into `pages`, a PageImage or StretchPages, as
// read_window_in_one reads it, from the upper address the last extended
// address record before it gives; true when it was read clean.
template <typename Pages>
bool decode_stretch(std::string_view window, Stretch<std::uint64_t>& stretch, Pages& pages) {
  if (const auto upper = upper_before(window, stretch.start)) stretch.before = *upper;
  const std::size_t stray = first_hex_fault(bytes_of(stretch.text));
  const ScanEnd end = scan_hex(
      stray == NONE ? stretch.text : stretch.text.substr(0, stray),
      [&stretch, &pages](std::uint64_t address, ByteView data) {
        stretch.write(pages, address, data);
      },
      [](std::uint32_t) {}, stretch.before);
  stretch.ended = end.ended;
  stretch.lines = end.lines;
  stretch.after = end.upper;
  return stray == NONE || end.ended;
}

}  // namespace

PageImage read_hex_in_windows(const InputSource& input, const RecordReading& reading) {
  HexReader reader;
  reader.image.reserve(static_cast<std::size_t>(input.size / TEXT_PER_PAGE));
  TextWindows windows(input, reading.window_size, reading.threads > 1);
  while (const std::optional<std::string_view> text = windows.next()) {
    const auto in_one = [&reader, last = windows.at_end()](std::string_view rest) {
      return read_window_in_one(rest, last, reader);
    };
    const bool ended = reader.held
                           ? in_one(*text)
                           : read_window(
                                 *text, reading, reader,
                                 [window = *text](Stretch<std::uint64_t>& stretch, auto& pages) {
                                   return decode_stretch(window, stretch, pages);
                                 },
                                 in_one);
    if (ended) break;
  }
  if (reader.held) std::rethrow_exception(reader.held);
  return std::move(reader.image);
}

void refuse_broken_hex_in_windows(const InputSource& input, std::size_t window_size) {
  // Most inputs are no text starting with ':': their first byte says so, and
  // nothing more of them is read.
  const Bytes head = head_of(input, 4);
  const std::size_t first =
      head.size() >= 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF ? 3 : 0;
  if (first < head.size() && head[first] != ':' && !is_line_blank(static_cast<char>(head[first])) &&
      head[first] != '\n')
    return;
  TextWindows windows(input, window_size);
  bool first_line_seen = false;
  bool checked = false;  // up to the first stray byte or end-of-file record
  std::optional<std::pair<std::string, TextPosition>> stray;
  std::size_t lines = 0;
  while (const std::optional<std::string_view> text = windows.next()) {
    if (!first_line_seen) {
      const std::string_view line = first_content_line(*text);
      if (!line.empty()) {
        first_line_seen = true;
        if (line[line.find_first_not_of(" \t")] != ':') return;
      }
    }
    // A non-text byte anywhere makes the input no text.
    if (!is_text(bytes_of(*text))) return;
    if (checked) continue;
    const std::size_t fault = first_hex_fault(bytes_of(*text));
    if (fault != NONE) {
      checked = true;
      if (!end_of_file_record_before(bytes_of(*text), fault)) {
        TextPosition at = position_of(bytes_of(*text), fault);
        at.line += lines;
        stray.emplace(character_name(static_cast<std::uint8_t>((*text)[fault])), at);
      }
    } else if (has_end_of_file_record(*text)) {
      checked = true;
    } else {
      lines += static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n'));
    }
  }
  if (stray)
    malformed(stray->second.line,
              "unexpected " + stray->first + " at column " + std::to_string(stray->second.column));
}

PageImage read_hex_in_stretches(std::string_view text, std::size_t count) {
  return read_hex_in_windows(InputSource(bytes_of(text)),
                             {std::max<std::size_t>(text.size(), 1), count, 0});
}

bool is_hex(ByteView buf) {
  return has_record_shape(first_content_line(record_text(text_of(buf))));
}

bool has_end_of_file_record(std::string_view text) {
  // Writers put it last, so the search starts from the end.
  std::size_t end = text.size();
  while (true) {
    const std::size_t newline = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    if (is_end_of_file_line(text.substr(start, end - start))) return true;
    if (start == 0) return false;
    end = start - 1;
  }
}

void refuse_broken_hex(ByteView input) { refuse_broken_hex(InputSource(input)); }

PageImage read_hex(std::string_view text) { return read_hex(InputSource(bytes_of(text))); }

DataImageInfo describe_hex(std::string_view text) {
  text = checked_record_text(text);
  return describe_records(
      [text](auto&& on_data, auto&& on_start) { scan_hex(text, on_data, on_start); });
}

PageImage read_hex(const InputSource& input) {
  return read_hex_in_windows(input, {RECORD_WINDOW_SIZE, usable_cores(8), STRETCHED_TEXT});
}

void refuse_broken_hex(const InputSource& input) {
  refuse_broken_hex_in_windows(input, RECORD_WINDOW_SIZE);
}

}  // namespace uf2kit
