#include <algorithm>
#include <memory>
#include <string>

#include "formats/block_encoding.h"
#include "formats/format_table.h"
#include "formats/image.h"
#include "formats/piece_buffer.h"
#include "formats/uf2_blocks.h"
#include <uf2kit/bin_to_uf2.h>
#include <uf2kit/carray.h>
#include <uf2kit/conversion.h>
#include <uf2kit/error.h>
#include <uf2kit/hex.h>
#include <uf2kit/pages.h>
#include <uf2kit/uf2_to_bin.h>

namespace uf2kit {

namespace {

bool fits_u32(std::int64_t value) { return value >= 0 && value <= 0xFFFFFFFFll; }

// A setting as a refusal names it: as the user wrote it, else in hexadecimal.
std::string named(const std::string& text, std::int64_t value) {
  return text.empty() ? format_hex(value) : text;
}

// The family for the blocks about to be encoded; only then must it fit.
std::optional<std::uint32_t> family_for_blocks(const ConversionSettings& settings) {
  if (!settings.familyid) return std::nullopt;
  if (!fits_u32(*settings.familyid))
    throw ConversionError("Family ID " + named(settings.family_text, *settings.familyid) +
                          " does not fit in 32 bits");
  return static_cast<std::uint32_t>(*settings.familyid);
}

// The family -f picks among a UF2 file's: one that cannot be a family picks none of them.
std::optional<std::uint32_t> family_picked(const ConversionSettings& settings) {
  if (!settings.familyid) return std::nullopt;
  return static_cast<std::uint32_t>(fits_u32(*settings.familyid) ? *settings.familyid : 0);
}

// Boards are given the output itself when it is UF2.
void blocks_are_output(Conversion& conversion) {
  conversion.blocks = conversion.write;
  conversion.blocks_size = conversion.size;
}

void blocks_are_input(Conversion& conversion, const InputSource& input) {
  conversion.blocks = [input](const ByteSink& sink) {
    for_each_piece(input, MAX_PIECE_SIZE, [&sink](std::uint64_t, ByteView piece) { sink(piece); });
  };
  conversion.blocks_size = input.size;
  conversion.blocks_as_input = true;
}

// A UF2 file's chosen blocks, numbered as one run.
void blocks_renumbered(Conversion& conversion, const InputSource& input,
                       std::shared_ptr<const Uf2Blocks> blocks,
                       std::optional<std::uint32_t> family) {
  conversion.blocks = [input, blocks, family](const ByteSink& sink) {
    write_renumbered(input, *blocks, family, sink);
  };
  conversion.blocks_size = std::uint64_t{blocks->size()} * UF2_BLOCK_SIZE;
}

// A UF2 file's good blocks, read once, unpacked to a binary image.
Conversion from_uf2(const InputSource& input, std::shared_ptr<const Uf2Blocks> kept,
                    const ConversionSettings& settings, const NoticeSink& notices) {
  const Uf2Contents contents = contents_of_blocks(*kept, input.size, notices, false);
  return {Format::uf2, OutputKind::binary, contents.image_size,
          contents.start_address ? std::int64_t{*contents.start_address} : settings.appstartaddr,
          [input, kept, size = contents.image_size, fill = settings.gap_fill](
              const ByteSink& sink) { write_image_of_blocks(input, *kept, size, sink, fill); }};
}

// HEX, ELF and S-record data, gathered into pages, become UF2. The checks
// come as the first block's header is written: its address, then the family,
// then the other pages.
Conversion from_pages(Format format, PageImage read, const ConversionSettings& settings) {
  auto pages = std::make_shared<const PageImage>(std::move(read));
  std::optional<std::uint32_t> familyid;
  if (!pages->pages().empty()) {
    if (pages->pages().front().addr <= 0xFFFFFFFFu) familyid = family_for_blocks(settings);
    check_uf2_of_pages(*pages);
  }
  Conversion conversion{
      format, OutputKind::uf2, uf2_size_of_pages(*pages),
      pages->start_address ? std::int64_t{*pages->start_address} : settings.appstartaddr,
      [pages, familyid, fill = settings.gap_fill](const ByteSink& sink) {
        write_uf2_of_pages(*pages, familyid, sink, fill);
      }};
  blocks_are_output(conversion);
  return conversion;
}

// The UF2 a binary image becomes, checked.
Conversion uf2_of_binary(const InputSource& input, const ConversionSettings& settings) {
  Uf2Settings uf2;
  uf2.gap_fill = settings.gap_fill;
  if (input.size != 0) {
    if (!fits_u32(settings.appstartaddr))
      throw ConversionError("Target address " + named(settings.base_text, settings.appstartaddr) +
                            " does not fit in 32 bits");
    uf2.appstartaddr = static_cast<std::uint32_t>(settings.appstartaddr);
    uf2.familyid = family_for_blocks(settings);
  }
  check_uf2_of_image(input.size, uf2);
  Conversion conversion{
      Format::binary, OutputKind::uf2, uf2_size_of_image(input.size), settings.appstartaddr,
      [input, uf2](const ByteSink& sink) { write_uf2_of_image(input, uf2, sink); }};
  blocks_are_output(conversion);
  return conversion;
}

// A binary image becomes UF2, or C array source when asked for. C array
// source that -O asked for goes to boards as the UF2 of the same image, when
// the image can be UF2; that of --carray never goes to a board.
Conversion from_binary(const InputSource& input, const ConversionSettings& settings,
                       bool carray_blocks) {
  refuse_broken_hex(input);
  refuse_utf16_text(input);
  if (!settings.carray) return uf2_of_binary(input, settings);
  Conversion conversion{Format::binary, OutputKind::carray,
                        carray_size(input.size, settings.carray_name), settings.appstartaddr,
                        [input, name = settings.carray_name](const ByteSink& sink) {
                          write_carray(input, sink, name);
                        }};
  if (carray_blocks) {
    try {
      const Conversion uf2 = uf2_of_binary(input, settings);
      conversion.blocks = uf2.blocks;
      conversion.blocks_size = uf2.blocks_size;
    } catch (const ConversionError&) {
      // No UF2 for a board: a drive is then refused as for --carray.
    }
  }
  return conversion;
}

// One input without an output kind or address: the conversion it has
// always had. A UF2 file of several families needs one picked, and its
// blocks are then unpacked as an image; a UF2 file of several runs goes to
// a board numbered as one.
Conversion single(const ConversionInput& input, Format format, const ConversionSettings& settings,
                  const NoticeSink& notices);

struct Resolved {
  const ConversionInput* input;
  Format format;
};

Conversion from_image(std::span<const Resolved> inputs, OutputKind kind,
                      const ConversionSettings& settings, const NoticeSink& notices);

Conversion single(const ConversionInput& input, Format format, const ConversionSettings& settings,
                  const NoticeSink& notices) {
  const InputSource& bytes = input.source;
  if (format == Format::binary) {
    ConversionSettings placed = settings;
    if (input.address) {
      placed.appstartaddr = *input.address;
      placed.base_text.clear();
    }
    return from_binary(bytes, placed, settings.output.has_value());
  }
  if (format != Format::uf2) return from_pages(format, entry_of(format).read(bytes), settings);

  auto blocks = std::make_shared<Uf2Blocks>(good_blocks(bytes, [](std::string_view) {}));
  if (families_of(*blocks).size() > 1) {
    *blocks = chosen_blocks(*blocks, family_picked(settings), input.name);
    const Resolved only{&input, format};
    Conversion conversion = from_image({&only, 1}, OutputKind::binary, settings, notices);
    blocks_renumbered(conversion, bytes, blocks, std::nullopt);
    return conversion;
  }
  Conversion conversion = from_uf2(bytes, blocks, settings, notices);
  if (const std::size_t runs = runs_of(*blocks); runs > 1) {
    blocks_renumbered(conversion, bytes, blocks, std::nullopt);
    conversion.runs_note = runs_note(input.name, runs);
  } else {
    blocks_are_input(conversion, bytes);
  }
  return conversion;
}

// A UF2 input alone, written as UF2: its chosen blocks as they are, numbered
// as one run, with the family given.
Conversion uf2_renumbered(const ConversionInput& input, const ConversionSettings& settings,
                          const NoticeSink& notices) {
  auto blocks = std::make_shared<const Uf2Blocks>(
      chosen_blocks(good_blocks(input.source, notices), family_picked(settings), input.name));
  const std::optional<std::uint32_t> family = family_for_blocks(settings);
  Conversion conversion{Format::uf2,
                        OutputKind::uf2,
                        0,
                        blocks->empty() ? settings.appstartaddr : blocks->front().address,
                        {}};
  blocks_renumbered(conversion, input.source, blocks, family);
  conversion.write = conversion.blocks;
  conversion.size = conversion.blocks_size;
  if (const std::size_t runs = runs_of(*blocks); runs > 1)
    conversion.runs_note = runs_note(input.name, runs);
  return conversion;
}

// The memory one input gives the image.
PageImage pages_of(const Resolved& input, const ConversionSettings& settings,
                   const NoticeSink& notices, std::vector<std::uint32_t>& families) {
  const InputSource& bytes = input.input->source;
  if (input.format != Format::uf2) return entry_of(input.format).read(bytes);
  const Uf2Blocks blocks =
      chosen_blocks(good_blocks(bytes, notices), family_picked(settings), input.input->name);
  families = families_of(blocks);
  return pages_of_blocks(bytes, blocks, input.input->name);
}

std::int64_t address_of(const ConversionInput& input, const ConversionSettings& settings) {
  return input.address.value_or(settings.appstartaddr);
}

// Places a binary image in the image piece by piece; returns the first
// address it shares with what was there, as Image::add does.
std::optional<std::uint64_t> add_in_pieces(Image& image, std::uint64_t address,
                                           const InputSource& input) {
  std::optional<std::uint64_t> shared;
  if (input.size != 0)
    image.reserve_more(static_cast<std::size_t>((address + input.size - 1) / UF2_PAGE_SIZE -
                                                address / UF2_PAGE_SIZE + 1));
  for_each_piece(input, INPUT_PIECE_SIZE, [&](std::uint64_t offset, ByteView piece) {
    const std::optional<std::uint64_t> here = image.add(address + offset, piece);
    if (!shared) shared = here;
  });
  return shared;
}

// Where a binary image goes in the image; none for an empty one, which adds
// nothing. Refuses one that leaves the 32-bit range.
std::optional<std::uint64_t> placed_binary(const ConversionInput& input,
                                           const ConversionSettings& settings) {
  refuse_broken_hex(input.source);
  refuse_utf16_text(input.source);
  if (input.source.size == 0) return std::nullopt;
  const std::int64_t address = address_of(input, settings);
  if (!fits_u32(address))
    throw ConversionError(
        "Target address " +
        (input.address ? format_hex(address) : named(settings.base_text, address)) +
        " does not fit in 32 bits");
  const std::uint64_t end = static_cast<std::uint64_t>(address) + input.source.size;
  if (end > 0x100000000u) refuse_target_address(0x100000000u);
  return static_cast<std::uint64_t>(address);
}

// Places a binary image in the image, as placed_binary places it.
std::optional<std::uint64_t> add_binary(Image& image, const ConversionInput& input,
                                        const ConversionSettings& settings) {
  const std::optional<std::uint64_t> address = placed_binary(input, settings);
  if (!address) return std::nullopt;
  return add_in_pieces(image, *address, input.source);
}

// What the outputs of an image that starts at `start` need. `uf2_family` is
// the one family of the image's UF2 inputs, which its blocks keep unless -f
// gives another.
ImageOutputSettings output_settings(const ConversionSettings& settings, std::int64_t start,
                                    std::optional<std::uint32_t> uf2_family) {
  ImageOutputSettings output;
  output.family = family_for_blocks(settings);
  if (!settings.familyid && uf2_family) output.family = uf2_family;
  output.gap_fill = settings.gap_fill;
  output.carray_name = settings.carray_name;
  output.start = static_cast<std::uint32_t>(fits_u32(start) ? start : 0);
  return output;
}

// True when the input gives a byte at `address`; read again, as this is
// asked only to name an overlap.
bool gives(const Resolved& input, std::uint64_t address, const ConversionSettings& settings) {
  if (input.format == Format::binary) {
    const std::int64_t first = address_of(*input.input, settings);
    return first >= 0 && address >= static_cast<std::uint64_t>(first) &&
           address < static_cast<std::uint64_t>(first) + input.input->source.size;
  }
  std::vector<std::uint32_t> families;
  const PageImage pages = pages_of(
      input, settings, [](std::string_view) {}, families);
  Image alone;
  alone.add(pages);
  return alone.add(address, std::array<std::uint8_t, 1>{}).has_value();
}

Conversion from_image(std::span<const Resolved> inputs, OutputKind kind,
                      const ConversionSettings& settings, const NoticeSink& notices) {
  auto image = std::make_shared<Image>();
  std::optional<std::vector<std::uint32_t>> uf2_families;  // the same in every UF2 input
  bool mixed_families = false;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    std::optional<std::uint64_t> shared;
    try {
      if (inputs[i].format == Format::binary) {
        shared = add_binary(*image, *inputs[i].input, settings);
      } else {
        std::vector<std::uint32_t> families;
        shared = image->add(pages_of(inputs[i], settings, notices, families));
        if (inputs[i].format == Format::uf2) {
          if (uf2_families && *uf2_families != families) mixed_families = true;
          uf2_families = families;
        }
      }
    } catch (const InputError& fault) {
      // Among several inputs, which one is at fault is half the message.
      if (inputs.size() == 1) throw;
      throw fault.in_input(inputs[i].input->name);
    }
    if (!shared) continue;
    for (std::size_t j = 0; j < i; ++j)
      if (gives(inputs[j], *shared, settings))
        throw ConversionError(inputs[i].input->name + " overlaps " + inputs[j].input->name +
                              " at " + format_hex(*shared));
    throw ConversionError(inputs[i].input->name + " gives address " + format_hex(*shared) +
                          " twice");
  }
  image->finish();

  const std::int64_t start = image->runs().empty()
                                 ? settings.appstartaddr
                                 : static_cast<std::int64_t>(image->runs().front().first);
  const bool one_family = uf2_families && !mixed_families && uf2_families->size() == 1;
  const ImageOutputSettings output = output_settings(
      settings, start, one_family ? std::optional(uf2_families->front()) : std::nullopt);

  const FormatEntry& entry = entry_of(kind);
  auto source = [image, output](const FormatEntry& writer) -> ByteSource {
    return [image, output, write = writer.write](const ByteSink& sink) {
      write(*image, output, sink);
    };
  };
  Conversion conversion{inputs.front().format, kind, entry.size(*image, output), start,
                        source(entry)};
  for (const ImageRun& run : image->runs())
    conversion.ranges.push_back({static_cast<std::uint32_t>(run.first), run.end});
  const FormatEntry& uf2 = entry_of(OutputKind::uf2);
  conversion.blocks = source(uf2);
  conversion.blocks_size = uf2.size(*image, output);
  return conversion;
}

// The input behind `lead` bytes of `fill`.
InputSource behind_fill(const InputSource& input, std::size_t lead, std::uint8_t fill) {
  if (lead == 0) return input;
  return {lead + input.size,
          [input, lead, fill](std::uint64_t offset, std::span<std::uint8_t> into) {
            const std::size_t filled =
                offset < lead ? std::min(into.size(), lead - static_cast<std::size_t>(offset)) : 0;
            std::fill_n(into.begin(), filled, fill);
            if (filled < into.size()) input.read_at(offset + filled - lead, into.subspan(filled));
          }};
}

// The UF2 blocks of the pages a binary image placed at `address` fills, as
// the image gathered from it gives them: the image from the start of its
// first page, the bytes before it filled.
void blocks_of_pages(Conversion& conversion, const InputSource& input, std::uint64_t address,
                     const ImageOutputSettings& output) {
  const auto lead = static_cast<std::size_t>(address % UF2_PAGE_SIZE);
  const InputSource from_page = behind_fill(input, lead, output.gap_fill);
  const Uf2Settings uf2{static_cast<std::uint32_t>(address - lead), output.family, output.gap_fill};
  conversion.blocks = [from_page, uf2](const ByteSink& sink) {
    write_uf2_of_image(from_page, uf2, sink);
  };
  conversion.blocks_size = uf2_size_of_image(from_page.size);
}

// A binary image alone, written as records straight from its input: the
// output, the summary and the blocks for a board all as from the image it
// makes, which is never gathered.
Conversion from_lone_binary(const ConversionInput& input, const FormatEntry& entry,
                            const ConversionSettings& settings) {
  const std::optional<std::uint64_t> address = placed_binary(input, settings);
  const std::uint64_t first = address.value_or(0);
  const std::int64_t start = address ? static_cast<std::int64_t>(first) : settings.appstartaddr;
  const ImageOutputSettings output = output_settings(settings, start, std::nullopt);
  Conversion conversion{Format::binary, *entry.output,
                        entry.lone_binary_size(first, input.source.size), start,
                        [source = input.source, first, output, write = entry.write_lone_binary](
                            const ByteSink& sink) { write(source, first, output, sink); }};
  if (address)
    conversion.ranges.push_back({static_cast<std::uint32_t>(first), first + input.source.size});
  blocks_of_pages(conversion, input.source, first, output);
  return conversion;
}

// Refuses an address given to an input that carries its own.
void check_address(const ConversionInput& input, Format format) {
  if (input.address && format != Format::binary)
    throw ConversionError(input.name + ": " + std::string(format_name(format)) +
                          " input carries its own addresses; only a binary image takes @ADDRESS");
}

}  // namespace

std::string_view extension(OutputKind kind) { return entry_of(kind).extension; }

std::optional<OutputKind> output_kind_named(std::string_view name) {
  for (const FormatEntry& entry : format_table())
    if (entry.output && !name.empty() && (name == entry.option || name == entry.alias))
      return entry.output;
  return std::nullopt;
}

std::string output_kind_names() {
  std::string names;
  for (const OutputKind kind :
       {OutputKind::uf2, OutputKind::binary, OutputKind::hex, OutputKind::srec, OutputKind::carray})
    names += (names.empty() ? "" : ", ") + std::string(entry_of(kind).option);
  return names;
}

Conversion plan_conversion(std::span<const ConversionInput> inputs,
                           const ConversionSettings& settings, const NoticeSink& notices) {
  if (inputs.empty()) throw ConversionError("No input to convert");
  std::vector<Resolved> resolved;
  for (const ConversionInput& input : inputs) {
    const Format format = input.format ? *input.format : detect_format(input.source);
    check_address(input, format);
    resolved.push_back({&input, format});
  }
  const Resolved& first = resolved.front();
  if (resolved.size() == 1 && !settings.output)
    return single(*first.input, first.format, settings, notices);

  bool all_binary = true;
  for (const Resolved& input : resolved) all_binary = all_binary && input.format == Format::binary;
  const OutputKind kind = settings.output                 ? *settings.output
                          : settings.carray && all_binary ? OutputKind::carray
                                                          : OutputKind::uf2;
  if (resolved.size() == 1) {
    // One input keeps the UF2 or C array it has always had.
    if (first.format == Format::uf2 && kind == OutputKind::uf2)
      return uf2_renumbered(*first.input, settings, notices);
    if (first.format != Format::uf2 && kind == OutputKind::uf2)
      return single(*first.input, first.format, settings, notices);
    if (first.format == Format::binary && kind == OutputKind::carray) {
      ConversionSettings carray = settings;
      carray.carray = true;
      return single(*first.input, first.format, carray, notices);
    }
    // A binary image alone goes to record text straight from its pieces.
    if (first.format == Format::binary && entry_of(kind).write_lone_binary)
      return from_lone_binary(*first.input, entry_of(kind), settings);
  }
  return from_image(resolved, kind, settings, notices);
}

Conversion plan_conversion(ByteView input, Format format, const ConversionSettings& settings,
                           const NoticeSink& notices) {
  const ConversionInput only{input, format};
  return plan_conversion(std::span(&only, 1), settings, notices);
}

Conversion plan_conversion(ByteView input, const ConversionSettings& settings,
                           const NoticeSink& notices) {
  return plan_conversion(input, detect_format(input), settings, notices);
}

Bytes convert_from_hex_to_uf2(std::string_view text, ConversionSettings& settings) {
  const Conversion conversion =
      plan_conversion(bytes_of(text), Format::hex, settings, [](std::string_view) {});
  Bytes uf2;
  uf2.reserve(static_cast<std::size_t>(conversion.size));
  conversion.write(append_to(uf2));
  settings.appstartaddr = conversion.start_address;
  return uf2;
}

}  // namespace uf2kit
