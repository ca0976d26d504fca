#include "drives/wmic_output.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "formats/little_endian.h"
#include "formats/text_characters.h"

namespace uf2kit {

namespace {

void append_utf8(std::string& out, std::uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | code_point >> 6);
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | code_point >> 12);
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code_point >> 18);
    out += static_cast<char>(0x80 | (code_point >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (code_point >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

std::string utf8_from_utf16le(std::string_view bytes) {
  constexpr std::uint32_t REPLACEMENT = 0xFFFD;
  std::string out;
  out.reserve(bytes.size() / 2);
  const auto unit_at = [&bytes](std::size_t i) -> std::uint32_t {
    return get_le16(reinterpret_cast<const std::uint8_t*>(bytes.data()) + i);
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const std::uint32_t unit = unit_at(i);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
      const std::uint32_t low = unit_at(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    append_utf8(out, unit >= 0xD800 && unit < 0xE000 ? REPLACEMENT : unit);
  }
  if (i < bytes.size()) append_utf8(out, REPLACEMENT);  // an odd byte at the end
  return out;
}

// True when the first line of `bytes` has the pattern of UTF-16LE text in
// ASCII: each character a byte below 0x80, not NUL, followed by a NUL byte,
// up to the LF that ends the line or to the end, and one of them more than
// white space. 8-bit text cannot look so: its second byte is never NUL.
bool first_line_is_utf16le(std::string_view bytes) {
  bool printable = false;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const auto low = static_cast<unsigned char>(bytes[i]);
    if (low == 0 || low >= 0x80 || bytes[i + 1] != '\0') return false;
    if (low == '\n') return printable;
    printable = printable || low > ' ';
  }
  return printable && i == bytes.size();
}

// A line's characters. A byte that starts no UTF-8 character (text in an
// 8-bit code page) is one character of its own, kept as U+DC00 plus the byte,
// which no UTF-8 character decodes to, so that utf8_of gives it back.
std::u32string characters_of(std::string_view text) {
  std::u32string characters;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80                   ? 1
                               : lead >= 0xC2 && lead < 0xE0 ? 2
                               : lead >= 0xE0 && lead < 0xF0 ? 3
                               : lead >= 0xF0 && lead < 0xF5 ? 4
                                                             : 0;
    std::uint32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
    bool whole = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; whole && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      whole = (next & 0xC0) == 0x80;
      code_point = code_point << 6 | (next & 0x3F);
    }
    // A surrogate's value is no character: its bytes stay bytes.
    whole = whole && (code_point < 0xD800 || code_point > 0xDFFF);
    if (!whole) {
      characters += static_cast<char32_t>(0xDC00 + lead);
      ++i;
      continue;
    }
    characters += static_cast<char32_t>(code_point);
    i += length;
  }
  return characters;
}

std::string utf8_of(std::u32string_view characters) {
  std::string text;
  for (const char32_t c : characters) {
    if (c >= 0xDC80 && c <= 0xDCFF) {
      text += static_cast<char>(c - 0xDC00);
    } else {
      append_utf8(text, c);
    }
  }
  return text;
}

bool is_white_space(char32_t c) { return c < 0x80 && uf2kit::is_white_space(static_cast<char>(c)); }

std::u32string_view trimmed(std::u32string_view text) {
  while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
  return text;
}

bool same_letters_ignoring_case(std::u32string_view a, std::u32string_view b) {
  const auto lower = [](char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&lower](char32_t x, char32_t y) { return lower(x) == lower(y); });
}

// Where a column's values stand on each row: from the first character of its
// header name up to the first character of the next one (or the row's end).
struct Column {
  std::size_t begin = std::u32string_view::npos;
  std::size_t end = std::u32string_view::npos;
};

// The value of `column` on `row`, white space around it removed; empty when
// the row ends before it.
std::u32string_view value_in(std::u32string_view row, const Column& column) {
  if (column.begin >= row.size()) return {};
  return trimmed(row.substr(column.begin, column.end - column.begin));
}

// The columns of the three properties read, found by their names in the
// header row (in any letter case: wmic prints them as the class spells
// them, wine as "DeviceId").
struct Header {
  Column device_id;
  Column drive_type;
  Column file_system;
  bool complete() const {
    return device_id.begin != std::u32string_view::npos &&
           drive_type.begin != std::u32string_view::npos &&
           file_system.begin != std::u32string_view::npos;
  }
};

Header header_of(std::u32string_view row) {
  // Each name and where it begins.
  std::vector<std::pair<std::u32string_view, std::size_t>> names;
  for (std::size_t at = 0; at < row.size();) {
    if (is_white_space(row[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < row.size() && !is_white_space(row[end])) ++end;
    names.emplace_back(row.substr(at, end - at), at);
    at = end;
  }
  const auto column_named = [&names](std::u32string_view wanted) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (same_letters_ignoring_case(names[i].first, wanted))
        return Column{names[i].second,
                      i + 1 < names.size() ? names[i + 1].second : std::u32string_view::npos};
    return Column{};
  };
  return {column_named(U"DeviceID"), column_named(U"DriveType"), column_named(U"FileSystem")};
}

}  // namespace

std::string decode_wmic_output(std::string_view captured) {
  if (captured.starts_with("\xFF\xFE")) return utf8_from_utf16le(captured.substr(2));
  if (captured.starts_with("\xEF\xBB\xBF")) return std::string(captured.substr(3));
  if (first_line_is_utf16le(captured)) return utf8_from_utf16le(captured);
  return std::string(captured);
}

std::optional<std::vector<std::string>> removable_fat_disks(std::string_view text) {
  std::vector<std::string> disks;
  std::optional<Header> header;
  bool rows = false;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    const std::u32string characters = characters_of(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::u32string_view row = characters;
    if (trimmed(row).empty()) continue;  // also what lies between the CR and LF of a row's end
    if (!header) {
      header = header_of(row);
      if (!header->complete()) return std::nullopt;
      continue;
    }
    rows = true;
    const std::u32string_view device_id = value_in(row, header->device_id);
    if (!device_id.empty() && value_in(row, header->drive_type) == U"2" &&
        value_in(row, header->file_system) == U"FAT")
      disks.push_back(utf8_of(device_id));
  }
  if (!rows) return std::nullopt;
  return disks;
}

std::wstring quote_windows_argument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return argument;
  // Backslashes are literal except in front of a quote, where each must be
  // doubled; the quote itself gets one more.
  std::wstring quoted = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, L'\\');  // they now stand before the closing quote
  return quoted + L"\"";
}

std::wstring windows_command_line(const std::vector<std::wstring>& arguments) {
  std::wstring line;
  for (const std::wstring& argument : arguments) {
    if (!line.empty()) line += L' ';
    line += quote_windows_argument(argument);
  }
  return line;
}

}  // namespace uf2kit
