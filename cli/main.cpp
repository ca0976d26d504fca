// uf2kit: converts a firmware image (a raw binary image, Intel HEX, S-record,
// ELF or UF2) to UF2, to a raw binary image or to C array source, describes
// it, and flashes boards waiting in UF2 bootloader mode.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <new>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "cli/failure.h"
#include "cli/files.h"
#include "cli/flow.h"
#include "cli/options.h"
#ifdef _WIN32
#include "cli/main_windows.h"
#endif
#include <uf2kit/drives.h>
#include <uf2kit/error.h>
#include <uf2kit/version.h>

namespace {

// Standard output through the C library's stream, as std::cout writes it,
// keeping the reason of the first write that failed: the C library keeps only
// that one did, and after a full buffer was lost not even that.
class StandardOutput : public std::streambuf {
 public:
  // The error number of the first failed write, or 0.
  int error() const { return error_; }

 protected:
  std::streamsize xsputn(const char* text, std::streamsize size) override {
    errno = 0;
    const std::size_t written = std::fwrite(text, 1, static_cast<std::size_t>(size), stdout);
    if (written < static_cast<std::size_t>(size)) failed();
    return static_cast<std::streamsize>(written);
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    errno = 0;
    if (std::fputc(c, stdout) != EOF) return c;
    failed();
    return traits_type::eof();
  }
  int sync() override {
    errno = 0;
    if (std::fflush(stdout) == 0) return 0;
    failed();
    return -1;
  }

 private:
  void failed() {
    if (error_ == 0) error_ = errno != 0 ? errno : EIO;
  }

  int error_ = 0;
};

// The one way a run ends early: whatever was thrown, as a Failure. The
// library's errors carry the whole message a user should see.
uf2kit::Failure failure_of_current_exception() {
  using uf2kit::Failure;
  try {
    throw;
  } catch (const Failure& failure) {
    return failure;
  } catch (const uf2kit::ConversionError& error) {
    return Failure(error.what(), Failure::Stream::error, 1);
  } catch (const uf2kit::DriveError& error) {
    return Failure(error.what(), Failure::Stream::error, 1);
  } catch (const std::bad_alloc&) {
    return Failure("Not enough memory for this image", Failure::Stream::error, 1);
  } catch (const std::length_error&) {
    return Failure("Not enough memory for this image", Failure::Stream::error, 1);
  } catch (const std::exception& error) {  // from the standard library: the message is all
    return Failure(error.what(), Failure::Stream::error, 1);
  }
}

// Parses the command line and runs it; every early end arrives as an exception.
int run_command_line(const std::vector<std::string>& args) {
  using namespace uf2kit;
  const Options options = parse_options(args);
  if (options.help) {
    std::cout << help_text();
    return 0;
  }
  if (options.version) {
    std::cout << "uf2kit " << VERSION << '\n';
    return 0;
  }
  remove_temporary_file_on_signal();
  try {
    run(options, std::cout, std::cerr);
  } catch (...) {
    const Failure failure = failure_of_current_exception();
    // With the data on standard output, the run's messages go to standard error.
    if (failure.stream() != Failure::Stream::report || !writes_data_to_standard_output(options))
      throw failure;
    throw Failure(failure.what(), Failure::Stream::error, failure.status(), failure.advice());
  }
  return 0;
}

}  // namespace

#ifdef _WIN32
// The command line in UTF-16, as Windows holds it, so that every name arrives
// exactly; the program works in UTF-8 from here on.
int wmain(int argc, wchar_t** argv) {
  const std::vector<std::string> args = uf2kit::utf8_arguments(argc, argv);
#else
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
#endif
  using uf2kit::Failure;
  StandardOutput standard_output;
  std::streambuf* const c_library_output = std::cout.rdbuf(&standard_output);
#ifdef _WIN32
  // Lines end in LF alone, as on every other platform, and nothing written
  // to standard output is changed on the way. A console shows the text: its
  // own writer takes over standard output there, after the one above.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  uf2kit::write_consoles_in_unicode();
#endif
  int status = 1;
  try {
    status = run_command_line(args);
  } catch (...) {
    const Failure failure = failure_of_current_exception();
    // A failure whose reasons were all given as they arose has no message.
    if (*failure.what() != '\0')
      (failure.stream() == Failure::Stream::report ? std::cout : std::cerr)
          << failure.what() << '\n';
    // After the message, also where both streams show in one terminal.
    if (!failure.advice().empty()) {
      std::cout.flush();
      std::cerr << failure.advice() << '\n';
    }
    status = failure.status();
  }
  standard_output.pubsync();
  std::cout.rdbuf(c_library_output);
  // Lost progress lines, help or listing fail the run, whatever it did.
  if (const int error = standard_output.error()) {
    std::cerr << "Cannot write standard output: " << std::strerror(error) << '\n';
    return 1;
  }
  return status;
}
