#include "drives/native_path.h"

#include <cstdint>

namespace uf2kit {

namespace {

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

void append_utf16(std::u16string& out, char32_t code) {
  if (code < 0x10000) {
    out += static_cast<char16_t>(code);
  } else {
    out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
    out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
  }
}

// The code point of the sequence at `at`, and its length; length 0 for a
// byte that starts no valid sequence (overlong forms and values past U+10FFFF
// included). Surrogate values are accepted, as WTF-8 has them.
struct Decoded {
  char32_t code;
  std::size_t length;
};

Decoded decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t smallest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, code = lead & 0x1F, smallest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, code = lead & 0x0F, smallest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, code = lead & 0x07, smallest = 0x10000;
  } else {
    return {0, 0};
  }
  if (at + length > text.size()) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < smallest || code > 0x10FFFF) return {0, 0};
  return {code, length};
}

}  // namespace

std::string utf8_of_utf16(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char32_t unit = text[i];
    if (is_high_surrogate(unit) && i + 1 < text.size() && is_low_surrogate(text[i + 1])) {
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else {
      append_utf8(out, unit);  // a lone surrogate too: three bytes of its own
    }
  }
  return out;
}

std::u16string utf16_of_utf8(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Decoded decoded = decode_at(text, at);
    if (decoded.length == 0) {
      out += u'\uFFFD';
      ++at;
    } else {
      append_utf16(out, decoded.code);
      at += decoded.length;
    }
  }
  return out;
}

#ifdef _WIN32

std::wstring wide_of_utf8(std::string_view text) {
  const std::u16string utf16 = utf16_of_utf8(text);
  return std::wstring(utf16.begin(), utf16.end());
}

std::string utf8_of_wide(std::wstring_view text) {
  return utf8_of_utf16(std::u16string(text.begin(), text.end()));
}

std::filesystem::path native_path(const std::string& path) { return wide_of_utf8(path); }

std::string path_text(const std::filesystem::path& path) { return utf8_of_wide(path.native()); }

std::string drive_file(const std::string& drive, std::string_view name) {
  const bool verbatim = drive.starts_with("\\\\?\\");
  const std::size_t last = drive.find_last_of("/\\");
  const char separator =
      verbatim || (last != std::string::npos && drive[last] == '\\') ? '\\' : '/';
  // "E:/" and "\\?\E:\" already end in a separator: a second one would
  // print as "E://NEW.UF2", or inside a \\?\ path, which does not skip it,
  // name an empty directory. In a \\?\ path '/' is no separator.
  const bool ends_in_separator = drive.ends_with('\\') || (!verbatim && drive.ends_with('/'));
  if (ends_in_separator) return drive + std::string(name);
  return drive + separator + std::string(name);
}

std::string without_trailing_separators(const std::string& path) {
  // In a \\?\ path '/' is part of a name.
  const bool verbatim = path.starts_with("\\\\?\\");
  const std::size_t last = path.find_last_not_of(verbatim ? "\\" : "\\/");
  if (last == std::string::npos) return path.substr(0, 1);
  // "E:" and "\\?\E:" without their separator name other places than the
  // drive's root.
  const bool drive_root = path[last] == ':' && last + 1 < path.size();
  return path.substr(0, last + (drive_root ? 2 : 1));
}

#else

std::filesystem::path native_path(const std::string& path) { return path; }

std::string path_text(const std::filesystem::path& path) { return path.string(); }

std::string drive_file(const std::string& drive, std::string_view name) {
  // The root "/", or a path a caller gives with its slash, needs no second one.
  return drive + (drive.ends_with('/') ? "" : "/") + std::string(name);
}

std::string without_trailing_separators(const std::string& path) {
  const std::size_t last = path.find_last_not_of('/');
  if (last == std::string::npos) return path.substr(0, 1);
  return path.substr(0, last + 1);
}

#endif

}  // namespace uf2kit
