// Record text (Intel HEX, S-record) decoded by several threads, each on its
// own stretch of a window's lines, with the same result as one thread: the
// same pages in the same order, the same start address, the same refusal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "formats/record_windows.h"
#include "formats/stretch_pages.h"
#include <uf2kit/bytes.h>
#include <uf2kit/pages.h>

namespace uf2kit {

// Record text takes about 600 characters a page or more (16-byte HEX records
// about 700, 32-byte S3 records about 630): room for the pages is made up
// front, so that a large image is not moved while it grows.
inline constexpr std::size_t TEXT_PER_PAGE = 600;

// Below this a window is read by one thread: starting others costs more than
// they save.
inline constexpr std::size_t STRETCHED_TEXT = std::size_t{1} << 20;

// Where each stretch of about size / count characters begins: the first is at
// 0 and each other right after a line feed.
std::vector<std::size_t> stretch_starts(std::string_view text, std::size_t count);

// Runs `other(k)` for each k from 1 to count - 1 on a thread of its own and
// `first()` on this thread meanwhile, and returns when all are done. When the
// system will start no more threads, this thread runs the rest after first().
void run_stretches(std::size_t count, const std::function<void(std::size_t)>& other,
                   const std::function<void()>& first);

// What one thread makes of its stretch of a window. `Carry` is what a
// stretch needs of the lines before it besides their count (HEX: the upper
// address an extended address record gave).
template <typename Carry>
struct Stretch {
  std::string_view text;
  std::size_t start = 0;                       // in its window
  Carry before{};                              // as the stretch begins
  StretchPages* pages = nullptr;               // none for the first stretch
  std::optional<std::uint32_t> first_address;  // of its first data record
  bool ended = false;                          // at an end record
  std::size_t lines = 0;                       // read
  Carry after{};                               // as the stretch ends
  bool clean = false;  // read up to its end or to an end record, without a fault

  // Puts a data record's bytes into `pages`, the image or this stretch's pages.
  template <typename Pages>
  void write(Pages& into, std::uint64_t address, ByteView data) {
    if (!first_address) first_address = static_cast<std::uint32_t>(address);
    into.write(address, data);
  }
};

// What reading a text carries from one window to the next.
template <typename Carry>
struct StretchedReader {
  PageImage image;
  // The pages of the stretches after the first, one per thread, used for
  // every window: fresh memory for each would be zeroed by the system again.
  std::vector<StretchPages> stretch_pages;
  std::size_t lines = 0;  // before the window
  Carry carry{};          // as the window begins
};

// Reads `text`, a window of whole lines, into reader.image: in reading.threads
// stretches, one thread each, when it is long enough; otherwise, or when
// that gives fewer than two stretches, with read_in_one(text), which reads a
// window on this thread from reader.lines and reader.carry on. True when an
// end record ended the reading.
//
// decode(stretch, pages) reads a stretch into `pages` (reader.image for the
// first, a StretchPages for each other) from stretch.before on, as
// read_in_one would, counting its lines from 0 and writing through
// stretch.write; it gives whether the stretch was read clean, and a fault it
// throws makes it not. From the first stretch that was not read clean on,
// the window is read again by read_in_one, which names its fault as one
// thread does (the first stretch's pages, already in the image, are only
// written again with the same bytes).
template <typename Carry, typename Decode, typename ReadInOne>
bool read_window(std::string_view text, const RecordReading& reading,
                 StretchedReader<Carry>& reader, Decode&& decode, ReadInOne&& read_in_one) {
  if (reading.threads < 2 || text.size() < reading.stretched_window) return read_in_one(text);
  const std::vector<std::size_t> starts = stretch_starts(text, reading.threads);
  if (starts.size() < 2) return read_in_one(text);

  std::vector<Stretch<Carry>> stretches(starts.size());
  if (reader.stretch_pages.size() < starts.size()) reader.stretch_pages.resize(starts.size());
  for (std::size_t k = 0; k < starts.size(); ++k) {
    Stretch<Carry>& stretch = stretches[k];
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1] : text.size();
    stretch.text = text.substr(starts[k], end - starts[k]);
    stretch.start = starts[k];
    stretch.before = reader.carry;
    if (k == 0) continue;
    stretch.pages = &reader.stretch_pages[k];
    stretch.pages->clear();  // a window read again left some behind
    stretch.pages->reserve(stretch.text.size() / TEXT_PER_PAGE);
  }
  const auto decode_clean = [&decode](Stretch<Carry>& stretch, auto& pages) {
    try {
      stretch.clean = decode(stretch, pages);
    } catch (...) {
      stretch.clean = false;
    }
  };
  run_stretches(
      stretches.size(), [&](std::size_t k) { decode_clean(stretches[k], *stretches[k].pages); },
      [&] { decode_clean(stretches[0], reader.image); });

  // The stretches in order, up to the end record.
  for (const Stretch<Carry>& stretch : stretches) {
    if (!stretch.clean) {
      reader.carry = stretch.before;
      return read_in_one(text.substr(stretch.start));
    }
    if (!reader.image.start_address) reader.image.start_address = stretch.first_address;
    if (stretch.pages != nullptr) stretch.pages->lay_over(reader.image);
    if (stretch.ended) return true;
    reader.lines += stretch.lines;
    reader.carry = stretch.after;
  }
  return false;
}

}  // namespace uf2kit
