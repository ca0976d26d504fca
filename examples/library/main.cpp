// Converts a firmware image with the uf2kit library, as the uf2kit command
// does: plan_conversion picks the conversion by the input's format (a binary
// image, Intel HEX, S-record or ELF becomes UF2, a UF2 file a binary image),
// checks it whole and says how large the output is; the plan then streams the
// output. For a binary image it prints how many UF2 blocks it makes and
// unpacks them again to show the round trip.
//
//   uf2_blocks [INPUT [BASE [OUTPUT]]]
//
// Without INPUT it converts a small built-in binary image. BASE is where a
// binary image starts (0x2000 by default). With OUTPUT the output is also
// streamed into that file piece by piece, as a large image would be written
// without holding all of it in memory.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The output of a plan, whole.
uf2kit::Bytes output_of(const uf2kit::Conversion& plan) {
  uf2kit::Bytes output;
  output.reserve(plan.size);
  plan.write([&output](uf2kit::ByteView piece) {
    output.insert(output.end(), piece.begin(), piece.end());
  });
  return output;
}

void print_notice(std::string_view line) { std::cerr << line << '\n'; }

}  // namespace

int main(int argc, char** argv) {
  try {
    const uf2kit::Bytes input =
        argc > 1 ? read_image(argv[1]) : uf2kit::Bytes{0xde, 0xad, 0xbe, 0xef};

    uf2kit::ConversionSettings settings;  // base 0x2000
    if (argc > 2) settings.appstartaddr = address_from(argv[2]);
    settings.familyid = uf2kit::family_by_name("samd51");

    // Throws uf2kit::ConversionError, with the whole message, for an input it
    // cannot convert; nothing is written then.
    const uf2kit::Conversion plan = uf2kit::plan_conversion(input, settings, print_notice);
    std::cerr << uf2kit::format_name(plan.input) << " to " << uf2kit::extension(plan.output) << ", "
              << plan.size << " bytes from " << uf2kit::format_hex(plan.start_address) << '\n';

    if (argc > 3) {
      std::ofstream output(argv[3], std::ios::binary);
      plan.write([&output](uf2kit::ByteView piece) {
        output.write(reinterpret_cast<const char*>(piece.data()),
                     static_cast<std::streamsize>(piece.size()));
      });
      if (!output.flush()) throw std::runtime_error(std::string("cannot write ") + argv[3]);
    }
    if (plan.input != uf2kit::Format::binary) return 0;

    const uf2kit::Bytes uf2 = output_of(plan);
    std::cout << uf2.size() / uf2kit::UF2_BLOCK_SIZE << " blocks\n";

    // Unpacking gives the image back, padded with zeros to whole pages, and
    // the address it starts at.
    const uf2kit::Conversion unpack = uf2kit::plan_conversion(uf2, settings, print_notice);
    const uf2kit::Bytes image = output_of(unpack);
    const bool same = unpack.output == uf2kit::OutputKind::binary && image.size() >= input.size() &&
                      std::equal(input.begin(), input.end(), image.begin()) &&
                      unpack.start_address == settings.appstartaddr;
    std::cout << "round trip " << (same ? "ok" : "FAILED") << '\n';
    return same ? 0 : 1;
  } catch (const std::exception& failure) {  // uf2kit::ConversionError among them
    std::cerr << failure.what() << '\n';
  }
  return 1;
}
