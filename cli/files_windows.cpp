// Windows: the input read and the outputs written through the wide file API,
// each path converted from the program's UTF-8 exactly at the call, so that
// every name Windows accepts opens exactly that file.
#include <windows.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cli/chunked_input.h"
#include "cli/files.h"
#include "cli/input_files.h"
#include "cli/windows_device_names.h"
#include "cli/windows_errors.h"
#include "drives/native_path.h"
#include "drives/owned_handle.h"

namespace uf2kit {

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

[[noreturn]] void fail(const std::string& what, const std::string& path,
                       const std::string& reason) {
  throw FileError(what + " " + path + ": " + reason);
}

[[noreturn]] void fail(const std::string& what, const std::string& path, DWORD code) {
  fail(what, path, reason_for(code));
}

// A \\?\ name goes to the file system as it is: no dot or space is stripped
// from the end of a component, no "." or ".." resolved, and only '\'
// separates names. Every call that gets such a name must keep it whole.
bool is_verbatim(const std::wstring& name) { return name.starts_with(L"\\\\?\\"); }

// What a path names before an output replaces it.
enum class Kind { nothing, regular, read_only, directory, device };

struct Existing {
  Kind kind;
  DWORD attributes = 0;  // of a regular file
};

Existing existing_at(const std::wstring& name) {
  OwnedHandle handle(CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) {
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {Kind::nothing};
    // A console ("CON") opens only for reading or writing.
    OwnedHandle device(
        CreateFileW(name.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr));
    if (device.valid() && GetFileType(device.get()) != FILE_TYPE_DISK) return {Kind::device};
    return {Kind::nothing};  // what stands in the way is reported when the output is made
  }
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) return {Kind::device};
  BY_HANDLE_FILE_INFORMATION information;
  if (!GetFileInformationByHandle(handle.get(), &information)) return {Kind::regular};
  const DWORD attributes = information.dwFileAttributes;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {Kind::directory, attributes};
  if (attributes & FILE_ATTRIBUTE_READONLY) return {Kind::read_only, attributes};
  return {Kind::regular, attributes};
}

// The attributes a replacing file takes over from the file it replaces, as
// Windows itself demands of a program that overwrites a hidden or system
// file: hidden, system, and left out of the search index. Read-only files are
// refused before this, and the archive flag is set on any new file anyway.
DWORD kept_attributes(DWORD replaced) {
  const DWORD kept = replaced & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                 FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
  return kept != 0 ? kept : FILE_ATTRIBUTE_NORMAL;
}

// The path itself, or the file a symbolic link (or other name surrogate)
// leads to: that file is replaced and the link kept.
std::wstring replaced_file(const std::wstring& name) {
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return name;
  OwnedHandle handle(CreateFileW(name.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return name;
  std::vector<wchar_t> final_name(32768);
  const DWORD length = GetFinalPathNameByHandleW(handle.get(), final_name.data(),
                                                 static_cast<DWORD>(final_name.size()), 0);
  if (length == 0 || length >= final_name.size()) return name;
  return std::wstring(final_name.data(), length);
}

// Why the file at `name` cannot be replaced now, as an error code: mostly
// another program holding it open. A rename cannot replace a file that is
// open at all, even where its holder lets others delete it, so the check
// opens it for deletion sharing nothing: any handle that reads, writes or
// deletes the file makes that fail with a sharing violation. ERROR_SUCCESS
// when nothing is in the way.
DWORD replace_blocked(const std::wstring& name) {
  OwnedHandle handle(CreateFileW(name.c_str(), DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  return handle.valid() ? ERROR_SUCCESS : GetLastError();
}

// The full path of `name`. A \\?\ name is full already and stays exactly as
// it is: GetFullPathNameW would strip a trailing dot or space, and so name
// another file.
std::wstring full_path(const std::wstring& name) {
  if (is_verbatim(name)) return name;
  const DWORD needed = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
  std::wstring full(needed, L'\0');
  const DWORD length =
      needed == 0 ? 0 : GetFullPathNameW(name.c_str(), needed, full.data(), nullptr);
  full.resize(length < needed ? length : 0);
  return full;
}

// The \\?\ form of a full path: C:\a becomes \\?\C:\a, \\server\share
// \\?\UNC\server\share.
std::wstring verbatim_form(const std::wstring& full) {
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// The name the system's own layer takes for a full path, as renaming through
// a handle needs it: C:\a becomes \??\C:\a, \\server\share \??\UNC\server\share.
std::wstring system_name(const std::wstring& full) {
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\"))
    return L"\\??\\" + full.substr(4);
  if (full.starts_with(L"\\\\")) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// A name beside `target` that no file is likely to have: the target's name
// with a random part, short enough never to pass the 255-character limit.
std::wstring temporary_name_beside(const std::wstring& target) {
  std::random_device entropy;
  std::uniform_int_distribution<unsigned> digit(0, 35);
  std::wstring suffix = L".";
  for (int i = 0; i < 8; ++i) suffix += L"0123456789abcdefghijklmnopqrstuvwxyz"[digit(entropy)];
  suffix += L".tmp";
  const std::size_t cut =
      target.find_last_of(is_verbatim(target) ? L"\\" : L"\\/:") + 1;  // npos + 1 is 0
  std::wstring name = target.substr(cut);
  if (name.size() + suffix.size() + 1 > 255) name = L"uf2kit";
  return target.substr(0, cut) + L"." + name + suffix;
}

bool set_delete_on_close(HANDLE file, bool remove) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = remove ? TRUE : FALSE;
  return SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

// Renames the open file to `target`, replacing a file there; false with the
// error code set when it cannot.
bool rename_open_file(HANDLE file, const std::wstring& target) {
  const std::wstring full = full_path(target);
  if (full.empty()) return false;
  const std::wstring name = system_name(full);
  const std::size_t name_bytes = name.size() * sizeof(wchar_t);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(name_bytes);
  std::copy(name.begin(), name.end(), rename->FileName);
  return SetFileInformationByHandle(file, FileRenameInfo, rename,
                                    static_cast<DWORD>(buffer.size())) != 0;
}

// Hands `produce`'s pieces to the open file; a failed write ends it with
// FileError naming `path`.
void write_all(HANDLE file, const std::string& path, const Producer& produce) {
  produce([file, &path](ByteView piece) {
    while (!piece.empty()) {
      const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(piece.size(), 1u << 30));
      DWORD written = 0;
      if (!WriteFile(file, piece.data(), wanted, &written, nullptr))
        fail("Cannot write", path, GetLastError());
      if (written == 0) fail("Cannot write", path, ERROR_HANDLE_DISK_FULL);
      piece = piece.subspan(written);
    }
  });
}

void write_and_close(OwnedHandle& file, const std::string& path, const Producer& produce) {
  write_all(file.get(), path, produce);
  if (!file.close()) fail("Cannot write", path, GetLastError());
}

// The existing file `name` cut to nothing and written from its start.
void rewrite_in_place(const std::wstring& name, const std::string& path, const Producer& produce) {
  OwnedHandle file(CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               TRUNCATE_EXISTING, 0, nullptr));
  if (!file.valid()) fail("Cannot write", path, GetLastError());
  write_and_close(file, path, produce);
}

// NUL, CON, a named pipe: opened as they are, never created or truncated.
void write_to_device(const std::wstring& name, const std::string& path, const Producer& produce) {
  OwnedHandle device(
      CreateFileW(name.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!device.valid()) fail("Cannot write", path, GetLastError());
  write_and_close(device, path, produce);
}

// Why nothing can be written at `name` (`path` as the user gave it), found
// before anything is: a directory, a read-only file, a file another program
// holds, a folder that is not there. What is there now.
Existing checked_target(const std::wstring& name, const std::string& path) {
  const Existing existing = existing_at(name);
  switch (existing.kind) {
    case Kind::directory: fail("Cannot write", path, "Is a directory");
    case Kind::read_only: fail("Cannot write", path, "Permission denied (the file is read-only)");
    case Kind::regular:
      if (const DWORD blocked = replace_blocked(name)) fail("Cannot write", path, blocked);
      break;
    case Kind::nothing: {
      // A new file goes into a folder that must be there.
      const std::wstring target = replaced_file(name);
      const std::size_t cut = target.find_last_of(is_verbatim(target) ? L"\\" : L"\\/:");
      if (cut == std::wstring::npos) break;
      const std::wstring folder = target.substr(0, cut + 1);
      const DWORD attributes = GetFileAttributesW(folder.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES) fail("Cannot write", path, GetLastError());
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        fail("Cannot write", path, ERROR_PATH_NOT_FOUND);
      break;
    }
    case Kind::device: break;
  }
  return existing;
}

}  // namespace

std::wstring file_api_name(const std::string& path, const std::string& what) {
  const WindowsFileName name = windows_file_name(path);
  switch (name.kind) {
    case WindowsFileName::Kind::as_given: return wide_of_utf8(path);
    case WindowsFileName::Kind::device_only:
      fail(what, path, name.device + " is a device name on Windows, not a file name");
    case WindowsFileName::Kind::literal_file: break;
  }
  // The folder's full path, taken apart from the device name, which
  // GetFullPathNameW would turn into the device itself.
  std::wstring folder = full_path(wide_of_utf8(name.directory.empty() ? "." : name.directory));
  if (folder.empty()) fail(what, path, GetLastError());
  if (!folder.ends_with(L'\\')) folder += L'\\';
  return verbatim_form(folder) + wide_of_utf8(name.file);
}

void check_output_path(const std::string& path) {
  checked_target(file_api_name(path, "Cannot write"), path);
}

InputSource open_input(const std::string& path) {
  const std::wstring name = file_api_name(path, "Cannot read");
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    fail("Cannot read", path, "Is a directory");
  auto file = std::make_shared<OwnedHandle>(CreateFileW(name.c_str(), GENERIC_READ,
                                                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                        OPEN_EXISTING, 0, nullptr));
  if (!file->valid()) fail("Cannot read", path, GetLastError());

  // A disk file is read where it lies, only the bytes asked for.
  LARGE_INTEGER size{};
  if (GetFileType(file->get()) == FILE_TYPE_DISK && GetFileSizeEx(file->get(), &size)) {
    InputSource input(static_cast<std::uint64_t>(size.QuadPart),
                      [file, path](std::uint64_t offset, std::span<std::uint8_t> into) {
                        std::size_t done = 0;
                        while (done < into.size()) {
                          OVERLAPPED at{};
                          at.Offset = static_cast<DWORD>(offset + done);
                          at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32);
                          DWORD got = 0;
                          const DWORD asked = static_cast<DWORD>(
                              std::min<std::size_t>(into.size() - done, 1u << 30));
                          if (!ReadFile(file->get(), into.data() + done, asked, &got, &at) &&
                              GetLastError() != ERROR_HANDLE_EOF)
                            fail("Cannot read", path, GetLastError());
                          if (got == 0) fail("Cannot read", path, "it shrank while it was read");
                          done += got;
                        }
                      });
    // A file no larger than a piece is read once and viewed in place.
    if (input.size > INPUT_PIECE_SIZE) return input;
    LargeBytes whole(static_cast<std::size_t>(input.size));
    input.read_at(0, whole);
    return held_input(std::move(whole));
  }

  // A pipe or a device with no size is read to its end first, in chunks.
  bool ended = false;
  return held_input(read_in_chunks(0, [&](std::uint8_t* into, std::size_t wanted) -> std::size_t {
    if (ended) return 0;
    DWORD got = 0;
    const DWORD asked = static_cast<DWORD>(std::min<std::size_t>(wanted, 1u << 30));
    if (!ReadFile(file->get(), into, asked, &got, nullptr)) {
      const DWORD error = GetLastError();
      if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) fail("Cannot read", path, error);
      ended = true;  // the writer is done
      return 0;
    }
    return got;
  }));
}

void replace_file(const std::string& path, const Producer& produce) {
  // The name exactly as given (or a device name's literal file) reaches
  // every call below: the checks, the temporary file beside it and the
  // rename. What stands in the way is reported before anything is written.
  const std::wstring name = file_api_name(path, "Cannot write");
  const Existing existing = checked_target(name, path);
  if (existing.kind == Kind::device) return write_to_device(name, path, produce);
  const std::wstring target = replaced_file(name);

  // The temporary file is marked for deletion from its creation until it is
  // renamed, so it goes away when its handle closes: after a failure, and
  // also when the process ends in the middle (Ctrl-C ends it from another
  // thread, while this one still holds the file open).
  OwnedHandle file(CreateFileW(temporary_name_beside(target).c_str(), GENERIC_WRITE | DELETE, 0,
                               nullptr, CREATE_NEW, kept_attributes(existing.attributes), nullptr));
  if (!file.valid()) {
    const DWORD error = GetLastError();
    // A folder the user may not add a file to can still hold a file the
    // user may write: that file is written in place, as a shell redirect
    // would write it.
    if (existing.kind == Kind::regular && error == ERROR_ACCESS_DENIED)
      return rewrite_in_place(target, path, produce);
    fail("Cannot write", path, error);
  }
  if (!set_delete_on_close(file.get(), true)) fail("Cannot write", path, GetLastError());
  write_all(file.get(), path, produce);

  if (!set_delete_on_close(file.get(), false)) fail("Cannot write", path, GetLastError());
  if (!rename_open_file(file.get(), target)) {
    const DWORD error = GetLastError();
    set_delete_on_close(file.get(), true);
    // A program that opened the target meanwhile makes the rename fail as
    // "access denied"; the real cause is named.
    const DWORD blocked = replace_blocked(target);
    fail("Cannot write", path,
         blocked != ERROR_SUCCESS && blocked != ERROR_FILE_NOT_FOUND ? blocked : error);
  }
  if (!file.close()) fail("Cannot write", path, GetLastError());
}

void remove_temporary_file_on_signal() {
  // Nothing to arrange: a temporary file is deleted by the system when the
  // process ends with it still open, whatever ends it (Ctrl-C, Ctrl-Break,
  // closing the console, being killed).
}

// A bootloader's FAT volume holds no links, FIFOs or devices: the caller's
// check before the write is all there is to do. Each piece is flushed to the
// device before the next is written, and the file closed at the end.
WriteResult write_flash_file(const std::string& path, const Producer& produce,
                             std::string_view marker, const PieceFlushed& flushed) {
  const std::wstring name = wide_of_utf8(path);
  if (!marker.empty()) {
    const std::size_t cut = name.find_last_of(L"\\/:") + 1;  // npos + 1 is 0
    const DWORD marked = GetFileAttributesW((name.substr(0, cut) + wide_of_utf8(marker)).c_str());
    if (marked == INVALID_FILE_ATTRIBUTES || (marked & FILE_ATTRIBUTE_DIRECTORY))
      return {WriteEnd::no_longer_a_drive, ""};
  }
  const DWORD attributes = GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
    fail("Cannot write", path, "Is a directory");
  OwnedHandle file(CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                               0, nullptr));
  if (!file.valid()) fail("Cannot write", path, GetLastError());
  std::uint64_t written = 0;
  WriteResult result;
  in_flushed_pieces(produce, [&](ByteView piece, bool last) {
    write_all(file.get(), path, [piece](const ByteSink& sink) { sink(piece); });
    written += piece.size();
    if (!FlushFileBuffers(file.get())) {
      // Only the last piece's flush may fail for a board that restarted.
      if (!last) fail("Cannot write", path, GetLastError());
      result = {WriteEnd::last_flush_failed,
                "Cannot write " + path + ": " + reason_for(GetLastError())};
      return;
    }
    if (flushed) flushed(written);
  });
  if (result.end != WriteEnd::flushed) return result;
  if (!file.close())
    return {WriteEnd::last_flush_failed,
            "Cannot write " + path + ": " + reason_for(GetLastError())};
  return result;
}

}  // namespace uf2kit
