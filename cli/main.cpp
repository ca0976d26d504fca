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

#include "cli/files.h"
#include "cli/flow.h"
#include "cli/options.h"

int main(int argc, char** argv) {
  using namespace uf2kit;
#ifdef _WIN32
  // Lines end in LF alone, as on every other platform, and nothing written
  // to standard output is changed on the way.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParseResult parsed = parse_options(args);
  if (std::holds_alternative<HelpRequested>(parsed)) {
    std::cout << help_text();
    return 0;
  }
  if (const auto* usage = std::get_if<UsageError>(&parsed)) {
    std::cerr << usage_line() << "uf2kit: error: " << usage->message << '\n';
    return 2;
  }

  remove_temporary_file_on_signal();
  try {
    run(std::get<Options>(parsed), std::cout);
    std::cout.flush();
    return std::cout ? 0 : 1;
  } catch (const UserError& failure) {
    std::cout << failure.message << '\n';
  } catch (const std::bad_alloc&) {
    std::cerr << "Not enough memory for this image\n";
  } catch (const std::length_error&) {
    std::cerr << "Not enough memory for this image\n";
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << '\n';
  }
  return 1;
}
