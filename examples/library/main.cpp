// Converts a binary image to UF2 in memory with the uf2kit library and prints
// how many blocks it makes, then unpacks the UF2 again to show the round trip.
//
//   uf2_blocks [IMAGE [BASE]]
//
// Without IMAGE it converts a small built-in buffer.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <uf2kit/uf2kit.h>

namespace {

uf2kit::Bytes read_image(const char* path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error(std::string("cannot read ") + path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const uf2kit::Bytes image =
        argc > 1 ? read_image(argv[1]) : uf2kit::Bytes{0xde, 0xad, 0xbe, 0xef};

    uf2kit::RunState state;  // base 0x2000
    if (argc > 2) state.appstartaddr = std::strtoll(argv[2], nullptr, 0);
    state.familyid = *uf2kit::family_by_name("samd51");

    const uf2kit::Bytes uf2 = uf2kit::convert_to_uf2(image, state);
    std::cout << uf2.size() / uf2kit::UF2_BLOCK_SIZE << " blocks\n";

    // Unpacking gives the image back, padded with zeros to whole pages.
    uf2kit::RunState unpacked_state;
    const uf2kit::Bytes unpacked = uf2kit::convert_from_uf2(
        uf2, unpacked_state, [](std::string_view line) { std::cerr << line << '\n'; });
    const bool same = unpacked.size() >= image.size() &&
                      std::equal(image.begin(), image.end(), unpacked.begin()) &&
                      (image.empty() || unpacked_state.appstartaddr == state.appstartaddr);
    std::cout << "round trip " << (same ? "ok" : "FAILED") << '\n';
    return same ? 0 : 1;
  } catch (const uf2kit::ConversionError& failure) {
    std::cerr << failure.what() << '\n';
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << '\n';
  }
  return 1;
}
