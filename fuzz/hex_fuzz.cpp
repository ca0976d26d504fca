// HEX detection and conversion on arbitrary text, and HEX written from an
// arbitrary image converted back to that image.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/images.h"
#include "tests/support/uf2_model.h"
#include <uf2kit/conversion.h>
#include <uf2kit/error.h>
#include <uf2kit/hex.h>
#include <uf2kit/pages.h>
#include <uf2kit/uf2.h>

using namespace uf2kit;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

bool is_digit(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True when the line at `start` begins with an end-of-file record: ':' and
// ten or more digits whose seventh and eighth are 01.
bool starts_end_of_file_record(ByteView buf, std::size_t start) {
  if (start >= buf.size() || buf[start] != ':') return false;
  std::size_t digits = 0;
  while (start + 1 + digits < buf.size() && is_digit(buf[start + 1 + digits])) ++digits;
  return digits >= 10 && buf[start + 7] == '0' && buf[start + 8] == '1';
}

// The record text: without a UTF-8 byte-order mark at the start and the NUL
// bytes at the end.
ByteView record_text_of(ByteView buf) {
  if (buf.size() >= 3 && buf[0] == 0xEF && buf[1] == 0xBB && buf[2] == 0xBF) buf = buf.subspan(3);
  while (!buf.empty() && buf.back() == 0) buf = buf.first(buf.size() - 1);
  return buf;
}

bool is_blank(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r'; }

// True when the first line that is not blank starts, after spaces and tabs,
// with ':' and two digits.
bool starts_as_hex(ByteView buf) {
  std::size_t at = 0;
  while (at < buf.size() && (is_blank(buf[at]) || buf[at] == '\n')) ++at;
  while (at > 0 && buf[at - 1] != '\n') --at;  // back to the start of its line
  while (at < buf.size() && (buf[at] == ' ' || buf[at] == '\t')) ++at;
  return at + 2 < buf.size() && buf[at] == ':' && is_digit(buf[at + 1]) && is_digit(buf[at + 2]);
}

// The HEX character rules a line at a time, against the library's, which
// looks at 16 bytes at a time where the processor allows: ':', digits and CR,
// then only spaces, tabs and CR up to the line feed; one Ctrl-Z may end the
// text; a line that begins with an end-of-file record ends the test.
bool characters_hold(ByteView buf) {
  std::size_t start = 0;
  while (start <= buf.size()) {
    if (starts_end_of_file_record(buf, start)) return true;
    std::size_t end = start;
    while (end < buf.size() && buf[end] != '\n') ++end;
    // One Ctrl-Z may end the text.
    const std::size_t line_end =
        end == buf.size() && end > start && buf[end - 1] == 0x1A ? end - 1 : end;
    std::size_t blanks = line_end;  // where the spaces, tabs and CRs ending the line begin
    while (blanks > start &&
           (buf[blanks - 1] == ' ' || buf[blanks - 1] == '\t' || buf[blanks - 1] == '\r'))
      --blanks;
    for (std::size_t i = start; i < blanks; ++i) {
      const std::uint8_t c = buf[i];
      if (!is_digit(c) && c != ':' && c != '\r') return false;
    }
    start = end + 1;
  }
  return true;
}

// Every block is whole and numbered, at a page boundary, and no page has
// two blocks: data returning to a page lands in that page's block.
void check_blocks(const test::Flash& flash) {
  check(flash.faults.empty());
  for (const std::uint32_t address : flash.block_addresses) check(address % UF2_PAGE_SIZE == 0);
}

void convert_arbitrary(ByteView input) {
  check(is_hex(input) == starts_as_hex(record_text_of(input)));
  if (!is_hex(input)) return;
  const std::string_view text = text_of(input);
  const std::optional<std::uint32_t> familyid =
      input.size() % 3 == 0 ? std::nullopt : std::optional<std::uint32_t>(0x1B57745F);
  try {
    ConversionSettings settings;
    settings.appstartaddr = -1;  // no HEX start address is negative
    if (familyid) settings.familyid = *familyid;
    const Bytes uf2 = convert_from_hex_to_uf2(text, settings);
    // A byte out of place before the end-of-file record is refused.
    check(characters_hold(record_text_of(input)));
    check(uf2.empty() || settings.appstartaddr >= 0);
    check_blocks(test::flash_like_a_bootloader(uf2, familyid));
  } catch (const ConversionError& error) {
    const std::string message = error.what();
    check(message.starts_with("Malformed HEX record at line ") ||
          message.starts_with("Unsupported extended segment address at line ") ||
          (message.starts_with("Target address 0x1") &&
           message.ends_with(" does not fit in 32 bits")));
  }
}

// HEX text written from the image after two leading bytes that choose the
// base and the record layout; converted, it flashes the image at the base.
void round_trip(ByteView input) {
  if (input.size() < 3) return;
  const std::uint32_t base = std::uint32_t{input[0]} << 12 | input[1];
  test::HexLayout layout;
  layout.per_record = 1 + input[1] % 32;
  layout.crlf = input[0] & 1;
  layout.lower_case = input[0] & 2;
  const ByteView image = input.subspan(2);
  const std::string text = test::hex_of(image, base, layout);
  check(is_hex(bytes_of(text)));

  ConversionSettings settings;
  const Bytes uf2 = convert_from_hex_to_uf2(text, settings);
  check(settings.appstartaddr == base);
  const test::Flash flash = test::flash_like_a_bootloader(uf2, std::nullopt);
  check_blocks(flash);
  // Whole pages from the one holding the base to the one holding the last byte.
  const std::uint32_t first_page = base & ~std::uint32_t{UF2_PAGE_SIZE - 1};
  const std::size_t pages = (base + image.size() - first_page + UF2_PAGE_SIZE - 1) / UF2_PAGE_SIZE;
  check(flash.bytes.size() == pages * UF2_PAGE_SIZE);
  Bytes expected(pages * UF2_PAGE_SIZE);
  std::copy(image.begin(), image.end(), expected.begin() + (base - first_page));
  check(flash.read(first_page, expected.size()) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  convert_arbitrary(input);
  round_trip(input);
  return 0;
}
