#include "formats/record_windows.h"

#include <algorithm>
#include <system_error>
#include <utility>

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

TextWindows::TextWindows(const InputSource& input, std::size_t window_size, bool read_ahead)
    : input_(input),
      span_(record_text_span(input)),
      next_(span_.start),
      read_ahead_(read_ahead && !input.memory) {
  make_readers(std::max<std::size_t>(window_size, 1));
}

void TextWindows::make_readers(std::size_t window_size) {
  if (reading_.joinable()) reading_.join();
  ahead_ = {};
  pieces_[0].emplace(input_, window_size);
  if (read_ahead_) pieces_[1].emplace(input_, window_size);
}

std::string_view TextWindows::piece_at(std::uint64_t at, std::size_t size) {
  if (reading_.joinable()) {
    reading_.join();
    const Ahead ahead = std::exchange(ahead_, {});
    if (ahead.at == at && ahead.size == size) {
      current_ ^= 1;
      if (ahead.failed) std::rethrow_exception(ahead.failed);
      return ahead.piece;
    }
  }
  return text_of(pieces_[current_]->at(at, size));
}

void TextWindows::start_reading_ahead(std::uint64_t at) {
  if (!read_ahead_ || at >= span_.end) return;
  PieceReader& reader = *pieces_[current_ ^ 1];
  ahead_.at = at;
  ahead_.size =
      static_cast<std::size_t>(std::min<std::uint64_t>(reader.piece_size(), span_.end - at));
  try {
    reading_ = std::jthread([this, &reader] {
      try {
        ahead_.piece = text_of(reader.at(ahead_.at, ahead_.size));
      } catch (...) {
        ahead_.failed = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    ahead_ = {};  // the system would start no more threads: the piece is read when asked for
  }
}

std::optional<std::string_view> TextWindows::next() {
  if (at_end()) return std::nullopt;
  while (true) {
    const auto size = static_cast<std::size_t>(
        std::min<std::uint64_t>(pieces_[current_]->piece_size(), span_.end - next_));
    const std::string_view window = piece_at(next_, size);
    if (next_ + size == span_.end) {
      next_ = span_.end;
      return window;
    }
    // The partial line at the window's end starts the next window: it is read again there.
    const std::size_t newline = window.rfind('\n');
    if (newline != std::string_view::npos) {
      next_ += newline + 1;
      start_reading_ahead(next_);
      return window.substr(0, newline + 1);
    }
    // A line longer than a window: the windows from here on are twice as long.
    make_readers(pieces_[current_]->piece_size() * 2);
  }
}

}  // namespace uf2kit
