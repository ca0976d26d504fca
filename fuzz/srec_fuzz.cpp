// The S-record reader on arbitrary text, and S-records written from an
// arbitrary image read back to that image.
#include <cstdint>
#include <string>

#include "fuzz/pages_as_hex.h"
#include "tests/support/images.h"
#include <uf2kit/error.h>
#include <uf2kit/image_info.h>
#include <uf2kit/srec.h>

using namespace uf2kit;
using uf2kit::fuzzing::check;

namespace {

bool is_alphanumeric(std::uint8_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Past a UTF-8 byte-order mark and blank lines (spaces, tabs, CR, LF), the
// first line starts, after spaces and tabs, with 'S' or 's', a type digit
// and two letters or digits.
bool is_srec_reference(ByteView buf) {
  if (buf.size() >= 3 && buf[0] == 0xEF && buf[1] == 0xBB && buf[2] == 0xBF) buf = buf.subspan(3);
  std::size_t at = 0;
  while (at < buf.size() &&
         (buf[at] == ' ' || buf[at] == '\t' || buf[at] == '\r' || buf[at] == '\n'))
    ++at;
  while (at > 0 && buf[at - 1] != '\n') --at;  // back to the start of its line
  while (at < buf.size() && (buf[at] == ' ' || buf[at] == '\t')) ++at;
  return at + 3 < buf.size() && (buf[at] == 'S' || buf[at] == 's') && buf[at + 1] >= '0' &&
         buf[at + 1] <= '9' && is_alphanumeric(buf[at + 2]) && is_alphanumeric(buf[at + 3]);
}

// Whatever the text, the reader refuses it naming a line, and describe_srec
// with it; or its pages round-trip through the HEX path and describe_srec
// counts what they hold.
void read_arbitrary(ByteView input) {
  check(is_srec(input) == is_srec_reference(input));
  if (!is_srec(input)) return;
  const std::string_view text = text_of(input);
  PageImage image;
  try {
    image = read_srec(text);
  } catch (const ConversionError& error) {
    check(std::string(error.what()).starts_with("Malformed S-record at line "));
    try {
      describe_srec(text);
      check(false);
    } catch (const ConversionError&) {
    }
    return;
  }
  DataImageInfo info;
  try {
    info = describe_srec(text);
  } catch (const ConversionError& error) {
    // Data past 4 GiB, which the reader keeps and the UF2 encoding refuses.
    check(std::string(error.what()).starts_with("Target address 0x1"));
    bool past = false;
    for (const Block& page : image.pages()) past = past || page.addr > 0xFFFFFFFFu;
    check(past);
    return;
  }
  check(info.ranges.empty() == (info.data_bytes == 0));
  check(image.pages().empty() == info.ranges.empty());
  std::uint64_t covered = 0;
  for (const AddressRange& range : info.ranges) covered += range.end - range.first;
  check(covered <= info.data_bytes && covered <= image.pages().size() * UF2_PAGE_SIZE);
  fuzzing::check_hex_round_trip(image);
}

std::string record(char type, std::size_t address_bytes, std::uint32_t address, ByteView data) {
  return uf2kit::test::srec_record(type, address_bytes, address, data);
}

// The image after two bytes that pick its base address, the record length,
// the line end and the address size: the pages hold the image at the base and
// zeros elsewhere, and the start address is the base.
void round_trip(ByteView input) {
  if (input.size() < 3) return;
  const std::uint32_t base = static_cast<std::uint32_t>(input[0]) << 12 | input[1];
  const std::size_t per_record = 1 + input[1] % 64;
  const std::string eol = input[0] & 1 ? "\r\n" : "\n";
  const ByteView image = input.subspan(2);
  const std::uint64_t end = std::uint64_t{base} + image.size();
  // The smallest address size that holds every address, or a larger one.
  char type = end <= 0x10000 ? '1' : end <= 0x1000000 ? '2' : '3';
  if (input[0] & 2 && type < '3') ++type;
  const std::size_t address_bytes = static_cast<std::size_t>(type - '0') + 1;

  std::string text = record('0', 2, 0, bytes_of("fuzz")) + eol;
  for (std::size_t at = 0; at < image.size(); at += per_record)
    text += record(type, address_bytes, static_cast<std::uint32_t>(base + at),
                   image.subspan(at, std::min(per_record, image.size() - at))) +
            eol;
  text += record(static_cast<char>('0' + 10 - (type - '0')), address_bytes, base, {}) + eol;
  check(is_srec(bytes_of(text)));

  const PageImage pages = read_srec(text);
  check(pages.start_address == base && fuzzing::ascending(pages));
  const std::uint32_t first_page = base & ~0xFFu;
  check(pages.pages().size() == (end - first_page + 255) / 256);
  for (std::size_t n = 0; n < pages.pages().size(); ++n) {
    check(pages.pages()[n].addr == first_page + n * UF2_PAGE_SIZE);
    for (std::size_t i = 0; i < UF2_PAGE_SIZE; ++i) {
      const std::int64_t at =
          std::int64_t{first_page} + static_cast<std::int64_t>(n * UF2_PAGE_SIZE + i) - base;
      const std::uint8_t expected = at >= 0 && at < static_cast<std::int64_t>(image.size())
                                        ? image[static_cast<std::size_t>(at)]
                                        : 0;
      check(pages.pages()[n].bytes[i] == expected);
    }
  }
  const DataImageInfo info = describe_srec(text);
  check(info.entry == base && info.data_bytes == image.size());
  check(info.records == (image.size() + per_record - 1) / per_record);
  check(info.ranges.size() == 1 && info.ranges[0].first == base && info.ranges[0].end == end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  read_arbitrary(input);
  round_trip(input);
  return 0;
}
