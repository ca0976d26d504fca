// POSIX: a file descriptor that is closed when it goes out of scope, for the
// drive code and for the command line's files and serial port; the Windows
// counterpart is OwnedHandle.
#pragma once

#include <unistd.h>

#include <utility>

namespace uf2kit {

class OwnedDescriptor {
 public:
  explicit OwnedDescriptor(int descriptor = -1) : descriptor_(descriptor) {}
  OwnedDescriptor(OwnedDescriptor&& other) noexcept
      : descriptor_(std::exchange(other.descriptor_, -1)) {}
  ~OwnedDescriptor() { close(); }
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;

  int get() const { return descriptor_; }
  bool valid() const { return descriptor_ >= 0; }
  // Closes the one held, if any, and holds `descriptor` in its place.
  void reset(int descriptor) {
    close();
    descriptor_ = descriptor;
  }
  // Closes now; false, with errno set, when closing reports a failure (for a
  // file: its data not written).
  bool close() {
    const bool closed = !valid() || ::close(descriptor_) == 0;
    descriptor_ = -1;
    return closed;
  }

 private:
  int descriptor_;
};

}  // namespace uf2kit
