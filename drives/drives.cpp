/*
 * Finds the drives that hold the information file, reads their board identifier and flash details,
 * and checks the file a flash would write to. Paths run from mount roots through directory
 * listings to a filter on the information file, and a drive that an earlier root already led to is
 * dropped. drive_files settles whether a path is a block device or a mounted directory and returns
 * functions bound to that choice, through which the queries on a drive go. Text read from a drive
 * is parsed here and passes through printable before list_drives prints it.
 */
#include "drives/drives.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <system_error>

#include "drives/block_volume.h"
#include "drives/file_start.h"
#include "drives/native_path.h"
#include "formats/little_endian.h"
#include <uf2kit/uf2.h>

namespace uf2kit {

namespace fs = std::filesystem;

namespace {

// The directory entry a user name stands for: the name itself, or without
// the slashes it ends in (as in dev/, a directory's name typed with its
// slash). None when it stays no single entry of the directory it is
// appended to: absent, empty, ".", "..", or with a slash inside.
std::optional<std::string> single_component(const char* name) {
  // Comes first because building a string_view from a null pointer is undefined.
  if (name == nullptr) return std::nullopt;
  std::string_view text(name);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty() || text == "." || text == ".." || text.find('/') != std::string_view::npos)
    return std::nullopt;
  return std::string(text);
}

bool is_directory(const std::string& path) {
  std::error_code error;
  // With an error code this does not throw: a path that cannot be examined counts as no directory.
  return fs::is_directory(path, error);
}

void add_once(std::vector<std::string>& paths, const std::string& path) {
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(path);
}

void add_if_directory(std::vector<std::string>& paths, const std::string& path) {
  if (is_directory(path)) add_once(paths, path);
}

bool same_directory(const std::string& a, const std::string& b) {
  std::error_code error;
  // A failed comparison counts as "not the same", which is why not_reachable_from keeps a path it
  // cannot examine.
  return fs::equivalent(a, b, error) && !error;
}

// The length of the character that starts at `at`: its first byte and the
// UTF-8 continuation bytes after it.
std::size_t character_length(std::string_view text, std::size_t at) {
  // Counts at least one byte, even for a stray continuation byte, so the loop in board_id_matches
  // moves on with each step.
  std::size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return end - at;
}

const char* kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::directory: return "a directory";
    case fs::file_type::symlink: return "a symbolic link";
    case fs::file_type::fifo: return "a FIFO";
    case fs::file_type::block: return "a block device";
    case fs::file_type::character: return "a character device";
    case fs::file_type::socket: return "a socket";
    default: return "no regular file";
  }
}

}  // namespace

std::string user_mount_root(const std::string& media, const char* user) {
  const std::optional<std::string> name = single_component(user);
  if (!name) return media;
  const std::string own = media + "/" + *name;
  return is_directory(own) ? own : media;
}

std::vector<std::string> linux_mount_roots(const std::string& top, const char* user,
                                           const char* sudo_user) {
  // This root goes in without a check of its own and may not exist; drives_under then gives
  // nothing for it.
  std::vector<std::string> roots{user_mount_root(top + "/media", user)};
  const std::optional<std::string> name = single_component(user);
  if (name) add_if_directory(roots, top + "/run/media/" + *name);
  // Run through sudo, the volumes are still mounted for the user who ran it.
  const bool as_root = !name || *name == "root";
  // When both names are "root", these are the paths already tried above, and add_once keeps them
  // from appearing twice.
  if (const std::optional<std::string> invoking = single_component(sudo_user);
      as_root && invoking) {
    add_if_directory(roots, top + "/media/" + *invoking);
    add_if_directory(roots, top + "/run/media/" + *invoking);
  }
  return roots;
}

bool has_info_file(const std::string& drive) { return drive_files(drive).present(); }

std::vector<std::string> with_info_file(const std::vector<std::string>& candidates) {
  std::vector<std::string> drives;
  for (const std::string& candidate : candidates)
    if (has_info_file(candidate)) drives.push_back(candidate);
  return drives;
}

std::vector<std::string> drives_under(const std::string& root) {
  const std::string prefix = !root.empty() && root.back() == '/' ? root : root + "/";
  std::vector<std::string> candidates;
  // Makes the iterator report failures here instead of throwing. If a later step of the listing
  // fails, the entries gathered so far are still examined.
  std::error_code error;
  // Listing order as the directory gives it: no sorting.
  for (fs::directory_iterator entry(root, error); !error && entry != fs::directory_iterator();
       entry.increment(error))
    candidates.push_back(prefix + entry->path().filename().string());
  return with_info_file(candidates);
}

std::vector<std::string> not_reachable_from(const std::vector<std::string>& paths,
                                            const std::vector<std::string>& earlier) {
  std::vector<std::string> kept;
  for (const std::string& path : paths) {
    const auto same = [&path](const std::string& other) { return same_directory(other, path); };
    if (std::none_of(earlier.begin(), earlier.end(), same)) kept.push_back(path);
  }
  return kept;
}

std::vector<std::string> drives_under_roots(const std::vector<std::string>& roots) {
  std::vector<std::string> drives;
  for (const std::string& root : roots) {
    // The new drives join the list after the whole root is filtered, so two entries of one root
    // that lead to the same directory both stay.
    const std::vector<std::string> found = not_reachable_from(drives_under(root), drives);
    drives.insert(drives.end(), found.begin(), found.end());
  }
  return drives;
}

std::vector<std::string> get_drives() { return search_drives().drives; }

std::string_view complete_lines(std::string_view start, bool file_ended) {
  if (file_ended) return start;
  // For "A\r\nBo" with more to follow, this is 2 and the first 3 bytes are returned, without the
  // unfinished "Bo".
  const std::size_t last_line_end = start.find_last_of("\r\n");
  return last_line_end == std::string_view::npos ? std::string_view()
                                                 : start.substr(0, last_line_end + 1);
}

std::string board_id_in_start(const FileStart& start) {
  return board_id_in(complete_lines(start.bytes, start.ended));
}

DriveFiles drive_files(const std::string& path) {
  if (is_block_device(path)) {
    // Holds its own copy of the path, since the returned functions outlive this call's argument. A
    // start that cannot be read becomes an empty one, so the identifier comes out empty and the
    // flash details keep their defaults.
    const auto start = [path](std::string_view short_name, std::size_t limit) {
      return volume_file_start(path, short_name, limit).value_or(FileStart{});
    };
    return {true, [path] { return look_into_volume(path).bootloader; },
            [start] { return board_id_in_start(start(INFO_SHORT_NAME, INFO_FILE_LIMIT)); },
            [start] { return board_flash_in(start(CURRENT_SHORT_NAME, UF2_BLOCK_SIZE).bytes); }};
  }
  const auto file = [path](std::string_view name) { return drive_file(path, name.substr(1)); };
  return {
      false,
      [file] {
        std::error_code error;
        // Follows links, so a link to a regular file counts as present; an error counts as absent.
        return fs::is_regular_file(native_path(file(INFO_FILE)), error);
      },
      [file] { return board_id_in_start(read_file_start(file(INFO_FILE), INFO_FILE_LIMIT)); },
      [file] {
        return board_flash_in(
            read_file_start(file(CURRENT_FILE), UF2_BLOCK_SIZE, Links::refuse, End::ignore).bytes);
      }};
}

std::string board_id(const std::string& drive) { return drive_files(drive).board_id(); }

BoardFlash board_flash(const std::string& drive) { return drive_files(drive).board_flash(); }

BoardFlash board_flash_in(std::string_view block) {
  // Must precede the reads below, which reach up to the last four bytes of the block.
  if (block.size() < UF2_BLOCK_SIZE) return {};
  const auto word = [bytes = reinterpret_cast<const std::uint8_t*>(block.data())](
                        std::size_t offset) { return get_le32(bytes + offset); };
  if (word(0) != UF2_MAGIC_START0 || word(4) != UF2_MAGIC_START1 ||
      word(UF2_BLOCK_SIZE - 4) != UF2_MAGIC_END)
    return {};
  BoardFlash flash;
  // In UF2 this word is a family only when the flag is set and may otherwise hold a file size, so
  // without the flag family_id keeps its default.
  if (word(8) & UF2_FLAG_FAMILY_ID_PRESENT) flash.family_id = word(28);
  flash.start_address = word(12);
  return flash;
}

std::string board_id_in(std::string_view text) {
  static constexpr std::string_view FIELD = "Board-ID: ";
  const std::size_t at = text.find(FIELD);
  if (at == std::string_view::npos) return {};
  const std::size_t begin = at + FIELD.size();
  const std::size_t end = text.find_first_of("\r\n", begin);
  // For "Board-ID: RP2-B1\r\n", begin is 10 and end is 16, giving "RP2-B1". Without a line end the
  // rest of the text is taken, so text that may be cut off must go through complete_lines first.
  return std::string(
      text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

// Matches the whole identifier, case included, where * stands for any run and ? for one character.
// On a mismatch it returns to the last star alone, as lengthening an earlier one could not help.
// With "a*c" and "abcc", the star first stands for nothing, then "b", then "bc", after which the
// final c matches.
bool board_id_matches(std::string_view pattern, std::string_view id) {
  constexpr std::size_t NONE = std::string_view::npos;
  std::size_t p = 0;
  std::size_t i = 0;
  // The last star met, and where in the identifier the run it stands for ends now.
  std::size_t star = NONE;
  std::size_t star_end = 0;
  while (i < id.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      // The star begins with an empty run, which the fallback below lengthens only when needed.
      star_end = i;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      // Steps over a whole UTF-8 character, so one ? matches an accented letter of two bytes.
      i += character_length(id, i);
    } else if (p < pattern.size() && pattern[p] == id[i]) {
      ++p;
      ++i;
    } else if (star != NONE) {
      // Let the last star stand for one more character, and go on after it.
      star_end += character_length(id, star_end);
      p = star + 1;
      i = star_end;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string flash_target(const std::string& drive) {
  return drive_files(drive).volume ? drive : drive_file(drive, FLASH_FILE.substr(1));
}

void check_flash_target(const std::string& drive) {
  // A volume's blocks go into its free sectors, never into a file.
  if (!drive_files(drive).volume) check_flash_file(drive_file(drive, FLASH_FILE.substr(1)));
}

void check_flash_file(const std::string& path) {
  std::error_code error;
  // Looks at the link itself rather than its target, so a symbolic link is refused even when it
  // leads to a regular file or to nothing.
  const fs::file_status status = fs::symlink_status(native_path(path), error);
  // Tested before the error, because a missing file may also set the error code, and a missing
  // file is acceptable here.
  if (status.type() == fs::file_type::not_found) return;
  if (error) throw DriveError("Cannot examine " + path + " before writing it: " + error.message());
  if (status.type() != fs::file_type::regular) refuse_flash_file(path, status.type());
}

void refuse_flash_file(const std::string& path, fs::file_type type) {
  throw DriveError("Not writing " + path + ": it is " + kind_of(type) + ", not a regular file");
}

std::string printable(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  const auto escape = [&shown](std::uint8_t c) {
    constexpr char DIGITS[] = "0123456789abcdef";
    shown += {'\\', 'x', DIGITS[c >> 4], DIGITS[c & 0xF]};
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where char is signed, bytes from 0x80 up would be negative, compare below
    // 0x20 and have ordinary UTF-8 text escaped.
    const auto c = static_cast<std::uint8_t>(text[i]);
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<std::uint8_t>(text[i + 1]) >= 0x80 &&
                    static_cast<std::uint8_t>(text[i + 1]) <= 0x9F;
    if (c1) {
      escape(c);
      // Takes the second byte of the pair along, so the loop does not meet it again: the bytes C2
      // 9B come out as \xc2\x9b.
      escape(static_cast<std::uint8_t>(text[++i]));
    } else if (c < 0x20 || c == 0x7F) {
      escape(c);
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

void list_drives(std::ostream& out, const std::vector<std::string>& drives) {
  for (const std::string& drive : drives) {
    // The identifier is read before any of the line is printed.
    const std::string id = board_id(drive);
    // A line break inside a path or identifier is escaped as well, as \x0a, so each drive stays on
    // one line.
    out << printable(drive) << ' ' << printable(id) << '\n';
  }
}

}  // namespace uf2kit
