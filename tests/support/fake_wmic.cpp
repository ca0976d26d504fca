// A stand-in for Windows' wmic that replays a recorded output, for tests.
// UF2KIT_FAKE_WMIC_OUTPUT names the file whose bytes go to standard output
// unchanged; UF2KIT_FAKE_WMIC_ARGUMENTS, when set, names a file that gets
// the arguments received, one per line in UTF-8; UF2KIT_FAKE_WMIC_STATUS,
// when set, is the exit status; UF2KIT_FAKE_WMIC_SLEEP, when set, is a
// number of milliseconds it sleeps before it writes anything, as a wmic that
// hangs. Without a recording it ends with status 3.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace {

std::wstring variable(const wchar_t* name) {
  wchar_t value[4096];
  const DWORD length = GetEnvironmentVariableW(name, value, 4096);
  return length > 0 && length < 4096 ? std::wstring(value, length) : std::wstring();
}

std::string utf8(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (const std::wstring path = variable(L"UF2KIT_FAKE_WMIC_ARGUMENTS"); !path.empty()) {
    std::ofstream arguments(path.c_str(), std::ios::binary);
    for (int i = 0; i < argc; ++i) arguments << utf8(argv[i]) << '\n';
  }
  if (const std::wstring sleep = variable(L"UF2KIT_FAKE_WMIC_SLEEP"); !sleep.empty())
    Sleep(static_cast<DWORD>(std::wcstoul(sleep.c_str(), nullptr, 10)));
  std::fputs("fake wmic: a message on standard error\n", stderr);
  const std::wstring recording = variable(L"UF2KIT_FAKE_WMIC_OUTPUT");
  std::ifstream in(recording.c_str(), std::ios::binary);
  if (recording.empty() || !in) return 3;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DWORD written = 0;
  if (!bytes.empty() && !WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(),
                                   static_cast<DWORD>(bytes.size()), &written, nullptr))
    return 4;
  const std::wstring status = variable(L"UF2KIT_FAKE_WMIC_STATUS");
  return status.empty() ? 0 : std::wcstol(status.c_str(), nullptr, 10);
}
