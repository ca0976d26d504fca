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

bool same_letters_ignoring_case(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [&lower](char x, char y) { return lower(x) == lower(y); });
}

// Where a column's values stand on each line: from the first byte of its
// header name up to the first byte of the next one (or the line's end).
struct Column {
  std::size_t begin = std::string_view::npos;
  std::size_t end = std::string_view::npos;
};

// The value of `column` on `line`, white space around it removed; empty when
// the line ends before it.
std::string_view value_in(std::string_view line, const Column& column) {
  if (column.begin >= line.size()) return {};
  return trimmed(line.substr(column.begin, column.end - column.begin));
}

// The columns of the three properties read, found by their names in the
// header line (in any letter case: wmic prints them as the class spells
// them, wine as "DeviceId").
struct Header {
  Column device_id;
  Column drive_type;
  Column file_system;
  bool complete() const {
    return device_id.begin != std::string_view::npos &&
           drive_type.begin != std::string_view::npos &&
           file_system.begin != std::string_view::npos;
  }
};

Header header_of(std::string_view line) {
  // Each name and where it begins.
  std::vector<std::pair<std::string_view, std::size_t>> names;
  for (std::size_t at = 0; at < line.size();) {
    if (is_white_space(line[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < line.size() && !is_white_space(line[end])) ++end;
    names.emplace_back(line.substr(at, end - at), at);
    at = end;
  }
  const auto column_named = [&names](std::string_view wanted) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (same_letters_ignoring_case(names[i].first, wanted))
        return Column{names[i].second,
                      i + 1 < names.size() ? names[i + 1].second : std::string_view::npos};
    return Column{};
  };
  return {column_named("DeviceID"), column_named("DriveType"), column_named("FileSystem")};
}

}  // namespace

std::string decode_wmic_output(std::string_view captured) {
  if (captured.starts_with("\xFF\xFE")) return utf8_from_utf16le(captured.substr(2));
  if (captured.starts_with("\xEF\xBB\xBF")) return std::string(captured.substr(3));
  // Text never holds NUL bytes, while UTF-16 holds one in every ASCII character.
  if (captured.find('\0') != std::string_view::npos) return utf8_from_utf16le(captured);
  return std::string(captured);
}

std::vector<std::string> removable_fat_disks(std::string_view text) {
  std::vector<std::string> disks;
  std::optional<Header> header;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (trimmed(line).empty()) continue;
    if (!header) {
      header = header_of(line);
      if (!header->complete()) return {};  // no output of this query
      continue;
    }
    const std::string_view device_id = value_in(line, header->device_id);
    if (!device_id.empty() && value_in(line, header->drive_type) == "2" &&
        value_in(line, header->file_system) == "FAT")
      disks.emplace_back(device_id);
  }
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
