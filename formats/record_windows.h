// Intel HEX and S-record text read from an input a window at a time: a few
// MiB of whole lines, so that a text of any size is read holding only its
// pages and a window or two of text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>

#include <uf2kit/bytes.h>
#include <uf2kit/input.h>
#include <uf2kit/pages.h>

namespace uf2kit {

// The text a reader holds at a time: large enough that a window is split
// among the threads of the reader, small enough to stay within a few MiB.
inline constexpr std::size_t RECORD_WINDOW_SIZE = INPUT_PIECE_SIZE;

// The record text of an input (see record_text) as its window sizes need it:
// where it starts, after any UTF-8 byte-order mark, and where it ends, before
// the NUL bytes that reach the end of the input.
struct RecordTextSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
RecordTextSpan record_text_span(const InputSource& input);

// The record text of an input in windows of whole lines, in order: each
// ends with a line feed, but the last, which ends where the text does. A line
// longer than a window makes the windows as long as it needs.
//
// With `read_ahead`, an input that is not in memory has the text after each
// window read on a thread of its own while the window is decoded, into a
// second buffer: HEX -> UF2 of a 64 MiB image on 15 cores spent a third of
// its time waiting for windows to be read.
class TextWindows {
 public:
  TextWindows(const InputSource& input, std::size_t window_size, bool read_ahead = false);

  // The next window, valid until the next call; nothing past the text's end.
  std::optional<std::string_view> next();

  // True when the window next() gave last ends the text.
  bool at_end() const { return next_ >= span_.end; }

 private:
  // The text from `at` on, as far as a window reaches: the piece read ahead
  // when it is that one, else read now.
  std::string_view piece_at(std::uint64_t at, std::size_t size);
  // Starts reading the piece from `at` on into the buffer not in use.
  void start_reading_ahead(std::uint64_t at);
  void make_readers(std::size_t window_size);

  const InputSource& input_;
  RecordTextSpan span_;
  std::uint64_t next_;  // where the next window starts
  bool read_ahead_;
  // Of the window size: viewed in place or read; the second for reading ahead.
  std::optional<PieceReader> pieces_[2];
  std::size_t current_ = 0;  // the reader of the window given last
  struct Ahead {
    std::uint64_t at = 0;
    std::size_t size = 0;
    std::string_view piece;
    std::exception_ptr failed;
  } ahead_;
  std::jthread reading_;  // into the other reader; ends before the readers do
};

// How read_hex and read_srec go through a text: in windows of `window_size`
// bytes, each window of `stretched_window` bytes or more decoded by
// `threads` threads (when more than one), each on its own stretch of lines.
struct RecordReading {
  std::size_t window_size = RECORD_WINDOW_SIZE;
  std::size_t threads = 1;
  std::size_t stretched_window = 0;
};

// read_hex, refuse_broken_hex and read_srec with the window size (and for
// read_hex and read_srec the threads) given: whatever they are, the same
// pages in the same order and the same start address, or the same refusal,
// as for the whole text in one window read by one thread.
PageImage read_hex_in_windows(const InputSource& input, const RecordReading& reading);
void refuse_broken_hex_in_windows(const InputSource& input, std::size_t window_size);
PageImage read_srec_in_windows(const InputSource& input, const RecordReading& reading);

// read_srec_in_windows by one thread.
inline PageImage read_srec_in_windows(const InputSource& input, std::size_t window_size) {
  return read_srec_in_windows(input, RecordReading{window_size, 1, 0});
}

}  // namespace uf2kit
