// How a run of the command ends early: one type for every failure the
// command line itself reports, carrying its message, stream and status.
#pragma once

#include <stdexcept>
#include <string>

namespace uf2kit {

class Failure : public std::runtime_error {
 public:
  enum class Stream {
    report,  // where the run's progress lines go (standard output)
    error,   // standard error
  };

  Failure(const std::string& message, Stream stream, int status)
      : std::runtime_error(message), stream_(stream), status_(status) {}

  Stream stream() const { return stream_; }
  int status() const { return status_; }

 private:
  Stream stream_;
  int status_;
};

// A user-facing error: the message goes with the progress lines, status 1.
[[noreturn]] inline void error(const std::string& message) {
  throw Failure(message, Failure::Stream::report, 1);
}

// A failure reported on standard error, status 1.
[[noreturn]] inline void fail(const std::string& message) {
  throw Failure(message, Failure::Stream::error, 1);
}

// A failure whose reasons were all reported as they arose: status 1 and no
// further message.
[[noreturn]] inline void fail_quietly() { throw Failure("", Failure::Stream::error, 1); }

}  // namespace uf2kit
