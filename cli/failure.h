// How a run of the command ends early: one type for every failure, carrying
// its message, stream and status. The command line throws only this; the
// library's errors become one at the top of the program.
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

// A failure whose message goes with the progress lines, status 1.
[[noreturn]] inline void fail_on_report_stream(const std::string& message) {
  throw Failure(message, Failure::Stream::report, 1);
}

// A failure reported on standard error, status 1.
[[noreturn]] inline void fail_on_standard_error(const std::string& message) {
  throw Failure(message, Failure::Stream::error, 1);
}

}  // namespace uf2kit
