// The UF2 reader on arbitrary bytes, and the binary -> UF2 -> binary round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "formats/bin_to_uf2.h"
#include "formats/uf2.h"
#include "formats/uf2_to_bin.h"

using namespace uf2kit;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// Whatever the bytes, the reader either refuses them with a message or gives
// an image no larger than its blocks and gaps allow.
void read_arbitrary(ByteView input) {
  RunState state;
  state.appstartaddr = 0x1234;
  std::size_t notices = 0;
  const NoticeSink count = [&](std::string_view line) {
    check(line.starts_with("Skipping block at ") && line.ends_with("; bad magic"));
    ++notices;
  };
  const std::size_t blocks = input.size() / UF2_BLOCK_SIZE;
  try {
    const Bytes image = convert_from_uf2(input, state, count);
    check(image.size() <= blocks * (UF2_DATA_AREA_SIZE + UF2_MAX_PADDING));
    if (image.empty() && notices == blocks) check(state.appstartaddr == 0x1234);
  } catch (const ConversionError& error) {
    check(std::strlen(error.what()) > 0);
  }
  check(notices <= blocks);
  check(is_uf2(input) == (input.size() >= 8 && get_le32(input.data()) == UF2_MAGIC_START0 &&
                          get_le32(input.data() + 4) == UF2_MAGIC_START1));
}

// The same bytes as a binary image: to UF2 and back gives the image padded
// to whole pages, starting at the base.
void round_trip(ByteView image) {
  RunState state;
  if (!image.empty()) state.appstartaddr = std::int64_t{image[0]} << 8 | 0x2000;
  state.familyid = image.size() > 1 && image[1] & 1 ? 0x55114460 : 0;
  const std::int64_t base = state.appstartaddr;
  const Bytes uf2 = convert_to_uf2(image, state);
  check(uf2.size() == (image.size() + UF2_PAGE_SIZE - 1) / UF2_PAGE_SIZE * UF2_BLOCK_SIZE);
  check(uf2.empty() || is_uf2(uf2));

  RunState back_state;
  const Bytes back = convert_from_uf2(uf2, back_state, [](std::string_view) { std::abort(); });
  Bytes padded(image.begin(), image.end());
  padded.resize(uf2.size() / 2);
  check(back == padded);
  if (!image.empty()) check(back_state.appstartaddr == base);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  read_arbitrary(input);
  round_trip(input);
  return 0;
}
