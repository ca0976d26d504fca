// Converts four bytes of Intel HEX text to UF2 and says what came out.
#include <cstdio>
#include <iostream>
#include <string_view>

#include <uf2kit/uf2kit.h>

int main() {
  // The type 04 record sets the upper address half to 0x1000, so the data bytes 01 02 03 04 at
  // offset 0 belong at 0x10000000.
  const std::string_view hex = ":020000041000EA\n:0400000001020304F2\n:00000001FF\n";
  uf2kit::ConversionSettings settings;
  settings.familyid = uf2kit::family_by_name("nrf52");
  const uf2kit::Conversion plan =
      uf2kit::plan_conversion(uf2kit::bytes_of(hex), settings, [](std::string_view) {});
  uf2kit::Bytes uf2;
  plan.write([&uf2](uf2kit::ByteView piece) { uf2.insert(uf2.end(), piece.begin(), piece.end()); });
  // Exactly one block must come out, which also keeps the payload reads below within the buffer.
  if (uf2.size() != plan.size || uf2.size() != uf2kit::UF2_BLOCK_SIZE) return 1;

  std::cout << uf2kit::format_name(plan.input) << " to " << uf2kit::extension(plan.output) << ": "
            << uf2.size() / uf2kit::UF2_BLOCK_SIZE << " block at "
            << uf2kit::format_hex(plan.start_address) << ", payload";
  for (std::size_t at = uf2kit::UF2_HEADER_SIZE; at < uf2kit::UF2_HEADER_SIZE + 4; ++at) {
    // Holds a space, two hex digits and the terminating NUL, with no room to spare.
    char byte[4];
    std::snprintf(byte, sizeof byte, " %02x", uf2[at]);
    std::cout << byte;
  }
  std::cout << '\n';
}
