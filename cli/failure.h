// How a run of the command ends early: one type for every failure, carrying
// its message, stream and status. The command line throws only this; the
// library's errors become one at the top of the program.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace uf2kit {

class Failure : public std::runtime_error {
 public:
  enum class Stream {
    report,  // where the run's progress lines go (standard output)
    error,   // standard error
  };

  // `advice`, when not empty, follows the message on standard error: what
  // the user can do about it.
  Failure(const std::string& message, Stream stream, int status, std::string advice = {})
      : std::runtime_error(message), stream_(stream), status_(status), advice_(std::move(advice)) {}

  Stream stream() const { return stream_; }
  int status() const { return status_; }
  const std::string& advice() const { return advice_; }

 private:
  Stream stream_;
  int status_;
  std::string advice_;
};

// A failure whose message goes with the progress lines, status 1; the
// advice, if any, follows on standard error.
[[noreturn]] inline void fail_on_report_stream(const std::string& message,
                                               std::string advice = {}) {
  throw Failure(message, Failure::Stream::report, 1, std::move(advice));
}

// A failure reported on standard error, status 1.
[[noreturn]] inline void fail_on_standard_error(const std::string& message) {
  throw Failure(message, Failure::Stream::error, 1);
}

// A failure whose reasons were all reported as they arose: status 1 and no
// further message.
[[noreturn]] inline void fail_quietly() { throw Failure("", Failure::Stream::error, 1); }

}  // namespace uf2kit
