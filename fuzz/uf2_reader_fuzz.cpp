// The UF2 reader and the UF2 description on arbitrary bytes, and the binary
// -> UF2 -> binary round trip.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/uf2_model.h"
#include <uf2kit/bin_to_uf2.h>
#include <uf2kit/error.h>
#include <uf2kit/uf2.h>
#include <uf2kit/uf2_info.h>
#include <uf2kit/uf2_to_bin.h>

using namespace uf2kit;
using test::word_at;

namespace {

void check(bool holds) {
  if (!holds) std::abort();
}

// A refusal names a whole block of the input by its offset, after one of the
// four reasons.
bool names_a_block(const std::string& message, std::size_t input_size) {
  for (const std::string reason :
       {"Invalid UF2 data size at ", "Block out of order at ",
        "More than 10M of padding needed at ", "Non-word padding size at "}) {
    if (!message.starts_with(reason)) continue;
    const std::string offset = message.substr(reason.size());
    if (offset.empty() || offset.size() > 12 ||
        offset.find_first_not_of("0123456789") != std::string::npos)
      return false;
    const std::uint64_t at = std::stoull(offset);
    return at % UF2_BLOCK_SIZE == 0 && at + UF2_BLOCK_SIZE <= input_size;
  }
  return false;
}

// A payload of the input and where it belongs in the image.
struct Placed {
  std::uint64_t at;
  ByteView payload;
};

// The payloads of the blocks a reader that accepts `input` must take (both
// start magics right, "not main flash" clear), each placed at its target
// address less the first one's.
std::vector<Placed> taken_payloads(ByteView input) {
  std::vector<Placed> placed;
  std::uint32_t first = 0;
  for (std::size_t at = 0; at + UF2_BLOCK_SIZE <= input.size(); at += UF2_BLOCK_SIZE) {
    if (word_at(input, at) != UF2_MAGIC_START0 || word_at(input, at + 4) != UF2_MAGIC_START1)
      continue;
    if (word_at(input, at + 8) & UF2_FLAG_NOT_MAIN_FLASH) continue;
    const std::uint32_t address = word_at(input, at + 12);
    if (placed.empty()) first = address;
    placed.push_back({std::uint64_t{address} - first,
                      input.subspan(at + UF2_HEADER_SIZE, word_at(input, at + 16))});
  }
  return placed;
}

// Receives the streamed image piece by piece and compares each byte with
// the payload placed there, or zero between payloads.
class ImageCheck {
 public:
  explicit ImageCheck(const std::vector<Placed>& placed) : placed_(placed) {}

  void take(ByteView piece) {
    check(!piece.empty() && piece.size() <= 1 << 20);
    for (const std::uint8_t byte : piece) {
      while (next_ < placed_.size() &&
             position_ >= placed_[next_].at + placed_[next_].payload.size())
        ++next_;
      const bool in_payload = next_ < placed_.size() && position_ >= placed_[next_].at;
      check(byte == (in_payload ? placed_[next_].payload[position_ - placed_[next_].at] : 0));
      ++position_;
    }
  }

  std::uint64_t size() const { return position_; }

 private:
  const std::vector<Placed>& placed_;
  std::size_t next_ = 0;
  std::uint64_t position_ = 0;
};

// Whatever the bytes, the reader either refuses them naming a block, or
// streams an image holding every payload it had to take at its place.
void read_arbitrary(ByteView input) {
  std::size_t notices = 0;
  const NoticeSink count = [&](std::string_view line) {
    check(line.starts_with("Skipping block at ") && line.ends_with("; bad magic"));
    ++notices;
  };
  Uf2Contents contents;
  try {
    contents = read_uf2(input, count);
  } catch (const ConversionError& error) {
    check(names_a_block(error.what(), input.size()));
    return;
  }
  const std::vector<Placed> placed = taken_payloads(input);
  ImageCheck image(placed);
  write_image_of_uf2(input, contents, [&image](ByteView piece) { image.take(piece); });
  check(image.size() == contents.image_size);
  check(image.size() == (placed.empty() ? 0 : placed.back().at + placed.back().payload.size()));
  check(contents.start_address.has_value() == !placed.empty());
  std::size_t bad_magic = 0;
  for (std::size_t at = 0; at + UF2_BLOCK_SIZE <= input.size(); at += UF2_BLOCK_SIZE)
    bad_magic +=
        word_at(input, at) != UF2_MAGIC_START0 || word_at(input, at + 4) != UF2_MAGIC_START1;
  check(notices == bad_magic);
}

using Kind = Uf2Oddity::Kind;

// The reason a refusal gives, as the description's kind of finding for it.
std::vector<Kind> kinds_for(const std::string& refusal) {
  if (refusal.starts_with("Invalid UF2 data size")) return {Kind::oversized_payload};
  if (refusal.starts_with("Block out of order")) return {Kind::out_of_order, Kind::repeated};
  if (refusal.starts_with("More than 10M")) return {Kind::padding_over_limit};
  if (refusal.starts_with("Non-word padding")) return {Kind::non_word_padding};
  return {};
}

bool refuses(Kind kind) {
  return kind == Kind::oversized_payload || kind == Kind::out_of_order ||
         kind == Kind::padding_over_limit || kind == Kind::non_word_padding;
}

// Whatever the bytes, the description never throws, counts the blocks as they
// are, and agrees with the unpack: a refusal stands at the first block it
// finds refusable, for the same reason, and without one it finds none.
void describe_arbitrary(ByteView input) {
  const Uf2Info info = describe_uf2(input);
  std::size_t with_magic = 0;
  std::size_t bad_magic = 0;
  std::size_t taken = 0;
  for (std::size_t at = 0; at + UF2_BLOCK_SIZE <= input.size(); at += UF2_BLOCK_SIZE) {
    if (word_at(input, at) != UF2_MAGIC_START0 || word_at(input, at + 4) != UF2_MAGIC_START1) {
      ++bad_magic;
      continue;
    }
    ++with_magic;
    taken += !(word_at(input, at + 8) & UF2_FLAG_NOT_MAIN_FLASH) &&
             word_at(input, at + 16) <= UF2_DATA_AREA_SIZE;
  }
  check(info.blocks * UF2_BLOCK_SIZE + info.trailing_bytes == input.size());
  check(info.taken_blocks == taken);
  const auto sum = [](const auto& counts) {
    std::size_t blocks = 0;
    for (const auto& count : counts) blocks += count.blocks;
    return blocks;
  };
  check(sum(info.payload_sizes) == with_magic && sum(info.flags) == with_magic &&
        sum(info.families) == with_magic);
  for (std::size_t i = 0; i + 1 < info.ranges.size(); ++i)
    check(info.ranges[i].first < info.ranges[i].end &&
          info.ranges[i].end < info.ranges[i + 1].first);

  std::size_t bad_magic_findings = 0;
  std::optional<std::size_t> first_refusable;
  for (const Uf2Oddity& oddity : info.oddities) {
    check(!oddity.message.empty() && oddity.message.find('\n') == std::string::npos);
    if (oddity.offset)
      check(*oddity.offset % UF2_BLOCK_SIZE == 0 && *oddity.offset <= input.size());
    bad_magic_findings += oddity.kind == Kind::bad_magic;
    if (refuses(oddity.kind) && !first_refusable) first_refusable = oddity.offset;
  }
  check(bad_magic_findings == bad_magic);
  check(info.image_size.has_value() != info.refusal.has_value());
  if (!info.refusal) {
    check(!first_refusable);
    return;
  }
  const std::size_t refused_at = std::stoull(info.refusal->substr(info.refusal->rfind(' ') + 1));
  check(!first_refusable || *first_refusable >= refused_at);
  const std::vector<Kind> kinds = kinds_for(*info.refusal);
  check(std::any_of(info.oddities.begin(), info.oddities.end(), [&](const Uf2Oddity& oddity) {
    return oddity.offset == refused_at &&
           std::find(kinds.begin(), kinds.end(), oddity.kind) != kinds.end();
  }));
}

// The same bytes as a binary image: a bootloader flashes it whole at the
// base, and unpacking gives it back padded to whole pages.
void round_trip(ByteView image) {
  Uf2Settings settings;
  if (!image.empty()) settings.appstartaddr = std::uint32_t{image[0]} << 8 | 0x2000;
  if (image.size() > 1 && image[1] & 1) settings.familyid = 0x55114460;
  const Bytes uf2 = convert_to_uf2(image, settings);
  const std::size_t padded_size =
      (image.size() + UF2_PAGE_SIZE - 1) / UF2_PAGE_SIZE * UF2_PAGE_SIZE;
  Bytes padded(image.begin(), image.end());
  padded.resize(padded_size);

  const test::Flash flash = test::flash_like_a_bootloader(uf2, settings.familyid);
  check(flash.faults.empty());
  check(flash.bytes.size() == padded_size);
  check(flash.read(settings.appstartaddr, padded_size) == padded);

  const UnpackedImage back = convert_from_uf2(uf2, [](std::string_view) { std::abort(); });
  check(back.image == padded);
  check(back.start_address ==
        (image.empty() ? std::nullopt : std::optional(settings.appstartaddr)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  read_arbitrary(input);
  describe_arbitrary(input);
  round_trip(input);
  return 0;
}
