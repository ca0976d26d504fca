// Every format uf2kit reads or writes, once: its names, how it is
// recognised, how it is read into memory, how --info describes it and how an
// image is written in it. The conversion plan, detection and --info look
// formats up here; the readers and writers know nothing of the table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "formats/image.h"
#include <uf2kit/bytes.h>
#include <uf2kit/conversion.h>
#include <uf2kit/format.h>
#include <uf2kit/image_info.h>
#include <uf2kit/pages.h>
#include <uf2kit/uf2_info.h>

namespace uf2kit {

// What --info shows of an input: UF2 blocks, data records or segments, or
// (for a binary image, which holds nothing but its bytes) nothing more.
using FormatDescription = std::variant<std::monostate, Uf2Info, DataImageInfo>;

// What an output needs besides the image.
struct ImageOutputSettings {
  std::optional<std::uint32_t> family;  // of UF2 blocks
  std::uint8_t gap_fill = 0;
  std::string_view carray_name;
  std::uint32_t start = 0;  // the image's start address, for S-record's termination
};

struct FormatEntry {
  std::optional<Format> input;       // none: written only
  std::optional<OutputKind> output;  // none: read only
  std::string_view name;             // in messages and --info: "Intel HEX"
  std::string_view key;              // in JSON: "hex"
  std::string_view option;           // the -O name: "hex"
  std::string_view alias;            // objcopy's -O name, when it differs: "ihex"
  std::string_view extension;        // of a default output file: "hex"
  // True when a buffer is in this format; none: whatever no other format is.
  bool (*detect)(ByteView buf);
  // The memory a data format describes; none for UF2 and binary images,
  // which the conversion reads its own way.
  PageImage (*read)(const InputSource& input);
  FormatDescription (*describe)(ByteView input);
  // An image's size in this output, and the output itself.
  std::uint64_t (*size)(const Image& image, const ImageOutputSettings& settings);
  void (*write)(const Image& image, const ImageOutputSettings& settings, const ByteSink& sink);
  // A lone binary image placed at `address`, written straight from its
  // input: the bytes `write` gives of the image it makes, and their size.
  // None: the image is gathered first.
  std::uint64_t (*lone_binary_size)(std::uint64_t address, std::uint64_t size);
  void (*write_lone_binary)(const InputSource& input, std::uint64_t address,
                            const ImageOutputSettings& settings, const ByteSink& sink);
};

// In detection order: UF2, ELF, Intel HEX, S-record, binary image, C array.
std::span<const FormatEntry> format_table();

const FormatEntry& entry_of(Format format);
const FormatEntry& entry_of(OutputKind kind);

}  // namespace uf2kit
