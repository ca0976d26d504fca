#include "formats/hex_to_uf2.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

namespace uf2kit {

namespace {

constexpr std::uint8_t NOT_A_DIGIT = 0xFF;

constexpr std::array<std::uint8_t, 256> make_digit_table() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = NOT_A_DIGIT;
  for (int c = '0'; c <= '9'; ++c) table[c] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) table[c] = static_cast<std::uint8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) table[c] = static_cast<std::uint8_t>(c - 'A' + 10);
  return table;
}

constexpr std::array<std::uint8_t, 256> digit_value = make_digit_table();

constexpr std::array<bool, 256> make_hex_charset() {
  std::array<bool, 256> allowed{};
  for (int c = 0; c < 256; ++c) allowed[c] = digit_value[c] != NOT_A_DIGIT;
  allowed[':'] = allowed['\r'] = allowed['\n'] = true;
  return allowed;
}

constexpr std::array<bool, 256> hex_charset = make_hex_charset();

constexpr std::uint8_t RECORD_DATA = 0;
constexpr std::uint8_t RECORD_END_OF_FILE = 1;
constexpr std::uint8_t RECORD_EXTENDED_SEGMENT = 2;
constexpr std::uint8_t RECORD_EXTENDED_LINEAR = 4;

[[noreturn]] void malformed(std::size_t line_number, const char* why) {
  throw ConversionError("Malformed HEX record at line " + std::to_string(line_number) + ": " +
                        why);
}

// Reads the byte pairs of one ':' line into `rec`. A pair starts at every odd
// index short of the last character, so a CR ending a line with an even
// number of digits is never read, and a lone last digit is left out.
void decode_record(std::string_view line, std::size_t line_number, std::vector<std::uint8_t>& rec) {
  rec.clear();
  for (std::size_t i = 1; i + 1 < line.size(); i += 2) {
    const std::uint8_t high = digit_value[static_cast<unsigned char>(line[i])];
    const std::uint8_t low = digit_value[static_cast<unsigned char>(line[i + 1])];
    if (high == NOT_A_DIGIT || low == NOT_A_DIGIT) {
      // Besides digits only ':' and CR can stand in a line that passed
      // is_hex. A digit paired with the line's final CR means one digit too few.
      const bool odd_digits = high != NOT_A_DIGIT && i + 2 == line.size() && line[i + 1] == '\r';
      malformed(line_number, odd_digits ? "odd number of hexadecimal digits"
                                        : "':' or CR inside the record");
    }
    rec.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
}

// The pages in first-appearance order, with constant-time lookup by address
// so that data returning to an earlier page lands in that page.
class PageMap {
 public:
  Block& page_at(std::int64_t base) {
    if (current_ != nullptr && current_->addr == base) return *current_;
    auto [it, inserted] = index_.try_emplace(base, nullptr);
    if (inserted) {
      pages_.emplace_back(base);
      it->second = &pages_.back();  // deque keeps element addresses stable on push_back
    }
    current_ = it->second;
    return *current_;
  }

  // Encodes every page, releasing each one as soon as its block is out so
  // that pages and output are not both held whole.
  Bytes encode_all(std::int64_t familyid) {
    index_.clear();
    current_ = nullptr;
    if (pages_.size() > 0xFFFFFFFFu) throw ConversionError("Too many pages for one UF2 file");
    const auto numblocks = static_cast<std::uint32_t>(pages_.size());
    Bytes out;
    out.reserve(pages_.size() * UF2_BLOCK_SIZE);
    for (std::uint32_t blockno = 0; blockno < numblocks; ++blockno) {
      const auto block = pages_.front().encode(blockno, numblocks, familyid);
      out.insert(out.end(), block.begin(), block.end());
      pages_.pop_front();
    }
    return out;
  }

 private:
  std::deque<Block> pages_;
  std::unordered_map<std::int64_t, Block*> index_;
  Block* current_ = nullptr;
};

}  // namespace

std::array<std::uint8_t, UF2_BLOCK_SIZE> Block::encode(std::uint32_t blockno,
                                                       std::uint32_t numblocks,
                                                       std::int64_t familyid) const {
  std::array<std::uint8_t, UF2_BLOCK_SIZE> block;
  encode_block(block.data(), addr, bytes.data(), blockno, numblocks, familyid);
  return block;
}

bool is_hex(ByteView buf) {
  if (buf.empty() || buf[0] != ':') return false;
  bool all_allowed = true;
  for (const std::uint8_t byte : buf) all_allowed &= hex_charset[byte];
  return all_allowed;
}

Bytes convert_from_hex_to_uf2(std::string_view text, RunState& state) {
  bool start_address_taken = false;
  std::int64_t upper = 0;
  PageMap pages;
  std::vector<std::uint8_t> rec;

  std::size_t line_number = 0;
  std::size_t line_start = 0;
  while (line_start < text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view line = text.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    ++line_number;
    if (line.empty() || line[0] != ':') continue;

    decode_record(line, line_number, rec);
    if (rec.size() < 4) malformed(line_number, "fewer than four byte pairs");
    const std::uint8_t type = rec[3];

    if (type == RECORD_EXTENDED_LINEAR || type == RECORD_EXTENDED_SEGMENT) {
      if (rec.size() < 6) malformed(line_number, "extended address record too short");
      const std::int64_t value = rec[4] << 8 | rec[5];
      if (type == RECORD_EXTENDED_LINEAR) {
        upper = value << 16;
      } else {
        upper = value << 4;
        if ((upper & 0xFFFF) != 0)
          throw ConversionError("Unsupported extended segment address at line " +
                                std::to_string(line_number) + ": " + format_hex(value) +
                                " does not start a 64 KiB region");
      }
    } else if (type == RECORD_END_OF_FILE) {
      break;
    } else if (type == RECORD_DATA) {
      // Carries run into the upper bits: a record crossing a 64 KiB boundary
      // continues in the next 64 KiB instead of wrapping.
      std::int64_t address = upper | rec[1] << 8 | rec[2];
      if (!start_address_taken) {
        state.appstartaddr = address;
        start_address_taken = true;
      }
      const std::uint8_t* data = rec.data() + 4;
      std::size_t remaining = rec.size() > 5 ? rec.size() - 5 : 0;  // all but the checksum
      while (remaining > 0) {
        Block& page = pages.page_at(address & ~std::int64_t{0xFF});
        const std::size_t in_page = static_cast<std::size_t>(address & 0xFF);
        const std::size_t count = std::min(remaining, UF2_PAGE_SIZE - in_page);
        std::memcpy(page.bytes.data() + in_page, data, count);
        data += count;
        remaining -= count;
        address += static_cast<std::int64_t>(count);
      }
    }
    // Other record types (start addresses among them) carry nothing to flash.
  }
  return pages.encode_all(state.familyid);
}

}  // namespace uf2kit
