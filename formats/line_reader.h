// Reading a text line by line, as the Intel HEX and S-record readers take it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "formats/text_characters.h"

namespace uf2kit {

// The lines of a text: split at each line feed, which is not part of the line
// (a CR before it is). One Ctrl-Z as the very last byte is passed over. A
// last line without a line feed is a line; nothing after the last line feed
// is none.
class LineReader {
 public:
  explicit LineReader(std::string_view text) : text_(text) {
    if (!text_.empty() && static_cast<std::uint8_t>(text_.back()) == CTRL_Z) text_.remove_suffix(1);
  }

  // The next line, or nothing past the last one.
  std::optional<std::string_view> next() {
    if (start_ >= text_.size()) return std::nullopt;
    std::size_t end = text_.find('\n', start_);
    if (end == std::string_view::npos) end = text_.size();
    const std::string_view line = text_.substr(start_, end - start_);
    start_ = end + 1;
    ++number_;
    return line;
  }

  // The number of the line next() gave last, from 1.
  std::size_t number() const { return number_; }

 private:
  std::string_view text_;
  std::size_t start_ = 0;
  std::size_t number_ = 0;
};

}  // namespace uf2kit
