// Converts a binary image to UF2 in memory with the uf2kit library and prints
// how many blocks it makes, then unpacks the UF2 again to show the round trip.
//
//   uf2_blocks [IMAGE [BASE [OUTPUT]]]
//
// Without IMAGE it converts a small built-in buffer. With OUTPUT it also
// streams the UF2 into that file piece by piece, as a large image would be
// written without holding all of its UF2 in memory.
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

std::uint32_t address_from(const char* text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 0);
  if (*text == '\0' || *end != '\0' || value > 0xFFFFFFFF)
    throw std::runtime_error(std::string("not a 32-bit address: ") + text);
  return static_cast<std::uint32_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const uf2kit::Bytes image =
        argc > 1 ? read_image(argv[1]) : uf2kit::Bytes{0xde, 0xad, 0xbe, 0xef};

    uf2kit::Uf2Settings settings;  // base 0x2000
    if (argc > 2) settings.appstartaddr = address_from(argv[2]);
    settings.familyid = uf2kit::family_by_name("samd51");

    const uf2kit::Bytes uf2 = uf2kit::convert_to_uf2(image, settings);
    std::cout << uf2.size() / uf2kit::UF2_BLOCK_SIZE << " blocks\n";

    if (argc > 3) {
      std::ofstream output(argv[3], std::ios::binary);
      uf2kit::write_uf2_of_image(image, settings, [&output](uf2kit::ByteView piece) {
        output.write(reinterpret_cast<const char*>(piece.data()),
                     static_cast<std::streamsize>(piece.size()));
      });
      if (!output.flush()) throw std::runtime_error(std::string("cannot write ") + argv[3]);
    }

    // Unpacking gives the image back, padded with zeros to whole pages, and
    // the address it starts at.
    const uf2kit::UnpackedImage unpacked =
        uf2kit::convert_from_uf2(uf2, [](std::string_view line) { std::cerr << line << '\n'; });
    const bool same = unpacked.image.size() >= image.size() &&
                      std::equal(image.begin(), image.end(), unpacked.image.begin()) &&
                      (image.empty() || unpacked.start_address == settings.appstartaddr);
    std::cout << "round trip " << (same ? "ok" : "FAILED") << '\n';
    return same ? 0 : 1;
  } catch (const std::exception& failure) {  // uf2kit::ConversionError among them
    std::cerr << failure.what() << '\n';
  }
  return 1;
}
