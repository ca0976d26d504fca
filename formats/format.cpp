#include <uf2kit/elf.h>
#include <uf2kit/format.h>
#include <uf2kit/hex.h>
#include <uf2kit/srec.h>
#include <uf2kit/uf2.h>

namespace uf2kit {

Format detect_format(ByteView input) {
  if (is_uf2(input)) return Format::uf2;
  if (is_elf(input)) return Format::elf;
  if (is_hex(input)) return Format::hex;
  if (is_srec(input)) return Format::srec;
  return Format::binary;
}

std::string_view format_name(Format format) {
  switch (format) {
    case Format::uf2: return "UF2";
    case Format::elf: return "ELF";
    case Format::hex: return "Intel HEX";
    case Format::srec: return "S-record";
    case Format::binary: return "binary image";
  }
  return "binary image";
}

}  // namespace uf2kit
