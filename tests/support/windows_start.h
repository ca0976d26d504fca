// Starting a program from a Windows test.
#pragma once

#include <windows.h>

namespace uf2kit::testing {

// CreateProcessW with inherited handles, tried again when it fails with
// ERROR_INTERNAL_ERROR: wine now and then gives that while the machine is
// busy, where a program that truly cannot be started fails every time.
inline bool start_program(wchar_t* command_line, const wchar_t* cwd, STARTUPINFOW& startup,
                          PROCESS_INFORMATION& process) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (CreateProcessW(nullptr, command_line, nullptr, nullptr, TRUE, 0, nullptr, cwd, &startup,
                       &process))
      return true;
    if (GetLastError() != ERROR_INTERNAL_ERROR) return false;
    Sleep(200);
  }
  return false;
}

}  // namespace uf2kit::testing
