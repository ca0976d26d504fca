// Running a program from a Windows test, its standard output and error
// captured in files.
#pragma once

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace uf2kit::test {

// A whole file's bytes, and a file made of `bytes`: what the Windows tests
// check and set up on disk.
inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_all(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

struct Finished {
  DWORD start_error = 0;  // non-zero: the program could not be started
  DWORD status = 0;
  std::string out;
  std::string err;
};

// Runs `command_line` in `cwd` (the current directory when null), standard
// input from NUL, standard output and error into `out_file` and `err_file`,
// and reads them back once it has ended. Starting is tried again when it
// fails with ERROR_INTERNAL_ERROR: wine now and then gives that while the
// machine is busy, where a program that truly cannot be started fails every
// time.
inline Finished run_captured(std::wstring command_line, const wchar_t* cwd,
                             const std::filesystem::path& out_file,
                             const std::filesystem::path& err_file) {
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  const auto capture = [&inheritable](const std::filesystem::path& name) {
    return CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS, 0,
                       nullptr);
  };
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput =
      CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ, &inheritable, OPEN_EXISTING, 0, nullptr);
  startup.hStdOutput = capture(out_file);
  startup.hStdError = capture(err_file);

  Finished finished;
  PROCESS_INFORMATION process{};
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd,
                       &startup, &process)) {
      finished.start_error = 0;
      break;
    }
    finished.start_error = GetLastError();
    if (finished.start_error != ERROR_INTERNAL_ERROR) break;
    Sleep(200);
  }
  if (finished.start_error == 0) {
    WaitForSingleObject(process.hProcess, INFINITE);
    GetExitCodeProcess(process.hProcess, &finished.status);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  for (HANDLE handle : {startup.hStdInput, startup.hStdOutput, startup.hStdError})
    CloseHandle(handle);

  const auto read_back = [](const std::filesystem::path& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  finished.out = read_back(out_file);
  finished.err = read_back(err_file);
  return finished;
}

}  // namespace uf2kit::test
