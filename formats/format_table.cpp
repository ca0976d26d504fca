#include "formats/format_table.h"

#include <array>

#include "formats/carray_stream.h"
#include "formats/record_output.h"
#include <uf2kit/carray.h>
#include <uf2kit/elf.h>
#include <uf2kit/hex.h>
#include <uf2kit/srec.h>
#include <uf2kit/uf2.h>

namespace uf2kit {

namespace {

PageImage read_hex_input(const InputSource& input) { return read_hex(input); }
PageImage read_srec_input(const InputSource& input) { return read_srec(input); }
PageImage read_elf_input(const InputSource& input) { return read_elf(input); }

FormatDescription describe_uf2_input(ByteView input) { return describe_uf2(input); }
FormatDescription describe_elf_input(ByteView input) { return describe_elf(input); }
// describe_hex returns a DataImageInfo; a function pointer must match exactly, so the conversion
// to the FormatDescription variant happens here.
FormatDescription describe_hex_input(ByteView input) { return describe_hex(text_of(input)); }
FormatDescription describe_srec_input(ByteView input) { return describe_srec(text_of(input)); }
FormatDescription describe_binary_input(ByteView) { return std::monostate{}; }

std::uint64_t uf2_size(const Image& image, const ImageOutputSettings&) {
  check_uf2_of_image_pages(image);
  return uf2_size_of_image_pages(image);
}
void write_uf2(const Image& image, const ImageOutputSettings& settings, const ByteSink& sink) {
  write_uf2_of_image_pages(image, settings.family, settings.gap_fill, sink);
}

std::uint64_t binary_size(const Image& image, const ImageOutputSettings&) {
  check_binary_of_image(image);
  return binary_size_of_image(image);
}
void write_binary(const Image& image, const ImageOutputSettings& settings, const ByteSink& sink) {
  write_binary_of_image(image, settings.gap_fill, sink);
}

std::uint64_t hex_size(const Image& image, const ImageOutputSettings&) {
  return hex_size_of_image(image);
}
void write_hex(const Image& image, const ImageOutputSettings&, const ByteSink& sink) {
  write_hex_of_image(image, sink);
}

std::uint64_t srec_size(const Image& image, const ImageOutputSettings&) {
  return srec_size_of_image(image);
}
void write_srec(const Image& image, const ImageOutputSettings& settings, const ByteSink& sink) {
  write_srec_of_image(image, settings.start, sink);
}

void write_hex_of_lone_binary(const InputSource& input, std::uint64_t address,
                              const ImageOutputSettings&, const ByteSink& sink) {
  write_hex_of_binary(input, address, sink);
}
void write_srec_of_lone_binary(const InputSource& input, std::uint64_t address,
                               const ImageOutputSettings& settings, const ByteSink& sink) {
  write_srec_of_binary(input, address, settings.start, sink);
}

// The text's length follows from the number of image bytes and the array name, so the image must
// first pass the same check as binary output.
std::uint64_t carray_size_of(const Image& image, const ImageOutputSettings& settings) {
  check_binary_of_image(image);
  return carray_size(binary_size_of_image(image), settings.carray_name);
}
void write_carray_of(const Image& image, const ImageOutputSettings& settings,
                     const ByteSink& sink) {
  // The array holds the same bytes as binary output, gap fill included. The lambda captures by
  // reference and is valid only during this call.
  write_carray_stream(
      [&image, &settings](const ByteSink& bytes) {
        write_binary_of_image(image, settings.gap_fill, bytes);
      },
      binary_size_of_image(image), sink, settings.carray_name);
}

constexpr std::array<FormatEntry, 6> FORMATS{{
    {Format::uf2, OutputKind::uf2, "UF2", "uf2", "uf2", "", "uf2", is_uf2, nullptr,
     describe_uf2_input, uf2_size, write_uf2, nullptr, nullptr},
    {Format::elf, std::nullopt, "ELF", "elf", "", "", "", is_elf, read_elf_input,
     describe_elf_input, nullptr, nullptr, nullptr, nullptr},
    {Format::hex, OutputKind::hex, "Intel HEX", "hex", "hex", "ihex", "hex", is_hex, read_hex_input,
     describe_hex_input, hex_size, write_hex, hex_size_of_binary, write_hex_of_lone_binary},
    {Format::srec, OutputKind::srec, "S-record", "srec", "srec", "", "srec", is_srec,
     read_srec_input, describe_srec_input, srec_size, write_srec, srec_size_of_binary,
     write_srec_of_lone_binary},
    {Format::binary, OutputKind::binary, "binary image", "binary", "bin", "binary", "bin", nullptr,
     nullptr, describe_binary_input, binary_size, write_binary, nullptr, nullptr},
    {std::nullopt, OutputKind::carray, "C array", "c", "c", "", "h", nullptr, nullptr, nullptr,
     carray_size_of, write_carray_of, nullptr, nullptr},
}};

}  // namespace

std::span<const FormatEntry> format_table() { return FORMATS; }

const FormatEntry& entry_of(Format format) {
  // The C array row has no input format, and an empty optional never equals a Format, so it cannot
  // match here.
  for (const FormatEntry& entry : FORMATS)
    if (entry.input == format) return entry;
  return FORMATS[4];  // the binary image: whatever nothing else is
}

const FormatEntry& entry_of(OutputKind kind) {
  for (const FormatEntry& entry : FORMATS)
    if (entry.output == kind) return entry;
  // Reached only for a kind that no row lists; the result is then the UF2 row.
  return FORMATS[0];
}

}  // namespace uf2kit
