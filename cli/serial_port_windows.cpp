// The 1200-baud touch on Windows, through the communications API.
#include <windows.h>

#include <string>

#include "cli/failure.h"
#include "cli/serial_port.h"
#include "cli/windows_errors.h"
#include "drives/native_path.h"
#include "drives/owned_handle.h"

namespace uf2kit {

namespace {

// COM3 as the device namespace names it, \\.\COM3: ports from COM10 on are
// reached only so. A name with a drive or a directory in it (\\.\COM10, or
// a path given by mistake) is used as given.
std::wstring device_name(const std::string& port) {
  const std::wstring wide = wide_of_utf8(port);
  if (wide.find_first_of(L"\\/:") != std::wstring::npos) return wide;
  return L"\\\\.\\" + wide;
}

// "a file" or "a directory" when `port` names one on a disk (a name given by
// mistake, which cannot be opened as a device), else empty. Opened without
// asking for any access, so that a busy port or a device name is never taken
// for a file.
std::string file_kind(const std::string& port) {
  const HANDLE handle = CreateFileW(wide_of_utf8(port).c_str(), 0,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return "";
  const OwnedHandle file(handle);
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &information))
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

}  // namespace

TouchResult touch_serial_port(const std::string& port) {
  const HANDLE handle = CreateFileW(device_name(port).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    const std::string kind = file_kind(port);
    if (!kind.empty()) not_a_serial_port(port, "it is " + kind);
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND)
      return TouchResult::no_such_port;
    cannot_open(port, code);
  }
  const OwnedHandle open_port(handle);

  DCB settings{};
  settings.DCBlength = sizeof settings;
  if (!GetCommState(handle, &settings)) {
    const std::string reason = reason_for(GetLastError());
    not_a_serial_port(port, GetFileType(handle) == FILE_TYPE_DISK
                                ? "it is a file"
                                : "it takes no serial port settings (" + reason + ")");
  }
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
