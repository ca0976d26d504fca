#include "drives/wmic_output.h"

#include <cstdint>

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
    return static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8;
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

bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Splits at runs of white space: a line that begins with white space gets an
// empty first word, and one that ends with it an empty last word.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t begin = 0;
  for (;;) {
    std::size_t end = begin;
    while (end < line.size() && !is_white_space(line[end])) ++end;
    words.push_back(line.substr(begin, end - begin));
    if (end == line.size()) return words;
    while (end < line.size() && is_white_space(line[end])) ++end;
    begin = end;
  }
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
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::vector<std::string_view> words = words_of(line);
    if (words.size() >= 3 && words[1] == "2" && words[2] == "FAT") disks.emplace_back(words[0]);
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
