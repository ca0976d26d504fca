// Windows: the removable FAT disks that Windows Management Instrumentation
// reports, queried through its command-line tool, or Windows' own list of
// volumes where that tool is missing or fails.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "drives/drives.h"
#include "drives/owned_handle.h"
#include "drives/windows_search.h"
#include "drives/wmic_output.h"

namespace uf2kit {

namespace {

[[noreturn]] void fail(const char* what, DWORD error_code) {
  throw DriveError(std::string("wmic ") + what + " (Windows error " + std::to_string(error_code) +
                   ")");
}

// Our standard error as a handle the child can inherit, so its messages
// reach our error stream.
HANDLE inheritable_copy(HANDLE handle, OwnedHandle& copy) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return handle;
  if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), copy.out(), 0, TRUE,
                       DUPLICATE_SAME_ACCESS))
    return handle;
  return copy.get();
}

// Reads what the child has written so far without waiting for more; false
// once every writer has closed the pipe.
bool read_available(HANDLE pipe, std::string& captured) {
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    char chunk[4096];
    DWORD got = 0;
    if (!ReadFile(pipe, chunk, std::min<DWORD>(available, sizeof chunk), &got, nullptr))
      return false;
    captured.append(chunk, got);
  }
}

// Runs the query with no shell in between and returns all it printed on
// standard output. Its standard error flows to ours. A tool that has not
// ended within `time_given` is ended: its answer would come too late.
std::string run_wmic(std::chrono::milliseconds time_given) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  OwnedHandle read_end;
  OwnedHandle write_end;
  if (!CreatePipe(read_end.out(), write_end.out(), &inheritable, 0))
    fail("cannot have its output captured", GetLastError());
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  // The tool waits for its standard input to end; give it none.
  OwnedHandle no_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inheritable, OPEN_EXISTING, 0, nullptr));
  OwnedHandle error_copy;

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = no_input.get();
  startup.hStdOutput = write_end.get();
  startup.hStdError = inheritable_copy(GetStdHandle(STD_ERROR_HANDLE), error_copy);

  // A wmic.exe in the current directory (a downloaded project, say) must
  // not be run in place of the system's.
  SetEnvironmentVariableW(L"NoDefaultCurrentDirectoryInExePath", L"1");
  std::wstring command_line = windows_command_line(WMIC_ARGUMENTS);
  // In a console the tool shares it, so its messages show there; without
  // one (started from an editor, say) it must not open a window of its own.
  const DWORD flags = GetConsoleWindow() != nullptr ? 0 : CREATE_NO_WINDOW;
  const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(time_given.count());
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                      &startup, &process))
    fail("cannot be started", GetLastError());
  OwnedHandle child(process.hProcess);
  OwnedHandle child_thread(process.hThread);
  // Only the child may hold the pipe's write end, or the pipe never ends.
  write_end.close();
  no_input.close();
  error_copy.close();

  // The output is taken as it comes, so that a full pipe never stalls the
  // tool, until the tool has ended and the pipe is closed: a helper the
  // system started for the tool may hold the pipe, and with it the handles
  // the tool inherited, a moment longer. What comes after the time given is
  // not waited for: a tool still running then is ended, and from one that
  // has ended what it wrote is taken.
  std::string captured;
  bool open = true;
  bool ended = false;
  for (;;) {
    if (open) open = read_available(read_end.get(), captured);
    if (!open && ended) break;
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) {
      if (ended) break;
      TerminateProcess(child.get(), ERROR_TIMEOUT);
      WaitForSingleObject(child.get(), 1000);
      throw DriveError(wmic_gave_no_answer(time_given));
    }
    const DWORD step = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 10));
    if (ended) {
      Sleep(step);
      continue;
    }
    const DWORD waited = WaitForSingleObject(child.get(), step);
    if (waited == WAIT_FAILED) fail("cannot be waited for", GetLastError());
    ended = waited == WAIT_OBJECT_0;
  }

  DWORD status = 0;
  if (!GetExitCodeProcess(child.get(), &status)) fail("cannot be waited for", GetLastError());
  if (status != 0) throw DriveError("wmic ended with status " + std::to_string(status));
  return captured;
}

std::wstring logical_drive_strings() {
  // A drive may appear between asking for the size and the list: then ask again.
  for (;;) {
    const DWORD size = GetLogicalDriveStringsW(0, nullptr);
    if (size == 0) break;
    std::wstring buffer(size, L'\0');
    const DWORD length = GetLogicalDriveStringsW(size, buffer.data());
    if (length == 0) break;
    if (length < size) return buffer.substr(0, length);
  }
  throw DriveError("the list of drive letters cannot be read (Windows error " +
                   std::to_string(GetLastError()) + ")");
}

std::optional<VolumeInformation> volume_information(const std::wstring& root) {
  wchar_t name[MAX_PATH + 1];
  wchar_t file_system[MAX_PATH + 1];
  if (!GetVolumeInformationW(root.c_str(), name, MAX_PATH + 1, nullptr, nullptr, nullptr,
                             file_system, MAX_PATH + 1))
    return std::nullopt;
  return VolumeInformation{name, file_system};
}

// While it lives, Windows answers "no medium" to this thread's calls instead
// of asking the user to insert a disk, as it would for an empty card reader.
class NoMediumDialogs {
 public:
  NoMediumDialogs() { SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous_); }
  ~NoMediumDialogs() { SetThreadErrorMode(previous_, nullptr); }
  NoMediumDialogs(const NoMediumDialogs&) = delete;
  NoMediumDialogs& operator=(const NoMediumDialogs&) = delete;

 private:
  DWORD previous_ = 0;
};

}  // namespace

DriveSearch search_drives() { return search_drives(std::chrono::steady_clock::time_point::max()); }

DriveSearch search_drives(std::chrono::steady_clock::time_point deadline) {
  const NoMediumDialogs no_dialogs;
  const WindowsCalls calls{
      run_wmic, logical_drive_strings,
      [](const std::wstring& root) -> unsigned { return GetDriveTypeW(root.c_str()); },
      volume_information};
  const auto now = std::chrono::steady_clock::now();
  const auto left = deadline == std::chrono::steady_clock::time_point::max()
                        ? std::chrono::steady_clock::duration::max()
                        : deadline - now;
  DriveSearch search = windows_candidates(calls, wmic_time_limit(left));
  search.drives = with_info_file(search.drives);
  return search;
}

}  // namespace uf2kit
