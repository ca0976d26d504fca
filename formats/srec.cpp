#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "formats/address_ranges.h"
#include "formats/cores.h"
#include "formats/line_reader.h"
#include "formats/record_stretches.h"
#include "formats/record_text.h"
#include "formats/record_windows.h"
#include "formats/text_characters.h"
#include <uf2kit/error.h>
#include <uf2kit/image_info.h>
#include <uf2kit/srec.h>

namespace uf2kit {

namespace {

bool is_alphanumeric(std::uint8_t c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
}

bool is_record_start(char c) { return c == 'S' || c == 's'; }

// True when `line`, after any spaces and tabs, starts as a record does: 'S'
// (or 's'), a type digit, then at least two letters or digits for a byte
// count. A digit that is a letter by mistake still has this shape; prose
// and binary data do not. What follows on the line is read_srec's to check.
bool has_record_shape(std::string_view line) {
  const std::size_t start = line.find_first_not_of(" \t");
  if (start == std::string_view::npos || line.size() < start + 4) return false;
  return is_record_start(line[start]) && line[start + 1] >= '0' && line[start + 1] <= '9' &&
         is_alphanumeric(static_cast<std::uint8_t>(line[start + 2])) &&
         is_alphanumeric(static_cast<std::uint8_t>(line[start + 3]));
}

// The bytes of the address field of each record type, or 0 for S4, which no
// tool writes.
constexpr std::size_t address_size(char type) {
  if (type == '0' || type == '1' || type == '5' || type == '9') return 2;
  if (type == '2' || type == '6' || type == '8') return 3;
  if (type == '3' || type == '7') return 4;
  return 0;
}

[[noreturn]] void malformed(std::size_t line_number, const std::string& why) {
  refuse_record("Malformed S-record", line_number, why);
}

// "unexpected 'G' at column 41"
std::string unexpected(char c, std::size_t column) {
  return "unexpected " + character_name(static_cast<std::uint8_t>(c)) + " at column " +
         std::to_string(column);
}

// One record, checked: its type digit, its address and its data bytes.
struct Record {
  char type;
  std::uint32_t address;
  ByteView data;
};

// Reads the record on `line` (blanks at its end removed) into `bytes`, and
// checks it as S-record tools do: every character a digit, an even number of
// them, a byte count that matches and a checksum that adds up.
Record decode_record(std::string_view line, std::size_t line_number,
                     std::vector<std::uint8_t>& bytes) {
  if (!is_record_start(line[0])) malformed(line_number, unexpected(line[0], 1));
  if (line.size() < 2) malformed(line_number, "no record type");
  const char type = line[1];
  if (type < '0' || type > '9') malformed(line_number, unexpected(type, 2));
  const std::size_t address_bytes = address_size(type);
  if (address_bytes == 0) malformed(line_number, "unknown record type S" + std::string(1, type));

  const std::string_view digits = line.substr(2);
  bytes.resize(digits.size() / 2);
  const auto [all_digits, sum] = decode_digit_pairs(digits, bytes.data());
  if (!all_digits || digits.size() % 2 != 0) {
    for (std::size_t i = 0; i < digits.size(); ++i)
      if (!is_hex_digit(digits[i])) malformed(line_number, unexpected(digits[i], i + 3));
    malformed(line_number, "odd number of hexadecimal digits");
  }

  if (bytes.empty()) malformed(line_number, "no byte count");
  const std::size_t count = bytes[0];
  if (count != bytes.size() - 1)
    malformed(line_number, "byte count " + format_hex(bytes[0]) + " but " +
                               format_hex(static_cast<unsigned>(bytes.size() - 1)) +
                               " bytes follow it");
  if (count < address_bytes + 1) malformed(line_number, "too short for its address and checksum");
  // The checksum is the ones' complement of the sum of the bytes before it.
  const unsigned expected = ~static_cast<unsigned>(sum - bytes.back()) & 0xFF;
  if (bytes.back() != expected)
    malformed(line_number,
              "checksum " + format_hex(bytes.back()) + ", should be " + format_hex(expected));

  std::uint32_t address = 0;
  for (std::size_t i = 1; i <= address_bytes; ++i) address = address << 8 | bytes[i];
  return {type, address, ByteView(bytes).subspan(1 + address_bytes, count - address_bytes - 1)};
}

// Reads the records of `text` in order up to the end record, passing each
// data record's address and bytes to `on_data` and the end record's start
// address to `on_start`; `lines_before` lines come before the text (a window
// of a larger one). Gives whether the end record ended the reading, and how
// many lines were read.
template <typename OnData, typename OnStart>
std::pair<bool, std::size_t> scan_srec(std::string_view text, OnData&& on_data, OnStart&& on_start,
                                       std::size_t lines_before = 0) {
  std::vector<std::uint8_t> bytes;
  LineReader lines(text);
  while (std::optional<std::string_view> read = lines.next()) {
    std::string_view line = *read;
    const std::size_t line_number = lines_before + lines.number();
    while (!line.empty() && is_line_blank(line.back())) line.remove_suffix(1);
    if (line.empty()) continue;
    // The termination record ends with its last digit: nothing after it is read.
    if (line.size() > 2 && is_record_start(line[0]) && line[1] >= '7' && line[1] <= '9') {
      std::size_t end = 2;
      while (end < line.size() && is_hex_digit(line[end])) ++end;
      line = line.substr(0, end);
    }

    const Record record = decode_record(line, line_number, bytes);
    if (record.type >= '1' && record.type <= '3') {
      on_data(record.address, record.data);
    } else if (record.type >= '7') {
      on_start(record.address);
      return {true, lines.number()};
    }
    // S0 (header) and S5/S6 (record counts) carry nothing to flash.
  }
  return {false, lines.number()};
}

// Records carry their whole address: a stretch needs nothing of the lines
// before it but their count.
using SrecReader = StretchedReader<std::monostate>;

// Reads `text`, whole lines of the record text, into the reader's image, on
// this thread. True when the termination record ended the reading.
bool read_window_in_one(std::string_view text, SrecReader& reader) {
  PageImage& image = reader.image;
  const auto [ended, lines] = scan_srec(
      text,
      [&image](std::uint32_t address, ByteView data) {
        if (!image.start_address) image.start_address = address;
        image.write(address, data);
      },
      [](std::uint32_t) {}, reader.lines);
  reader.lines += lines;
  return ended;
}

// Reads a stretch into `pages`, a PageImage or StretchPages, as
// read_window_in_one reads it: a fault throws, so a stretch that returns was
// read clean.
template <typename Pages>
bool decode_stretch(Stretch<std::monostate>& stretch, Pages& pages) {
  std::tie(stretch.ended, stretch.lines) = scan_srec(
      stretch.text,
      [&stretch, &pages](std::uint32_t address, ByteView data) {
        stretch.write(pages, address, data);
      },
      [](std::uint32_t) {});
  return true;
}

}  // namespace

bool is_srec(ByteView buf) {
  return has_record_shape(first_content_line(record_text(text_of(buf))));
}

PageImage read_srec_in_windows(const InputSource& input, const RecordReading& reading) {
  SrecReader reader;
  reader.image.reserve(static_cast<std::size_t>(input.size / TEXT_PER_PAGE));
  TextWindows windows(input, reading.window_size, reading.threads > 1);
  while (const std::optional<std::string_view> text = windows.next()) {
    const bool ended = read_window(
        *text, reading, reader,
        [](Stretch<std::monostate>& stretch, auto& pages) {
          return decode_stretch(stretch, pages);
        },
        [&reader](std::string_view rest) { return read_window_in_one(rest, reader); });
    if (ended) break;
  }
  return std::move(reader.image);
}

PageImage read_srec(std::string_view text) { return read_srec(InputSource(bytes_of(text))); }

DataImageInfo describe_srec(std::string_view text) {
  text = record_text(text);
  return describe_records(
      [text](auto&& on_data, auto&& on_start) { scan_srec(text, on_data, on_start); });
}

PageImage read_srec(const InputSource& input) {
  return read_srec_in_windows(input, {RECORD_WINDOW_SIZE, usable_cores(8), STRETCHED_TEXT});
}

}  // namespace uf2kit
