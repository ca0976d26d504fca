// UF2 and ELF inputs read piece by piece, as a file is: every piece size,
// down to one block or one byte, gives the output or the refusal the whole
// buffer gives, and the independent models agree. An input that changes
// between the two passes over a UF2 file, or whose reads fail, ends the
// conversion with nothing written.
#include "formats/piece_readers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "formats/piece_buffer.h"
#include "tests/support/elf_files.h"
#include "tests/support/images.h"
#include "tests/support/uf2_model.h"
#include <uf2kit/elf.h>
#include <uf2kit/error.h>
#include <uf2kit/uf2.h>
#include <uf2kit/uf2_to_bin.h>

namespace uf2kit {
namespace {

using test::HandMadeBlock;
using test::set_word;
using test::uf2_of;
using test::word_at;

// What a failing read throws: not a ConversionError, so that nothing on the
// way may take it for a refusal.
struct ReadFailed {};

// Bytes reached only through read_at, as a file's are: no view of memory.
// Counts the reads, notes the largest, and fails the one `fail_at` names.
struct FileLike {
  explicit FileLike(Bytes bytes) : bytes(std::move(bytes)) {}
  // The callback made by source() holds `this`, so the object must stay in place and outlive each
  // InputSource taken from it. Deleting the copy operations also keeps the compiler from supplying
  // moves.
  FileLike(const FileLike&) = delete;
  FileLike& operator=(const FileLike&) = delete;

  // The size is taken when source() is called, the bytes at each read. A test can therefore change
  // `bytes` between two passes and the next read sees the change, as long as the length stays the
  // same.
  InputSource source() {
    return {bytes.size(), [this](std::uint64_t offset, std::span<std::uint8_t> into) {
              // Compared before the count goes up, so 0 fails the very first read. A failed read
              // is not counted, which makes any later read of the same object fail too. An empty
              // fail_at equals no count, so nothing fails.
              if (fail_at == reads) throw ReadFailed{};
              ++reads;
              largest_read = std::max(largest_read, into.size());
              bytes_read += into.size();
              std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), into.size(),
                          into.begin());
            }};
  }

  Bytes bytes;
  std::size_t reads = 0;
  std::size_t largest_read = 0;
  std::uint64_t bytes_read = 0;
  std::optional<std::size_t> fail_at;
};

// ---------------------------------------------------------------------------
// UF2

// Piece sizes a UF2 input is read in; 700 is taken as one block.
const std::vector<std::size_t> UF2_PIECES = {512, 700, 1024, 1536, 2560, INPUT_PIECE_SIZE};

constexpr std::uint32_t FAMILY_A = 0xE48BFF56;
constexpr std::uint32_t FAMILY_B = 0x12345678;

HandMadeBlock block(std::uint32_t address, std::uint32_t size, std::uint8_t fill) {
  return {.address = address, .size = size, .fill = fill};
}
// Flips the lowest bit of the first magic and leaves the rest well formed, so a reader that missed
// the check would take the payload and spoil the image.
HandMadeBlock bad_magic(HandMadeBlock b) {
  b.magic0 = UF2_MAGIC_START0 ^ 1;
  return b;
}
HandMadeBlock not_main_flash(HandMadeBlock b) {
  b.flags |= UF2_FLAG_NOT_MAIN_FLASH;
  return b;
}
// The flag and the word go together: in UF2 the family word means a family only when the flag is
// set.
HandMadeBlock of_family(HandMadeBlock b, std::uint32_t family) {
  b.flags |= UF2_FLAG_FAMILY_ID_PRESENT;
  b.family = family;
  return b;
}

// One input with the outcome of each job. The two refusals are separate because the jobs differ:
// unpacking refuses blocks that go back in address, while gathering into pages accepts them as
// long as repeated addresses carry the same bytes. Renumbering has no refusal field, as it is
// expected to succeed for each case.
struct Uf2Case {
  Uf2Case(std::string name, std::vector<std::vector<HandMadeBlock>> runs, std::size_t tail = 0,
          std::string unpack_refusal = "", std::optional<std::uint32_t> family = std::nullopt,
          std::string pages_refusal = "")
      : name(std::move(name)),
        runs(std::move(runs)),
        tail(tail),
        unpack_refusal(std::move(unpack_refusal)),
        family(family),
        pages_refusal(std::move(pages_refusal)) {}

  std::string name;
  // Each run numbered from 0 by uf2_of, the runs one after the other.
  std::vector<std::vector<HandMadeBlock>> runs;
  std::size_t tail;                     // bytes of a short block after the last
  std::string unpack_refusal;           // empty: unpacked
  std::optional<std::uint32_t> family;  // the family picked from several
  std::string pages_refusal;            // empty: gathered into pages
};

// Offsets in the refusals are file offsets, so 512 names the second block. In the case with a gap
// that is not whole words, the skipped block still counts: the offender is the third block, at
// 1024. The case with two families at one address is refused by unpacking, which takes no family,
// but gathers once FAMILY_A is picked.
const std::vector<Uf2Case>& uf2_cases() {
  // Several values sit just past a limit. 477 payload bytes are one more than the 476 used in the
  // first case; 0x1102 after a block ending at 0x1100 leaves a 2-byte gap; the large gap is 10 MiB
  // plus one 4-byte word. The two cases with repeated addresses differ in the last fill: 2 agrees
  // with the bytes already at 0x1080, 3 contradicts them.
  static const std::vector<Uf2Case> cases = {
      {"one run with gaps",
       {{block(0x1000, 256, 1), block(0x1100, 256, 2), block(0x1400, 100, 3), block(0x1464, 476, 4),
         block(0x1700, 0, 5), block(0x1800, 8, 6)}}},
      {"bad magic first, between and last",
       {{bad_magic(block(0x0, 256, 9)), block(0x1000, 256, 1), bad_magic(block(0x1100, 256, 9)),
         block(0x1100, 256, 2), block(0x1200, 256, 3), bad_magic(block(0x5000, 600, 9))}}},
      {"not main flash, out of order and oversized",
       {{not_main_flash(block(0x9000, 256, 9)), block(0x1000, 256, 1),
         not_main_flash(block(0x0, 1000, 9)), block(0x1100, 256, 2),
         not_main_flash(block(0x1000, 256, 9))}}},
      {"two families in their own ranges",
       {{of_family(block(0x1000, 256, 1), FAMILY_A), of_family(block(0x1100, 256, 2), FAMILY_A),
         of_family(block(0x2000, 256, 3), FAMILY_B), of_family(block(0x2100, 256, 4), FAMILY_B)}},
       0,
       "",
       FAMILY_B},
      {"two families at one address",
       {{of_family(block(0x1000, 256, 1), FAMILY_A), of_family(block(0x1000, 256, 2), FAMILY_B),
         of_family(block(0x1100, 256, 3), FAMILY_A), of_family(block(0x1100, 256, 4), FAMILY_B)}},
       0,
       "Block out of order at 512",
       FAMILY_A},
      {"three runs",
       {{block(0x1000, 256, 1), block(0x1100, 256, 2)},
        {block(0x1200, 256, 3)},
        {block(0x1300, 256, 4), block(0x1400, 256, 5), block(0x1500, 256, 6)}}},
      {"a short tail", {{block(0x1000, 256, 1), block(0x1100, 256, 2)}}, 300},
      {"a short tail of one byte", {{block(0x1000, 256, 1)}}, 1},
      {"nothing but a short tail", {}, 511},
      {"repeated blocks out of order",
       {{block(0x1100, 256, 1), block(0x1000, 256, 2), block(0x1000, 256, 2),
         block(0x1080, 16, 2)}},
       0,
       "Block out of order at 512"},
      {"repeated address with other bytes",
       {{block(0x1100, 256, 1), block(0x1000, 256, 2), block(0x1080, 16, 3)}},
       0,
       "Block out of order at 512",
       std::nullopt,
       "the input gives address 0x1080 twice, with different bytes"},
      {"an oversized payload",
       {{block(0x1000, 256, 1), block(0x1100, 477, 2)}},
       0,
       "Invalid UF2 data size at 512",
       std::nullopt,
       "Invalid UF2 data size at 512"},
      {"a gap that is not whole words",
       {{block(0x1000, 256, 1), bad_magic(block(0, 0, 0)), block(0x1102, 256, 2)}},
       0,
       "Non-word padding size at 1024"},
      {"a gap over 10 MiB",
       {{block(0x1000, 256, 1), block(0x1100 + 10 * 1024 * 1024 + 4, 256, 2)}},
       0,
       "More than 10M of padding needed at 512"},
  };
  return cases;
}

Bytes uf2_file(const Uf2Case& c) {
  Bytes file;
  for (const auto& run : c.runs) {
    const Bytes bytes = uf2_of(run);
    file.insert(file.end(), bytes.begin(), bytes.end());
  }
  // The tail is shorter than a block, and blocks_of leaves it out, so the models expect it to be
  // ignored without a notice. A tail of 0 adds nothing.
  file.resize(file.size() + c.tail, 0x55);
  return file;
}

// The blocks of a case in file order, each with its offset.
std::vector<std::pair<std::size_t, HandMadeBlock>> blocks_of(const Uf2Case& c) {
  std::vector<std::pair<std::size_t, HandMadeBlock>> blocks;
  // The size is read before the new entry goes in and counts on across runs, so the third block of
  // the file gets 2 * 512 = 1024 even when it opens a new run.
  for (const auto& run : c.runs)
    for (const HandMadeBlock& b : run) blocks.emplace_back(blocks.size() * UF2_BLOCK_SIZE, b);
  return blocks;
}

bool good_magic(const HandMadeBlock& b) {
  return b.magic0 == UF2_MAGIC_START0 && b.magic1 == UF2_MAGIC_START1;
}

// What unpacking takes, by the model: the good main-flash blocks in file order.
std::vector<HandMadeBlock> unpacked_by_model(const Uf2Case& c) {
  // The case's family plays no part here, since read_uf2 is not given one: blocks of both families
  // land in one image.
  std::vector<HandMadeBlock> taken;
  for (const auto& [offset, b] : blocks_of(c))
    if (good_magic(b) && !(b.flags & UF2_FLAG_NOT_MAIN_FLASH)) taken.push_back(b);
  return taken;
}

// Only bad magic earns a notice. Blocks marked as not main flash are expected to be passed over in
// silence.
std::vector<std::string> notices_by_model(const Uf2Case& c) {
  std::vector<std::string> notices;
  for (const auto& [offset, b] : blocks_of(c))
    if (!good_magic(b))
      notices.push_back("Skipping block at " + std::to_string(offset) + "; bad magic");
  return notices;
}

// The blocks a job picks, by the model: good ones of the case's family.
std::vector<std::pair<std::size_t, HandMadeBlock>> picked_by_model(const Uf2Case& c) {
  // Blocks outside main flash stay in, because renumbering copies them like the others. The model
  // of the gathered pages drops them itself.
  std::vector<std::pair<std::size_t, HandMadeBlock>> picked;
  for (const auto& [offset, b] : blocks_of(c))
    if (good_magic(b) && (!c.family || b.family == *c.family)) picked.emplace_back(offset, b);
  return picked;
}

struct Unpacked {
  std::string refusal;
  std::vector<std::string> notices;
  std::optional<std::uint32_t> start;
  Bytes image;
  // Set only when a refusal is caught, so a successful run leaves it false and expect_same can
  // demand false in both outcomes.
  bool sink_reached_before_refusal = false;
};

// Runs both passes: read_uf2 collects the notices and the start address, then write_image_of_uf2
// reads the input again for the bytes. Without `piece` the readers use their own default size.
// Only ConversionError is turned into a result; a ReadFailed would pass through.
Unpacked unpack(const InputSource& input, std::optional<std::size_t> piece, std::uint8_t fill) {
  Unpacked out;
  const NoticeSink notice = [&](std::string_view line) { out.notices.emplace_back(line); };
  try {
    const Uf2Contents contents = piece ? read_uf2(input, notice, *piece) : read_uf2(input, notice);
    out.start = contents.start_address;
    const ByteSink sink = append_to(out.image);
    if (piece)
      write_image_of_uf2(input, contents, sink, fill, *piece);
    else
      write_image_of_uf2(input, contents, sink, fill);
  } catch (const ConversionError& error) {
    out.refusal = error.what();
    out.sink_reached_before_refusal = !out.image.empty();
  }
  return out;
}

void expect_same(const Unpacked& got, const Unpacked& want) {
  EXPECT_EQ(got.refusal, want.refusal);
  EXPECT_EQ(got.notices, want.notices);
  EXPECT_EQ(got.start, want.start);
  EXPECT_EQ(got.image, want.image);
  // With a refusal this means got.image is empty, and as the images are equal, want.image is empty
  // too. The reference run is thereby held to the same rule.
  EXPECT_FALSE(got.sink_reached_before_refusal);
}

TEST(PieceReaders, Uf2UnpacksAlikeInEveryPieceSizeAndAsTheModelSays) {
  for (const Uf2Case& c : uf2_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = uf2_file(c);
    // The run over memory is checked against the model first and then serves as the standard for
    // each piece size.
    const Unpacked whole = unpack(InputSource(ByteView(bytes)), std::nullopt, 0);
    EXPECT_EQ(whole.refusal, c.unpack_refusal);
    EXPECT_EQ(whole.notices, notices_by_model(c));
    if (c.unpack_refusal.empty()) {
      const std::vector<HandMadeBlock> taken = unpacked_by_model(c);
      EXPECT_EQ(whole.image, test::image_of_blocks(taken));
      EXPECT_EQ(whole.start,
                taken.empty() ? std::nullopt : std::optional<std::uint32_t>(taken.front().address));
    }
    // The model is given no fill byte, so this second value is compared only between the run over
    // memory and the runs in pieces.
    const Unpacked filled = unpack(InputSource(ByteView(bytes)), std::nullopt, 0xA5);
    for (const std::size_t piece : UF2_PIECES) {
      SCOPED_TRACE(piece);
      FileLike file(bytes);
      expect_same(unpack(file.source(), piece, 0), whole);
      // The bound is in whole blocks: for a piece size of 700 no read may exceed 512 bytes.
      EXPECT_LE(file.largest_read, whole_blocks(piece));
      FileLike again(bytes);
      expect_same(unpack(again.source(), piece, 0xA5), filled);
    }
  }
}

// The picked blocks renumbered as one run by the model: each block as it is
// but for its number and count, and the family when one is given.
Bytes renumbered_by_model(const Bytes& file, const Uf2Case& c,
                          std::optional<std::uint32_t> family) {
  const auto picked = picked_by_model(c);
  Bytes out;
  for (std::size_t n = 0; n < picked.size(); ++n) {
    // Cuts the picked block out of the file as it stands, payload and padding included. With
    // FAMILY_B in the case of two ranges, the blocks at 1024 and 1536 become numbers 0 and 1 of 2.
    Bytes block(file.begin() + static_cast<std::ptrdiff_t>(picked[n].first),
                file.begin() + static_cast<std::ptrdiff_t>(picked[n].first + UF2_BLOCK_SIZE));
    set_word(block, 20, static_cast<std::uint32_t>(n));
    set_word(block, 24, static_cast<std::uint32_t>(picked.size()));
    if (family) {
      // The flag is added to those already there, so a block outside main flash keeps its mark.
      // Without a family both words stay as the file has them.
      set_word(block, 8, word_at(block, 8) | UF2_FLAG_FAMILY_ID_PRESENT);
      set_word(block, 28, *family);
    }
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// A PageImage reduced to values that can be compared. Bytes beyond the memory window show up only
// through page_addresses, as with the block that follows the gap of over 10 MiB.
struct Gathered {
  std::string refusal;
  std::vector<std::uint64_t> page_addresses;
  std::optional<std::uint32_t> start;
  Bytes memory;  // from 0x0 to 0x3000
};

Gathered gathered(const PageImage& image) {
  Gathered out;
  for (const Block& page : image.pages()) out.page_addresses.push_back(page.addr);
  out.start = image.start_address;
  out.memory = test::memory_of(image, 0, 0x3000);
  return out;
}

Gathered gather(const InputSource& input, const Uf2Case& c, std::optional<std::size_t> piece) {
  const NoticeSink quiet = [](std::string_view) {};
  // Choosing the blocks stands outside the try, so a refusal at this step ends the test as an
  // uncaught exception and cannot pass for the expected pages_refusal.
  const Uf2Blocks blocks = chosen_blocks(
      piece ? good_blocks(input, quiet, *piece) : good_blocks(input, quiet), c.family, "the input");
  try {
    return gathered(piece ? pages_of_blocks(input, blocks, "the input", *piece)
                          : pages_of_blocks(input, blocks, "the input"));
  } catch (const ConversionError& error) {
    return {error.what(), {}, {}, {}};
  }
}

// Two families are in play: c.family decides which blocks are copied, while `family` is what gets
// written into the copies, or nothing when it is empty.
Bytes renumber(const InputSource& input, const Uf2Case& c, std::optional<std::uint32_t> family,
               std::optional<std::size_t> piece) {
  const NoticeSink quiet = [](std::string_view) {};
  const Uf2Blocks blocks = chosen_blocks(
      piece ? good_blocks(input, quiet, *piece) : good_blocks(input, quiet), c.family, "the input");
  Bytes out;
  if (piece)
    write_renumbered(input, blocks, family, append_to(out), *piece);
  else
    write_renumbered(input, blocks, family, append_to(out));
  return out;
}

TEST(PieceReaders, Uf2BlocksAreGatheredAndRenumberedAlikeInEveryPieceSize) {
  for (const Uf2Case& c : uf2_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = uf2_file(c);
    const InputSource whole_input{ByteView(bytes)};

    std::vector<std::string> notices;
    const Uf2Blocks good =
        good_blocks(whole_input, [&](std::string_view line) { notices.emplace_back(line); });
    EXPECT_EQ(notices, notices_by_model(c));

    const Gathered whole = gather(whole_input, c, std::nullopt);
    EXPECT_EQ(whole.refusal, c.pages_refusal);
    if (c.pages_refusal.empty()) {
      // The model: each main-flash block's payload at its address.
      std::map<std::uint64_t, std::uint8_t> memory;
      std::set<std::uint64_t> pages;
      for (const auto& [offset, b] : picked_by_model(c)) {
        if (b.flags & UF2_FLAG_NOT_MAIN_FLASH) continue;
        for (std::uint32_t i = 0; i < b.size; ++i) {
          memory[b.address + i] = i < b.data.size() ? b.data[i] : b.fill;
          // Clears the low eight bits to get the page. The 476 bytes at 0x1464 end at 0x163F and
          // touch pages 0x1400, 0x1500 and 0x1600. A block of size 0 never enters the loop and so
          // makes no page.
          pages.insert((b.address + i) & ~std::uint64_t{UF2_PAGE_SIZE - 1});
        }
      }
      Bytes expected(0x3000);
      for (const auto& [address, value] : memory)
        if (address < expected.size()) expected[address] = value;
      EXPECT_EQ(whole.memory, expected);
      // The set runs in ascending order, so the pages must come out by address even where the file
      // has 0x1100 before 0x1000.
      EXPECT_EQ(whole.page_addresses, std::vector<std::uint64_t>(pages.begin(), pages.end()));
      // With no byte loaded, as in the case of a bare tail, memory.begin() has nothing to point
      // at.
      if (!memory.empty()) {
        EXPECT_EQ(whole.start, memory.begin()->first);
      }
    }
    // Done for refused cases too: the blocks are copied whole, so an oversized payload or
    // contradicting bytes that stop the gathering must not stop this. The second family is neither
    // FAMILY_A nor FAMILY_B, so it has to replace what a block carries.
    for (const std::optional<std::uint32_t> family :
         {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(0xABCD0123)})
      EXPECT_EQ(renumber(whole_input, c, family, std::nullopt),
                renumbered_by_model(bytes, c, family));

    for (const std::size_t piece : UF2_PIECES) {
      SCOPED_TRACE(piece);
      FileLike file(bytes);
      // All three jobs below read through this one source, so the final bound on largest_read
      // covers each of them.
      const InputSource input = file.source();
      std::vector<std::string> piece_notices;
      const Uf2Blocks piece_good = good_blocks(
          input, [&](std::string_view line) { piece_notices.emplace_back(line); }, piece);
      EXPECT_EQ(piece_notices, notices);
      // An assertion that stops the test, because the loop below indexes both lists with the same
      // number.
      ASSERT_EQ(piece_good.size(), good.size());
      for (std::size_t i = 0; i < good.size(); ++i) EXPECT_EQ(piece_good[i].offset, good[i].offset);

      const Gathered in_pieces = gather(input, c, piece);
      EXPECT_EQ(in_pieces.refusal, whole.refusal);
      EXPECT_EQ(in_pieces.page_addresses, whole.page_addresses);
      EXPECT_EQ(in_pieces.start, whole.start);
      EXPECT_EQ(in_pieces.memory, whole.memory);
      for (const std::optional<std::uint32_t> family :
           {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(0xABCD0123)})
        EXPECT_EQ(renumber(input, c, family, piece), renumbered_by_model(bytes, c, family));
      EXPECT_LE(file.largest_read, whole_blocks(piece));
    }
  }
}

// A UF2 file read once in address order from its end back to its start
// costs single blocks, not a piece for each.
TEST(PieceReaders, Uf2BlocksInDescendingAddressOrderAreReadOneByOne) {
  std::vector<HandMadeBlock> blocks;
  // Addresses fall from 0x8000 to 0x4100 while file offsets rise, so gathering by address walks
  // the file backwards.
  for (std::uint32_t n = 0; n < 64; ++n)
    blocks.push_back(block(0x8000 - n * 256, 256, static_cast<std::uint8_t>(n)));
  FileLike file(uf2_of(blocks));
  const InputSource input = file.source();
  const Uf2Blocks good = good_blocks(
      input, [](std::string_view) {}, 8192);
  // The first pass reads the file front to back. Its cost is set aside here so that the limit
  // below applies to the gathering alone.
  const std::uint64_t first_pass = file.bytes_read;
  const PageImage image = pages_of_blocks(input, good, "the input", 8192);
  ASSERT_EQ(image.pages().size(), 64u);
  EXPECT_EQ(image.pages().front().addr, 0x8000u - 63 * 256);
  EXPECT_EQ(image.pages().front().bytes[0], 63);
  // The file has 64 * 512 = 32768 bytes, so 65536 are allowed. Reading a full 8192-byte piece for
  // each block would cost 524288.
  EXPECT_LE(file.bytes_read - first_pass, 2 * file.bytes.size());
}

// Each way a taken block's header can change between the passes, on the last
// block, so that the blocks before it are written first.
TEST(PieceReaders, Uf2ThatChangesBetweenThePassesIsRefusedWithNothingWritten) {
  const std::vector<HandMadeBlock> blocks = {of_family(block(0x1000, 256, 1), FAMILY_A),
                                             of_family(block(0x1100, 256, 2), FAMILY_A),
                                             of_family(block(0x1200, 256, 3), FAMILY_A)};
  const std::size_t last = 2 * UF2_BLOCK_SIZE;
  struct Change {
    std::string name;
    std::size_t offset;  // of the word in the last block
    std::uint32_t value;
    bool unpack_sees_it;  // the family and the number matter only to blocks copied whole
  };
  // Several of these leave a block that is valid by itself: address 0x1300 is still in order, and
  // a payload of 255 bytes is within the limit. Only a comparison with what the first pass saw can
  // reveal them. The first flags entry keeps the family bit, so it differs from the original in
  // the main-flash bit alone.
  const std::vector<Change> changes = {
      {"first magic", 0, 0, true},
      {"second magic", 4, 0, true},
      {"flags: not main flash", 8, UF2_FLAG_NOT_MAIN_FLASH | UF2_FLAG_FAMILY_ID_PRESENT, true},
      {"flags: no family", 8, 0, true},
      {"address", 12, 0x1300, true},
      {"payload size", 16, 255, true},
      {"block number", 20, 7, false},
      {"family", 28, FAMILY_B, false},
  };
  for (const Change& change : changes) {
    for (const std::size_t piece : {std::size_t{512}, INPUT_PIECE_SIZE}) {
      SCOPED_TRACE(change.name + " " + std::to_string(piece));
      const auto changed = [&](FileLike& file) {
        set_word(file.bytes, last + change.offset, change.value);
      };
      const std::string message = "The input changed while it was read";
      {
        FileLike file(uf2_of(blocks));
        const InputSource input = file.source();
        const Uf2Contents contents = read_uf2(
            input, [](std::string_view) {}, piece);
        // Has to come after the first pass and before the second; any earlier and both passes
        // would agree on the new content.
        changed(file);
        Bytes out;
        if (change.unpack_sees_it) {
          try {
            write_image_of_uf2(input, contents, append_to(out), 0, piece);
            ADD_FAILURE() << "written";
          } catch (const ConversionError& error) {
            EXPECT_EQ(error.what(), message);
          }
          EXPECT_TRUE(out.empty());
        }
      }
      // A new file, as the one above already carries the change and the first pass must see the
      // original.
      FileLike file(uf2_of(blocks));
      const InputSource input = file.source();
      const Uf2Blocks good = good_blocks(
          input, [](std::string_view) {}, piece);
      changed(file);
      Bytes out;
      try {
        write_renumbered(input, good, std::nullopt, append_to(out), piece);
        ADD_FAILURE() << "written";
      } catch (const ConversionError& error) {
        EXPECT_EQ(error.what(), message);
      }
      // The first two blocks still match, so a writer that handed each block on as soon as it was
      // compared would leave 1024 bytes here.
      EXPECT_TRUE(out.empty());
      try {
        // Uses the same list and the same changed file. Gathering must refuse a new block number
        // or family as well, although neither affects the bytes of a page.
        pages_of_blocks(input, good, "the input", piece);
        ADD_FAILURE() << "gathered";
      } catch (const ConversionError& error) {
        EXPECT_EQ(error.what(), message);
      }
    }
  }
}

// A read that fails, at each read of a conversion in turn: its exception
// comes through as it is, and nothing reaches the sink.
TEST(PieceReaders, AFailingReadComesThroughWithNothingWritten) {
  std::vector<HandMadeBlock> blocks;
  for (std::uint32_t n = 0; n < 6; ++n)
    blocks.push_back(block(0x1000 + n * 256, 256, static_cast<std::uint8_t>(n)));
  // Built before the repeat is added, because unpacking refuses a block that goes back to 0x1000.
  const Bytes in_order = uf2_of(blocks);
  blocks.push_back(block(0x1000, 256, 0));  // read out of order when gathered into pages
  // The repeat has fill 0 like the first block, so the two agree and gathering accepts them.
  const Bytes with_a_repeat = uf2_of(blocks);
  const Bytes elf = test::elf_of({{0x100, 0x2000, 0x150}, {0x300, 0x1000, 0x80}}, 0x400);
  const auto unpack_all = [](const InputSource& input, const ByteSink& sink) {
    write_image_of_uf2(input,
                       read_uf2(
                           input, [](std::string_view) {}, 1024),
                       sink, 0, 1024);
  };
  const auto renumber_all = [](const InputSource& input, const ByteSink& sink) {
    write_renumbered(input,
                     good_blocks(
                         input, [](std::string_view) {}, 1024),
                     std::nullopt, sink, 1024);
  };
  // Gathering yields an image, not a stream, so the first page is handed to the sink once all
  // reads are done. That gives the loop below the same signs as for the other jobs: output on
  // success, none after a failure.
  const auto gather_all = [](const InputSource& input, const ByteSink& sink) {
    const Uf2Blocks good = good_blocks(
        input, [](std::string_view) {}, 1024);
    const PageImage image = pages_of_blocks(input, good, "the input", 1024);
    sink(ByteView(image.pages().front().bytes));
  };
  const auto elf_all = [](const InputSource& input, const ByteSink& sink) {
    const PageImage image = read_elf(input, 100);
    sink(ByteView(image.pages().front().bytes));
  };
  using Job = std::function<void(const InputSource&, const ByteSink&)>;
  const std::vector<std::tuple<std::string, Job, const Bytes*>> jobs = {
      {"unpack", unpack_all, &in_order},
      {"renumber", renumber_all, &with_a_repeat},
      {"gather", gather_all, &with_a_repeat},
      {"elf", elf_all, &elf}};
  for (const auto& [name, job, input] : jobs) {
    SCOPED_TRACE(name);
    const Bytes& input_bytes = *input;
    FileLike counted(input_bytes);
    Bytes out;
    // A run without failures counts the reads, and that count sets the range of the loop below.
    // More than two are required so that failures fall on the middle of a job too, not just on its
    // ends.
    job(counted.source(), append_to(out));
    ASSERT_FALSE(out.empty());
    ASSERT_GT(counted.reads, 2u);
    for (std::size_t fail_at = 0; fail_at < counted.reads; ++fail_at) {
      FileLike file(input_bytes);
      file.fail_at = fail_at;
      Bytes nothing;
      // Demands ReadFailed itself; a ConversionError raised in its place would fail the test. Each
      // round takes a new FileLike, since the count of reads starts from 0.
      EXPECT_THROW(job(file.source(), append_to(nothing)), ReadFailed) << fail_at;
      EXPECT_TRUE(nothing.empty()) << fail_at;
    }
  }
}

// ---------------------------------------------------------------------------
// ELF

const std::vector<std::size_t> ELF_PIECES = {1, 7, 32, 64, 100, 4096, INPUT_PIECE_SIZE};

struct ElfCase {
  std::string name;
  Bytes file;
  std::string refusal;  // empty: read
};

// Each byte of a file a value of its own, past the headers.
Bytes filled(Bytes file, std::size_t from) {
  // i * 7 alone would repeat every 256 bytes; i / 251 shifts it, so bytes one page apart differ:
  // offset 0x100 holds 1 and 0x200 holds 2. Data taken from a wrong page or piece is therefore
  // noticed. Bytes before `from` keep the headers intact.
  for (std::size_t i = from; i < file.size(); ++i)
    file[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return file;
}

// Lowest byte first: 0x1234 in 4 bytes becomes 34 12 00 00. `size` may be at most 4, as a 32-bit
// value cannot be shifted by 32 or more.
void put_le(Bytes& file, std::size_t at, std::uint32_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) file[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::vector<ElfCase> elf_cases() {
  std::vector<ElfCase> cases;
  // The segments lie back to back in the file: 0x100 + 1000 = 0x4E8 and 0x4E8 + 333 = 0x635. The
  // last is one byte longer than the 4096-byte piece size, which leaves a remainder of a single
  // byte.
  cases.push_back(
      {"segments crossing pieces",
       filled(test::elf_of({{0x100, 0x1000, 1000}, {0x4E8, 0x2001, 333}, {0x635, 0x20000, 4097}},
                           0x1700),
              0x100),
       ""});
  // The second segment crosses the page border at 0x1100, the third runs past the end of the
  // first, and the fourth covers the start of the first two. The last two both write 0x1001, where
  // the later must win. The last also begins at 0x0FFF, which puts the start address in a page of
  // its own.
  cases.push_back({"overlapping segments",
                   filled(test::elf_of({{0x100, 0x1000, 0x400},
                                        {0x500, 0x10F8, 0x20},
                                        {0x520, 0x13F0, 0x40},
                                        {0x560, 0x1000, 0x100},
                                        {0x660, 0x1001, 0x1},
                                        {0x661, 0x0FFF, 0x3}},
                                       0x700),
                          0x100),
                   ""});
  cases.push_back({"zero-sized and unloaded segments among loaded ones",
                   filled(test::elf_of({{0x100, 0x1000, 0}, {0x100, 0x1000, 0x40}}, 0x200), 0x100),
                   ""});
  {
    // 0xFFFF in the 16-bit e_phnum says that the real count is in section 0. Nearly all of these
    // headers load nothing. One of the two that do is the very last, so a reader that stops short
    // loses its 8 bytes, which overwrite part of the other's range at 0x3010.
    std::vector<test::LoadSegment> many(0xFFFF, test::LoadSegment{0, 0, 0});
    many[3] = {0x10, 0x3000, 0x20};
    many[0xFFFE] = {0x30, 0x3010, 0x8};
    cases.push_back({"program header count in section 0", test::elf_of(many, 0), ""});
    Bytes no_sections = test::elf_of(many, 0);
    put_le(no_sections, 32, 0, 4);  // e_shoff
    cases.push_back({"program header count without a section table", no_sections,
                     "ELF file keeps its program header count in section 0 (e_phnum is 0xffff) "
                     "but has no section header table"});
  }
  cases.push_back(
      {"a segment past the end",
       filled(test::elf_of({{0x100, 0x1000, 0x800}, {0x900, 0x2000, 0x1000}}, 0x1800), 0x100),
       "ELF file segment 1 lies outside the file: 4096 bytes at offset 0x900 of a "
       "6144-byte file"});
  // 0xFFFFFF00 + 0x200 ends 0x100 bytes past 4 GiB, although the segment lies wholly inside the
  // file.
  cases.push_back(
      {"a segment past 4 GiB",
       filled(test::elf_of({{0x100, 0x1000, 0x800}, {0x900, 0xFFFFFF00, 0x200}}, 0x1800), 0x100),
       "ELF file segment 1 loads past 4 GiB: 512 bytes at 0xffffff00"});
  cases.push_back({"nothing loaded", test::elf_of({{0x100, 0x1000, 0}}, 0x1000),
                   "ELF file loads nothing: no PT_LOAD segment has bytes in the file"});
  Bytes cut = test::elf_of({{0x100, 0x1000, 0x10}, {0x110, 0x2000, 0x10}}, 0x200);
  // Two program headers of 32 bytes after the 52-byte file header end at 116, so the cut falls
  // inside the second.
  cut.resize(100);
  cases.push_back(
      {"a cut program header table", cut,
       "ELF file truncated: its program header table ends at byte 116, the file has 100"});
  return cases;
}

// The memory a file loads by the model: each PT_LOAD segment's file bytes
// written at its address in header order, a later one over an earlier one.
std::map<std::uint64_t, std::uint8_t> loaded_by_model(const Bytes& file) {
  std::map<std::uint64_t, std::uint8_t> memory;
  // e_phnum is the 16-bit field at 44, hence the mask. When it is 0xFFFF the count comes from the
  // sh_info word, 28 bytes into the first section header, whose offset is the word at 32.
  std::uint32_t count = word_at(file, 44) & 0xFFFF;
  if (count == 0xFFFF) count = word_at(file, word_at(file, 32) + 28);
  for (std::uint32_t n = 0; n < count; ++n) {
    // Takes the table to start right behind the 52-byte file header and checks no bounds, so it
    // suits only files that read_elf is expected to accept.
    const std::size_t header = 52 + n * 32;
    if (word_at(file, header) != 1) continue;
    const std::uint32_t offset = word_at(file, header + 4);
    const std::uint32_t paddr = word_at(file, header + 12);
    const std::uint32_t filesz = word_at(file, header + 16);
    // Widened before adding, so an address near the top of 32 bits does not wrap to 0.
    for (std::uint32_t i = 0; i < filesz; ++i) memory[std::uint64_t{paddr} + i] = file[offset + i];
  }
  return memory;
}

// Holds only bytes that were written, so a zero loaded from the file is told apart from the zeros
// that pad a page.
struct Loaded {
  std::string refusal;
  std::vector<std::uint64_t> page_addresses;
  std::optional<std::uint32_t> start;
  std::map<std::uint64_t, std::uint8_t> memory;  // every byte written
};

Loaded load(const InputSource& input, std::optional<std::size_t> piece) {
  Loaded out;
  try {
    const PageImage image = piece ? read_elf(input, *piece) : read_elf(input);
    for (std::size_t p = 0; p < image.pages().size(); ++p) {
      const Block& page = image.pages()[p];
      out.page_addresses.push_back(page.addr);
      // written() keeps one bit per byte in 64-bit words: byte 70 of a page is bit 6 of word 1.
      for (std::size_t i = 0; i < UF2_PAGE_SIZE; ++i)
        if (image.written()[p][i / 64] >> (i % 64) & 1) out.memory[page.addr + i] = page.bytes[i];
    }
    out.start = image.start_address;
  } catch (const ConversionError& error) {
    out.refusal = error.what();
  }
  return out;
}

TEST(PieceReaders, ElfLoadsAlikeInEveryPieceSizeAndAsTheModelSays) {
  for (const ElfCase& c : elf_cases()) {
    SCOPED_TRACE(c.name);
    const Loaded whole = load(InputSource(ByteView(c.file)), std::nullopt);
    EXPECT_EQ(whole.refusal, c.refusal);
    if (c.refusal.empty()) {
      const auto model = loaded_by_model(c.file);
      EXPECT_EQ(whole.memory, model);
      std::set<std::uint64_t> pages;
      for (const auto& [address, value] : model) pages.insert(address & ~std::uint64_t{0xFF});
      EXPECT_EQ(whole.page_addresses, std::vector<std::uint64_t>(pages.begin(), pages.end()));
      // The model cannot be empty here, because a file that loads nothing has a refusal and skips
      // this branch.
      EXPECT_EQ(whole.start, model.begin()->first);
    }
    for (const std::size_t piece : ELF_PIECES) {
      SCOPED_TRACE(piece);
      FileLike file(c.file);
      const Loaded in_pieces = load(file.source(), piece);
      EXPECT_EQ(in_pieces.refusal, whole.refusal);
      EXPECT_EQ(in_pieces.page_addresses, whole.page_addresses);
      EXPECT_EQ(in_pieces.start, whole.start);
      EXPECT_EQ(in_pieces.memory, whole.memory);
      // The headers are read whole; nothing else is read more than a piece at a time.
      EXPECT_LE(file.largest_read, std::max<std::size_t>(piece, 64));
      // A refused file is refused from its headers, before its segments are read.
      if (!c.refusal.empty() && c.file.size() < (std::size_t{1} << 20)) {
        // In these cases the segments begin at 0x100, behind the headers. The size condition
        // leaves out the file with 0xFFFF program headers, whose table alone takes about 2 MiB.
        EXPECT_LT(file.bytes_read, 0x100u + 64 + piece);
      }
    }
  }
}

}  // namespace
}  // namespace uf2kit
