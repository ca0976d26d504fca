// Windows: a process that ends in the middle of replace_file, as Ctrl-C or a
// kill ends uf2kit. `interrupted_write TARGET ctrl-c` ends the process from
// another thread while the writing thread is inside the output, as the
// system's default Ctrl-C handler does; `interrupted_write TARGET killed`
// terminates it at once. Before ending, it looks for the temporary file in
// the target's directory: status 40 when there is one, 41 when there is none
// (the interruption would then prove nothing).
#include <windows.h>

#include <filesystem>
#include <string>

#include "cli/files.h"
#include "drives/native_path.h"

namespace {

namespace fs = std::filesystem;

struct Interruption {
  fs::path target;
  bool from_another_thread;
};

bool temporary_file_beside(const fs::path& target) {
  const std::wstring prefix = L"." + target.filename().wstring() + L".";
  for (const fs::directory_entry& entry : fs::directory_iterator(target.parent_path())) {
    const std::wstring name = entry.path().filename().wstring();
    if (name.starts_with(prefix) && name.ends_with(L".tmp")) return true;
  }
  return false;
}

DWORD WINAPI end_process(void* parameter) {
  const auto& interruption = *static_cast<const Interruption*>(parameter);
  const UINT status = temporary_file_beside(interruption.target) ? 40 : 41;
  if (interruption.from_another_thread) ExitProcess(status);
  TerminateProcess(GetCurrentProcess(), status);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  Interruption interruption{fs::absolute(argv[1]), std::wstring(argv[2]) == L"ctrl-c"};
  const auto stop_after_one_piece = [&interruption](const uf2kit::ByteSink& sink) {
    sink(uf2kit::Bytes(1 << 20, 0x5A));
    if (interruption.from_another_thread) {
      CreateThread(nullptr, 0, end_process, &interruption, 0, nullptr);
      Sleep(INFINITE);
    }
    end_process(&interruption);
  };
  uf2kit::replace_file(uf2kit::path_text(interruption.target), stop_after_one_piece);
  return 3;  // never reached: the process ends inside the output
}
