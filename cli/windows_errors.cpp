// Windows: the reason for an error code, in the words the program uses.
#include "cli/windows_errors.h"

#include "drives/native_path.h"

namespace uf2kit {

// Answers fixed wording for codes with a familiar counterpart, several codes sharing one answer,
// and asks Windows to describe the rest. Windows allocates that text, so it is copied and then
// released before its ending is trimmed.
std::string reason_for(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "No such file or directory";
    case ERROR_ACCESS_DENIED: return "Permission denied";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return "The file is in use by another program";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "No space left on device";
    case ERROR_WRITE_PROTECT: return "The disk is write-protected";
    case ERROR_NOT_READY: return "The drive is not ready";
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY: return "Invalid file name";
    case ERROR_FILENAME_EXCED_RANGE: return "File name too long";
    case ERROR_INVALID_DRIVE: return "No such drive";
  }
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // When FormatMessageW fails, text is still null and length is 0, so the message is empty and the
  // number alone is returned.
  std::wstring message(text != nullptr ? text : L"", length);
  LocalFree(text);
  // "The handle is invalid.\r\n" loses its line end and full stop, giving "The handle is invalid
  // (Windows error 6)".
  while (!message.empty() &&
         (message.back() == L'\n' || message.back() == L'\r' || message.back() == L'.'))
    message.pop_back();
  const std::string number = "Windows error " + std::to_string(code);
  return message.empty() ? number : utf8_of_wide(message) + " (" + number + ")";
}

}  // namespace uf2kit
