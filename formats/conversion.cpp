#include <memory>
#include <string>

#include <uf2kit/bin_to_uf2.h>
#include <uf2kit/carray.h>
#include <uf2kit/conversion.h>
#include <uf2kit/elf.h>
#include <uf2kit/error.h>
#include <uf2kit/hex.h>
#include <uf2kit/pages.h>
#include <uf2kit/srec.h>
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

Conversion from_uf2(ByteView input, const ConversionSettings& settings, const NoticeSink& notices) {
  auto contents = std::make_shared<const Uf2Contents>(read_uf2(input, notices));
  return {Format::uf2, OutputKind::binary, contents->image_size,
          contents->start_address ? std::int64_t{*contents->start_address} : settings.appstartaddr,
          [input, contents](const ByteSink& sink) { write_image_of_uf2(input, *contents, sink); }};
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
  return {format, OutputKind::uf2, uf2_size_of_pages(*pages),
          pages->start_address ? std::int64_t{*pages->start_address} : settings.appstartaddr,
          [pages, familyid](const ByteSink& sink) { write_uf2_of_pages(*pages, familyid, sink); }};
}

Conversion from_binary(ByteView input, const ConversionSettings& settings) {
  refuse_broken_hex(input);
  refuse_utf16_text(input);
  if (settings.carray)
    return {Format::binary, OutputKind::carray, carray_size(input.size(), settings.carray_name),
            settings.appstartaddr, [input, name = settings.carray_name](const ByteSink& sink) {
              write_carray(input, sink, name);
            }};

  Uf2Settings uf2;
  if (!input.empty()) {
    if (!fits_u32(settings.appstartaddr))
      throw ConversionError("Target address " + named(settings.base_text, settings.appstartaddr) +
                            " does not fit in 32 bits");
    uf2.appstartaddr = static_cast<std::uint32_t>(settings.appstartaddr);
    uf2.familyid = family_for_blocks(settings);
  }
  check_uf2_of_image(input.size(), uf2);
  return {Format::binary, OutputKind::uf2, uf2_size_of_image(input.size()), settings.appstartaddr,
          [input, uf2](const ByteSink& sink) { write_uf2_of_image(input, uf2, sink); }};
}

}  // namespace

std::string_view extension(OutputKind kind) {
  switch (kind) {
    case OutputKind::uf2: return "uf2";
    case OutputKind::binary: return "bin";
    case OutputKind::carray: return "h";
  }
  return "uf2";
}

Conversion plan_conversion(ByteView input, Format format, const ConversionSettings& settings,
                           const NoticeSink& notices) {
  switch (format) {
    case Format::uf2: return from_uf2(input, settings, notices);
    case Format::elf: return from_pages(Format::elf, read_elf(input), settings);
    case Format::hex: return from_pages(Format::hex, read_hex(text_of(input)), settings);
    case Format::srec: return from_pages(Format::srec, read_srec(text_of(input)), settings);
    case Format::binary: break;
  }
  return from_binary(input, settings);
}

Conversion plan_conversion(ByteView input, const ConversionSettings& settings,
                           const NoticeSink& notices) {
  return plan_conversion(input, detect_format(input), settings, notices);
}

}  // namespace uf2kit
