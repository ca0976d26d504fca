// uf2kit: converts firmware images between binary, Intel HEX and UF2, and
// flashes boards waiting in UF2 bootloader mode.
#include <iostream>
#include <new>
#include <stdexcept>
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

namespace {

// Parses the command line and runs it; every early end arrives as an exception.
int run_command_line(const std::vector<std::string>& args) {
  using namespace uf2kit;
  const Options options = parse_options(args);
  if (options.help) {
    std::cout << help_text();
    return 0;
  }
  remove_temporary_file_on_signal();
  run(options, std::cout, std::cerr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using uf2kit::Failure;
#ifdef _WIN32
  // Lines end in LF alone, as on every other platform, and nothing written
  // to standard output is changed on the way.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = 1;
  try {
    status = run_command_line(args);
  } catch (const Failure& failure) {
    (failure.stream() == Failure::Stream::report ? std::cout : std::cerr) << failure.what() << '\n';
    status = failure.status();
  } catch (const std::bad_alloc&) {
    std::cerr << "Not enough memory for this image\n";
  } catch (const std::length_error&) {
    std::cerr << "Not enough memory for this image\n";
  } catch (const std::exception& failure) {  // the library's errors: the message is all
    std::cerr << failure.what() << '\n';
  }
  std::cout.flush();
  return std::cout || status != 0 ? status : 1;
}
