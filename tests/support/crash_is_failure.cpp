// Windows: a test process that crashes ends at once with status 3, so the
// crash is reported as a failure and never as a pass.
#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI end_as_failed(EXCEPTION_POINTERS* exception) {
  std::fprintf(stderr, "unhandled exception 0x%08lx\n", exception->ExceptionRecord->ExceptionCode);
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), 3);
  return EXCEPTION_EXECUTE_HANDLER;
}

// Installed before main runs, for every test program this object is linked into.
const LPTOP_LEVEL_EXCEPTION_FILTER installed = SetUnhandledExceptionFilter(end_as_failed);

}  // namespace
