// Inputs for the tests, the fuzz targets and the benchmarks: pseudo-random
// images, Intel HEX text written from an image, S-records, and the memory
// a page image describes. Portable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include <uf2kit/bytes.h>
#include <uf2kit/pages.h>

namespace uf2kit::test {

// The parts one after the other.
Bytes joined(std::initializer_list<ByteView> parts);

// `size` pseudo-random bytes, the same for the same seed on every machine.
Bytes random_bytes(std::size_t size, std::uint64_t seed);

struct HexLayout {
  std::size_t per_record = 16;  // data bytes in each record, 1 to 255
  bool crlf = false;            // CR LF line ends instead of LF
  bool lower_case = false;      // lower-case hexadecimal digits
};

// Intel HEX text that places `image` at `base`, as a linker writes it: data
// records with right checksums, an extended linear address record wherever
// a record starts in another 64 KiB region than the one before (a record may
// run on across the boundary), and the end-of-file record. `base` plus the
// image's size must not pass 2^32.
std::string hex_of(ByteView image, std::uint32_t base, const HexLayout& layout = {});

// One Motorola S-record of `type` ('0' to '9') with an address of
// `address_bytes` bytes, a right byte count and checksum, and no line end.
std::string srec_record(char type, std::size_t address_bytes, std::uint32_t address, ByteView data);

// `size` bytes of the memory `image` describes, from `address`: zero where no page is.
Bytes memory_of(const PageImage& image, std::uint64_t address, std::size_t size);

}  // namespace uf2kit::test
