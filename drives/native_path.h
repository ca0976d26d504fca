// Paths as the program holds them, UTF-8 text in a std::string, and as the
// file system takes them. On Windows names are UTF-16 and are converted
// exactly at the file API; elsewhere the bytes pass through untouched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace uf2kit {

// UTF-16 text as UTF-8. Windows file names may hold a surrogate without its
// pair; such a unit is kept as the three bytes that encode its value (the
// generalized UTF-8 known as WTF-8), so that utf16_of_utf8 gives it back and
// every name Windows accepts survives the round trip.
std::string utf8_of_utf16(std::u16string_view text);

// The inverse of utf8_of_utf16. A byte that starts no valid sequence becomes
// U+FFFD; text made by utf8_of_utf16 never has one.
std::u16string utf16_of_utf8(std::string_view text);

// The path the file system is given for the program's `path`.
std::filesystem::path native_path(const std::string& path);

// The program's text for a path the file system gave.
std::string path_text(const std::filesystem::path& path);

// The file `name` on the drive or directory `drive`, joined with the separator
// the drive path already uses: '\' on Windows for a path that uses it (inside
// a \\?\ path nothing else separates names), '/' otherwise; none when the
// drive path already ends in a separator. "E:" gives "E:/NEW.UF2",
// "E:/" too, "\\?\E:\" gives "\\?\E:\NEW.UF2".
std::string drive_file(const std::string& drive, std::string_view name);

// The drive or directory `path` names, without the separators it was typed
// with at its end ('/', on Windows also '\', but inside a \\?\ path only
// '\'), so that every line names it in one form and drive_file adds one
// separator. A root keeps one: "//" becomes "/", "E:" and two backslashes
// "E:\" (on Windows "E:" alone names the current directory of drive E).
std::string without_trailing_separators(const std::string& path);

#ifdef _WIN32
std::wstring wide_of_utf8(std::string_view text);
std::string utf8_of_wide(std::wstring_view text);
#endif

}  // namespace uf2kit
