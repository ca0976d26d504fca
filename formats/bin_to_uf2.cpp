/*
 * Cuts a raw image into pages and streams one UF2 block for each to a sink. The whole address
 * range is checked before the output buffer is made, so an image that does not fit is refused with
 * nothing written. The in-memory forms wrap the streaming one, which reads its input piece by
 * piece.
 */
#include <algorithm>
#include <array>
#include <cstring>

#include "formats/block_encoding.h"
#include "formats/piece_buffer.h"
#include <uf2kit/bin_to_uf2.h>
#include <uf2kit/error.h>

namespace uf2kit {

std::uint64_t uf2_size_of_image(std::uint64_t image_size) {
  // Rounds up to whole pages: 257 bytes make 2 pages and so 1024 bytes of UF2, and an empty image
  // makes 0.
  return (image_size + UF2_PAGE_SIZE - 1) / UF2_PAGE_SIZE * UF2_BLOCK_SIZE;
}

void check_uf2_of_image(std::uint64_t image_size, const Uf2Settings& settings) {
  const std::uint64_t numblocks = (image_size + UF2_PAGE_SIZE - 1) / UF2_PAGE_SIZE;
  if (numblocks > 0xFFFFFFFFu) throw ConversionError("Input too large for one UF2 file");
  if (numblocks > 0) {
    // Only the start of the last page has to fit 32 bits, so 256 bytes at 0xFFFFFF00 pass and 257
    // do not. The test above keeps numblocks - 1 from wrapping for an empty image.
    const std::uint64_t last = settings.appstartaddr + (numblocks - 1) * UF2_PAGE_SIZE;
    if (last > 0xFFFFFFFFu) {
      // The first block past 32 bits is the one a user is told about.
      const std::uint64_t room = 0x100000000u - settings.appstartaddr;
      // From base 0xFFFFFF80 the room is 0x80, rounded up to one page, so the address named is
      // 0x100000080.
      refuse_target_address(settings.appstartaddr +
                            (room + UF2_PAGE_SIZE - 1) / UF2_PAGE_SIZE * UF2_PAGE_SIZE);
    }
  }
}

void write_uf2_of_image(const InputSource& image, const Uf2Settings& settings,
                        const ByteSink& sink) {
  check_uf2_of_image(image.size, settings);
  const std::uint64_t numblocks = (image.size + UF2_PAGE_SIZE - 1) / UF2_PAGE_SIZE;

  PieceBuffer out(sink, numblocks * UF2_BLOCK_SIZE);
  PieceReader reader(image);
  static_assert(INPUT_PIECE_SIZE % UF2_PAGE_SIZE == 0);  // a page never spans two pieces
  std::array<std::uint8_t, UF2_PAGE_SIZE> last_page{};
  std::uint64_t blockno = 0;
  for (std::uint64_t at = 0; at < image.size; at += INPUT_PIECE_SIZE) {
    const ByteView piece = reader.at(at, INPUT_PIECE_SIZE);
    for (std::size_t offset = 0; offset < piece.size(); offset += UF2_PAGE_SIZE, ++blockno) {
      const std::size_t chunk = std::min(UF2_PAGE_SIZE, piece.size() - offset);
      const std::uint8_t* payload = piece.data() + offset;
      // encode_block reads a full page from payload, so a short tail is copied out first rather
      // than read past the piece's end.
      if (chunk < UF2_PAGE_SIZE) {  // only the last page needs its tail filled
        last_page.fill(settings.gap_fill);
        std::memcpy(last_page.data(), payload, chunk);
        payload = last_page.data();
      }
      encode_block(out.claim(UF2_BLOCK_SIZE),
                   static_cast<std::uint32_t>(settings.appstartaddr + blockno * UF2_PAGE_SIZE),
                   payload, static_cast<std::uint32_t>(blockno),
                   static_cast<std::uint32_t>(numblocks), settings.familyid);
    }
  }
  out.flush();
}

void write_uf2_of_image(ByteView image, const Uf2Settings& settings, const ByteSink& sink) {
  write_uf2_of_image(InputSource(image), settings, sink);
}

Bytes convert_to_uf2(ByteView image, const Uf2Settings& settings) {
  Bytes uf2;
  uf2.reserve(static_cast<std::size_t>(uf2_size_of_image(image.size())));
  write_uf2_of_image(image, settings, append_to(uf2));
  return uf2;
}

}  // namespace uf2kit
