#include "formats/record_windows.h"

#include <algorithm>

namespace uf2kit {

namespace {

constexpr std::uint8_t UTF8_MARK[] = {0xEF, 0xBB, 0xBF};

// How much of the input's end is read at a time to find where NUL padding starts.
constexpr std::size_t TAIL_PIECE = std::size_t{64} << 10;

}  // namespace

RecordTextSpan record_text_span(const InputSource& input) {
  RecordTextSpan span;
  const Bytes head = head_of(input, sizeof UTF8_MARK);
  if (std::equal(head.begin(), head.end(), std::begin(UTF8_MARK), std::end(UTF8_MARK)))
    span.start = sizeof UTF8_MARK;
  // The padding is read from the end back: a file without it costs one small read.
  PieceReader reader(input, TAIL_PIECE);
  std::uint64_t end = input.size;
  while (end > span.start) {
    const std::uint64_t from = end - std::min<std::uint64_t>(end - span.start, TAIL_PIECE);
    const ByteView piece = reader.at(from, static_cast<std::size_t>(end - from));
    const auto last = std::find_if(piece.rbegin(), piece.rend(), [](std::uint8_t b) { return b; });
    if (last != piece.rend()) {
      span.end = from + static_cast<std::uint64_t>(piece.rend() - last);
      return span;
    }
    end = from;
  }
  span.end = span.start;
  return span;
}

TextWindows::TextWindows(const InputSource& input, std::size_t window_size)
    : input_(input), span_(record_text_span(input)), next_(span_.start) {
  pieces_.emplace(input, std::max<std::size_t>(window_size, 1));
}

std::optional<std::string_view> TextWindows::next() {
  if (at_end()) return std::nullopt;
  while (true) {
    const auto size =
        static_cast<std::size_t>(std::min<std::uint64_t>(pieces_->piece_size(), span_.end - next_));
    const std::string_view window = text_of(pieces_->at(next_, size));
    if (next_ + size == span_.end) {
      next_ = span_.end;
      return window;
    }
    // The partial line at the window's end starts the next window: it is read again there.
    const std::size_t newline = window.rfind('\n');
    if (newline != std::string_view::npos) {
      next_ += newline + 1;
      return window.substr(0, newline + 1);
    }
    // A line longer than a window: the windows from here on are twice as long.
    pieces_.emplace(input_, pieces_->piece_size() * 2);
  }
}

}  // namespace uf2kit
