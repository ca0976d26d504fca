#include <algorithm>
#include <array>
#include <cstring>

#include "formats/carray_stream.h"
#include "formats/piece_buffer.h"
#include <uf2kit/carray.h>

namespace uf2kit {

namespace {

constexpr std::size_t ENTRY_SIZE = 6;  // "0x%02x, "
constexpr std::size_t ENTRIES_PER_LINE = 16;
constexpr std::size_t LINE_SIZE =
    1 + ENTRY_SIZE * ENTRIES_PER_LINE;  // a line feed, then the entries
constexpr std::string_view CARRAY_FOOTER = "\n};\n";

// "0x%02x, " of each byte value, in 8 bytes.
constexpr std::array<std::array<char, 8>, 256> ENTRY_TEXTS = [] {
  constexpr char digits[] = "0123456789abcdef";
  std::array<std::array<char, 8>, 256> texts{};
  for (std::size_t byte = 0; byte < texts.size(); ++byte)
    texts[byte] = {'0', 'x', digits[byte >> 4], digits[byte & 0xF], ',', ' ', 0, 0};
  return texts;
}();

}  // namespace

std::string carray_header(std::string_view name) {
  return "const unsigned char " + std::string(name) + "[] __attribute__((aligned(16))) = {";
}

std::uint64_t carray_size(std::uint64_t image_size, std::string_view name) {
  // Each line begun costs one line feed: 17 bytes take 2 lines, so 17 * 6 + 2 = 104 characters
  // between header and footer. This has to agree with what CarrayLines::put writes.
  const std::uint64_t lines = (image_size + ENTRIES_PER_LINE - 1) / ENTRIES_PER_LINE;
  return carray_header(name).size() + ENTRY_SIZE * image_size + lines + CARRAY_FOOTER.size();
}

namespace {

// Writes lines of entries, the first of each line led by a line feed, as
// bytes arrive.
class CarrayLines {
 public:
  explicit CarrayLines(PieceBuffer& out) : out_(out) {}

  void take(ByteView bytes) {
    // With pieces of 10 and then 20 bytes, the second first adds 6 entries to the open line, then
    // starts a new one with the remaining 14.
    if (in_line_ != 0) {  // finish the line a piece before began
      const std::size_t n = std::min(bytes.size(), ENTRIES_PER_LINE - in_line_);
      put(bytes.first(n), false);
      bytes = bytes.subspan(n);
    }
    for (std::size_t line = 0; line < bytes.size(); line += ENTRIES_PER_LINE)
      put(bytes.subspan(line, std::min(ENTRIES_PER_LINE, bytes.size() - line)), true);
  }

 private:
  void put(ByteView entries, bool new_line) {
    // Two more bytes are claimed than the line takes: each entry is stored
    // as 8 bytes, its 6 and 2 the next entry (or the next claim) overwrites.
    // One store an entry instead of six: a C array of 16 MiB from 48 to 38 ms.
    const std::size_t size = (new_line ? 1 : 0) + ENTRY_SIZE * entries.size();
    char* text = reinterpret_cast<char*>(out_.claim(size + 2));
    out_.unclaim(2);
    if (new_line) *text++ = '\n';
    for (const std::uint8_t byte : entries) {
      std::memcpy(text, &ENTRY_TEXTS[byte], sizeof ENTRY_TEXTS[byte]);
      text += ENTRY_SIZE;
    }
    in_line_ = (new_line ? 0 : in_line_) + entries.size();
    if (in_line_ == ENTRIES_PER_LINE) in_line_ = 0;
  }

  PieceBuffer& out_;
  std::size_t in_line_ = 0;  // entries on the line begun last, when it is not full
};

}  // namespace

// `image` has to deliver exactly image_size bytes, since the total is computed before the first
// piece arrives.
void write_carray_stream(const std::function<void(const ByteSink&)>& image,
                         std::uint64_t image_size, const ByteSink& sink, std::string_view name) {
  PieceBuffer out(sink, carray_size(image_size, name));
  out.append(bytes_of(carray_header(name)));
  CarrayLines lines(out);
  image([&lines](ByteView piece) { lines.take(piece); });
  static_assert(LINE_SIZE <= PieceBuffer::SMALLEST_PIECE);  // each line is claimed whole
  out.append(bytes_of(CARRAY_FOOTER));
  out.flush();
}

void write_carray(const InputSource& image, const ByteSink& sink, std::string_view name) {
  write_carray_stream(
      [&image](const ByteSink& bytes) {
        for_each_piece(image, INPUT_PIECE_SIZE,
                       [&bytes](std::uint64_t, ByteView piece) { bytes(piece); });
      },
      image.size, sink, name);
}

void write_carray(ByteView image, const ByteSink& sink, std::string_view name) {
  write_carray(InputSource(image), sink, name);
}

std::string convert_to_carray(ByteView image, std::string_view name) {
  std::string text;
  text.reserve(static_cast<std::size_t>(carray_size(image.size(), name)));
  write_carray(
      image, [&text](ByteView piece) { text.append(text_of(piece)); }, name);
  return text;
}

}  // namespace uf2kit
