// Windows: a handle that is closed when it goes out of scope, for the drive
// search and for the command line's files.
#pragma once

#include <windows.h>

namespace uf2kit {

class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE handle = nullptr) : handle_(handle) {}
  ~OwnedHandle() { close(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  HANDLE get() const { return handle_; }
  // Where a call that hands a handle back puts it; the one held is not
  // closed first, so take this only of an empty OwnedHandle.
  HANDLE* out() { return &handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  // Closes now; false when closing reports a failure (for a file: its data
  // not written).
  bool close() {
    const bool closed = !valid() || CloseHandle(handle_) != 0;
    handle_ = nullptr;
    return closed;
  }

 private:
  HANDLE handle_;
};

}  // namespace uf2kit
