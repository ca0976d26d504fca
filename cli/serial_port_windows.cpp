// The 1200-baud touch on Windows, through the communications API. Only a
// serial port is opened for reading and writing: any other name is looked
// at first without access and refused, a pipe without being opened at all.
#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "cli/failure.h"
#include "cli/files.h"
#include "cli/serial_port.h"
#include "cli/windows_device_names.h"
#include "cli/windows_errors.h"
#include "drives/native_path.h"
#include "drives/owned_handle.h"

namespace uf2kit {

namespace {

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool is_separator(char c) { return c == '\\' || c == '/'; }

// The port without the colon that Device Manager and DOS habits put after
// its name: "COM15:" and "\\.\COM15:" name COM15. A drive ("C:") keeps it.
std::string without_trailing_colon(const std::string& port) {
  const std::size_t last = port.find_last_of("\\/") + 1;  // npos + 1 is 0
  const std::string_view name = std::string_view(port).substr(last);
  if (name.size() > 2 && name.back() == ':' && name.find(':') == name.size() - 1)
    return port.substr(0, port.size() - 1);
  return port;
}

// The port's name alone ("COM3") when it is given as one, bare or in the
// device namespace (\\.\COM3); empty for a path.
std::string bare_name(const std::string& name) {
  std::string_view rest = name;
  for (const std::string_view prefix : {"\\\\.\\", "\\\\?\\", "//./", "//?/"})
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  if (rest.empty() || std::any_of(rest.begin(), rest.end(), is_separator) ||
      rest.find(':') != std::string_view::npos)
    return {};
  return std::string(rest);
}

// COM3 as the device namespace names it, \\.\COM3: ports from COM10 on are
// reached only so. A name with a drive or a directory in it (\\.\COM10, or
// a path given by mistake) is used as given.
std::wstring device_name(const std::string& name) {
  const std::wstring wide = wide_of_utf8(name);
  if (wide.find_first_of(L"\\/:") != std::wstring::npos) return wide;
  return L"\\\\.\\" + wide;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// True for the name of a named pipe or a mailslot: \\.\pipe\NAME,
// \\server\pipe\NAME, \??\pipe\NAME, or the pipe file system's own
// device. Opening one, with any access, connects to the program serving it.
bool names_a_pipe(const std::string& name) {
  std::string text = lower(name);
  std::replace(text.begin(), text.end(), '/', '\\');
  if (text.find("\\device\\namedpipe") != std::string::npos ||
      text.find("\\device\\mailslot") != std::string::npos)
    return true;
  if (!text.starts_with("\\")) return false;
  const std::size_t first = text.find_first_not_of('\\');
  const std::size_t second = text.find('\\', first);
  if (first == std::string::npos || second == std::string::npos) return false;
  const std::string_view component =
      std::string_view(text).substr(second + 1, text.find('\\', second + 1) - second - 1);
  return component == "pipe" || component == "mailslot";
}

// True when Windows lists `name` (COM3) among its serial ports: every serial
// port driver enters its ports in HKLM\HARDWARE\DEVICEMAP\SERIALCOMM.
bool listed_serial_port(const std::string& name) {
  if (name.empty()) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE,
                    &key) != ERROR_SUCCESS)
    return false;
  const std::wstring wanted = wide_of_utf8(name);
  bool listed = false;
  for (DWORD index = 0; !listed; ++index) {
    wchar_t value_name[256];
    DWORD name_length = 256;
    wchar_t port[64] = {};
    DWORD port_size = sizeof port - sizeof port[0];  // room for an ending NUL
    DWORD type = 0;
    const LONG result = RegEnumValueW(key, index, value_name, &name_length, nullptr, &type,
                                      reinterpret_cast<BYTE*>(port), &port_size);
    if (result == ERROR_NO_MORE_ITEMS) break;
    listed = result == ERROR_SUCCESS && type == REG_SZ && _wcsicmp(port, wanted.c_str()) == 0;
  }
  RegCloseKey(key);
  return listed;
}

// "a file" or "a directory" when `name`, a bare name, is one in the current
// directory (a name given by mistake), else empty. Opened without asking for
// any access, and a device name's literal file only, so that no device is
// opened in its place.
std::string file_kind(const std::string& name) {
  std::wstring file;
  try {
    file = file_api_name(name, "Cannot touch");
  } catch (const FileError&) {
    return "";  // a device name alone: no file
  }
  const OwnedHandle handle(CreateFileW(file.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION information{};
  if (!handle.valid() || GetFileType(handle.get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(handle.get(), &information))
    return "";
  return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "a directory" : "a file";
}

[[noreturn]] void not_a_serial_port(const std::string& port, const std::string& reason) {
  fail_on_standard_error("Cannot touch " + port + ": " + reason + ", not a serial port");
}

[[noreturn]] void cannot_open(const std::string& port, DWORD code) {
  // A serial port is opened by one program at a time: another one holding it
  // is the usual reason for a refusal.
  const std::string reason = code == ERROR_ACCESS_DENIED
                                 ? "Access denied; is another program using it?"
                                 : reason_for(code);
  fail_on_standard_error("Cannot open serial port " + port + ": " + reason);
}

// What stands at `device`, looked at with no access asked for (which no
// program serving it sees as a client, and which reads and writes nothing):
// returns when it is a serial port, a character device that gives its
// serial port settings; no_such_port when nothing is there. Anything else
// ends the run, naming what it is. The look is closed again on return: a
// serial port is opened by one handle at a time.
std::optional<TouchResult> look_at(const std::string& port, const std::string& name,
                                   const std::wstring& device) {
  const OwnedHandle look(CreateFileW(device.c_str(), 0, SHARE_ALL, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!look.valid()) {
    const DWORD code = GetLastError();
    if (device != wide_of_utf8(name)) {
      const std::string kind = file_kind(name);
      if (!kind.empty()) not_a_serial_port(port, "it is " + kind);
    }
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return TouchResult::no_such_port;
    cannot_open(port, code);
  }
  DCB settings{};
  settings.DCBlength = sizeof settings;
  BY_HANDLE_FILE_INFORMATION information{};
  switch (GetFileType(look.get())) {
    case FILE_TYPE_CHAR:
      if (GetCommState(look.get(), &settings)) return std::nullopt;
      not_a_serial_port(port, "it is a device of another kind");
    case FILE_TYPE_PIPE: not_a_serial_port(port, "it is a pipe");
    case FILE_TYPE_DISK:
      if (!GetFileInformationByHandle(look.get(), &information))
        not_a_serial_port(port, "it is a disk");
      not_a_serial_port(port, (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                                  ? "it is a directory"
                                  : "it is a file");
    default: not_a_serial_port(port, "it is a device of another kind");
  }
}

}  // namespace

TouchResult touch_serial_port(const std::string& port) {
  const std::string name = without_trailing_colon(port);
  const std::string bare = lower(bare_name(name));
  if (bare == "con" || bare == "conin$" || bare == "conout$")
    not_a_serial_port(port, "it is the console");
  if (names_a_pipe(name)) not_a_serial_port(port, "it is a pipe");
  const std::wstring device = device_name(name);
  // A port Windows lists is opened straight away; any other name is looked
  // at first, and opened only when it is a serial port.
  if (!listed_serial_port(bare_name(name)))
    if (const std::optional<TouchResult> nothing_there = look_at(port, name, device))
      return *nothing_there;

  const HANDLE handle = CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return TouchResult::no_such_port;
    cannot_open(port, code);
  }
  const OwnedHandle open_port(handle);

  DCB settings{};
  settings.DCBlength = sizeof settings;
  if (!GetCommState(handle, &settings))
    not_a_serial_port(port,
                      "it takes no serial port settings (" + reason_for(GetLastError()) + ")");
  settings.BaudRate = TOUCH_BAUD;
  settings.ByteSize = 8;
  settings.Parity = NOPARITY;
  settings.StopBits = ONESTOPBIT;
  if (!SetCommState(handle, &settings))
    fail_on_standard_error("Cannot set serial port " + port + " to " + std::to_string(TOUCH_BAUD) +
                           " baud: " + reason_for(GetLastError()));

  // A port without modem lines refuses this; closing still drops DTR where
  // there is one.
  (void)EscapeCommFunction(handle, CLRDTR);
  return TouchResult::touched;
}

}  // namespace uf2kit
