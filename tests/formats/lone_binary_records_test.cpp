// A binary image alone written as Intel HEX or S-record goes straight from
// its pieces to the output: the bytes, the size announced, the start
// address, the ranges and the blocks for a board are all those of the image
// gathered from it (the path of several inputs, taken here by the same input
// beside an empty one, which adds nothing); it is refused as that image is,
// before anything is written; and a read that fails part way leaves the sink
// with records of bytes read and nothing more.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/images.h"
#include <uf2kit/conversion.h>
#include <uf2kit/error.h>
#include <uf2kit/uf2.h>

namespace uf2kit {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

const NoticeSink no_notice = [](std::string_view) {};

// The bytes reached only through read_at, as a file's are: no view of
// memory, so that the writer reads its pieces.
InputSource file_like(const Bytes& bytes) {
  return {bytes.size(), [&bytes](std::uint64_t offset, std::span<std::uint8_t> into) {
            std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), into.size(),
                        into.begin());
          }};
}

Bytes written(const ByteSource& source) {
  Bytes out;
  source([&out](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); });
  return out;
}

std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

struct Placement {
  std::string what;
  std::size_t size;
  std::uint64_t address;
  bool at_sign;  // placed by @ADDRESS; otherwise by -b
};

ConversionSettings placed_by(const Placement& placement, OutputKind kind) {
  ConversionSettings settings;
  settings.output = kind;
  if (!placement.at_sign) settings.appstartaddr = static_cast<std::int64_t>(placement.address);
  return settings;
}

ConversionInput input_of(const Placement& placement, const Bytes& bytes) {
  ConversionInput input{file_like(bytes), Format::binary};
  if (placement.at_sign) input.address = static_cast<std::int64_t>(placement.address);
  return input;
}

const std::vector<Placement>& placements() {
  static const std::vector<Placement> cases = {
      {"empty", 0, 0x2000, false},
      {"empty at an address of its own", 0, 0x10000000, true},
      {"one byte", 1, 0, false},
      {"15 bytes", 15, 0x2000, false},
      {"16 bytes", 16, 0x2000, true},
      {"17 bytes off a record's start", 17, 0x2003, false},
      {"across 64 KiB, off a record's start", 1000, 0x1FFF5, false},
      {"from one byte below 64 KiB", 300, 0x2FFFF, true},
      {"a piece and 7 bytes, pieces joined inside a record", 4 * MiB + 7, 0x10000003, false},
      {"a page ending at 4 GiB", 256, 0xFFFFFF00, false},
      {"13 bytes ending at 4 GiB", 13, 0xFFFFFFF3, true},
      {"a piece and 5 bytes ending at 4 GiB", 4 * MiB + 5, 0x100000000 - (4 * MiB + 5), false},
  };
  return cases;
}

TEST(LoneBinaryRecords, AreWhatTheImageGatheredFromTheInputGives) {
  const Bytes nothing;
  for (const Placement& placement : placements()) {
    const Bytes bytes = test::random_bytes(placement.size, placement.size);
    for (const OutputKind kind : {OutputKind::hex, OutputKind::srec}) {
      SCOPED_TRACE(placement.what + (kind == OutputKind::hex ? ", Intel HEX" : ", S-record"));
      const ConversionSettings settings = placed_by(placement, kind);
      const std::vector<ConversionInput> alone{input_of(placement, bytes)};
      const std::vector<ConversionInput> gathered{input_of(placement, bytes),
                                                  {file_like(nothing), Format::binary}};
      const Conversion streamed = plan_conversion(alone, settings, no_notice);
      const Conversion image = plan_conversion(gathered, settings, no_notice);

      const Bytes out = written(streamed.write);
      EXPECT_TRUE(out == written(image.write))
          << out.size() << " bytes streamed, " << image.size << " from the image";
      EXPECT_EQ(streamed.size, out.size());
      EXPECT_EQ(streamed.size, image.size);
      EXPECT_EQ(streamed.input, Format::binary);
      EXPECT_EQ(streamed.output, kind);
      EXPECT_EQ(streamed.start_address, image.start_address);
      ASSERT_EQ(streamed.ranges.size(), image.ranges.size());
      for (std::size_t i = 0; i < image.ranges.size(); ++i) {
        EXPECT_EQ(streamed.ranges[i].first, image.ranges[i].first);
        EXPECT_EQ(streamed.ranges[i].end, image.ranges[i].end);
      }
      const Bytes blocks = written(streamed.blocks);
      EXPECT_TRUE(blocks == written(image.blocks)) << blocks.size() << " bytes of blocks";
      EXPECT_EQ(streamed.blocks_size, blocks.size());
    }
  }
}

// The text itself, for three bytes from two below 64 KiB: records end at a
// page, each 64 KiB region starts with its extended linear address record,
// and the S7 record names the start address.
TEST(LoneBinaryRecords, SpellEveryRecordAsBefore) {
  const Bytes bytes{0x01, 0x02, 0x03};
  const Placement placement{"three bytes", bytes.size(), 0x1FFFE, false};
  const std::vector<ConversionInput> alone{input_of(placement, bytes)};
  EXPECT_EQ(text_of(written(
                plan_conversion(alone, placed_by(placement, OutputKind::hex), no_notice).write)),
            ":020000040001F9\n"
            ":02FFFE000102FE\n"
            ":020000040002F8\n"
            ":0100000003FC\n"
            ":00000001FF\n");
  EXPECT_EQ(text_of(written(
                plan_conversion(alone, placed_by(placement, OutputKind::srec), no_notice).write)),
            "S0030000FC\n"
            "S3070001FFFE0102F7\n"
            "S3060002000003F4\n"
            "S7050001FFFEFC\n");
}

TEST(LoneBinaryRecords, AreRefusedAsTheImageIsBeforeAnythingIsWritten) {
  struct Refusal {
    std::string what;
    Bytes bytes;
    ConversionSettings settings;
    std::optional<std::int64_t> address;
    std::string message;
  };
  ConversionSettings past_4_gib;
  past_4_gib.appstartaddr = 0xFFFFFF00;
  ConversionSettings base_typed;
  base_typed.appstartaddr = 0x100000000;
  base_typed.base_text = "4G";
  ConversionSettings wide_family;
  wide_family.familyid = 0x100000000;
  wide_family.family_text = "0x100000000";
  const std::vector<Refusal> refusals = {
      {"a byte past 4 GiB", test::random_bytes(257, 1), past_4_gib, std::nullopt,
       "Target address 0x100000000 does not fit in 32 bits"},
      {"a base past 32 bits, as typed",
       {1},
       base_typed,
       std::nullopt,
       "Target address 4G does not fit in 32 bits"},
      {"an @ADDRESS past 32 bits",
       {1},
       {},
       0x123456789,
       "Target address 0x123456789 does not fit in 32 bits"},
      {"a family past 32 bits",
       {},
       wide_family,
       std::nullopt,
       "Family ID 0x100000000 does not fit in 32 bits"},
      {"broken Intel HEX",
       test::joined({bytes_of(":0400100001020304E2\n:0400200001020G0400\n")}),
       {},
       std::nullopt,
       "Malformed HEX record at line 2: unexpected 'G' at column 15"},
  };
  for (const Refusal& refusal : refusals) {
    for (const OutputKind kind : {OutputKind::hex, OutputKind::srec}) {
      SCOPED_TRACE(refusal.what + (kind == OutputKind::hex ? ", Intel HEX" : ", S-record"));
      ConversionSettings settings = refusal.settings;
      settings.output = kind;
      ConversionInput input{file_like(refusal.bytes), Format::binary};
      input.address = refusal.address;
      try {
        plan_conversion(std::span(&input, 1), settings, no_notice);
        ADD_FAILURE() << "planned";
      } catch (const std::exception& error) {
        EXPECT_EQ(error.what(), refusal.message);
      }
    }
  }
}

// What a failing read throws: not a ConversionError, so that nothing on the
// way may take it for a refusal.
struct ReadFailed {};

// Bytes read through read_at, of which the read `fail_at` names fails once
// the plan is made (planning looks at the head of the input too).
struct FailingInput {
  explicit FailingInput(const Bytes& bytes) : bytes(bytes) {}

  InputSource source() {
    return {bytes.size(), [this](std::uint64_t offset, std::span<std::uint8_t> into) {
              if (!armed) return test_read(offset, into);
              if (reads++ == fail_at) throw ReadFailed{};
              test_read(offset, into);
              read_up_to = offset + into.size();
            }};
  }
  void test_read(std::uint64_t offset, std::span<std::uint8_t> into) const {
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
  }

  const Bytes& bytes;
  bool armed = false;
  std::optional<std::size_t> fail_at;
  std::size_t reads = 0;
  std::uint64_t read_up_to = 0;  // every byte before it was read
};

// A read that fails, at each read of the writing in turn, of an input of
// three pieces whose records join across them: the failure comes through as
// it is, and the sink has had a part of the output that holds no record of
// a byte not read.
TEST(LoneBinaryRecords, AFailingReadWritesNoRecordOfBytesNotRead) {
  const Bytes bytes = test::random_bytes(2 * INPUT_PIECE_SIZE + 100, 3);
  const Placement placement{"three pieces", bytes.size(), 0x10000003, false};
  for (const OutputKind kind : {OutputKind::hex, OutputKind::srec}) {
    SCOPED_TRACE(kind == OutputKind::hex ? "Intel HEX" : "S-record");
    const ConversionSettings settings = placed_by(placement, kind);
    FailingInput counted(bytes);
    const ConversionInput whole{counted.source(), Format::binary};
    const Conversion full = plan_conversion(std::span(&whole, 1), settings, no_notice);
    counted.armed = true;
    const Bytes all = written(full.write);
    ASSERT_GE(counted.reads, 3u);
    for (std::size_t fail_at = 0; fail_at < counted.reads; ++fail_at) {
      SCOPED_TRACE(fail_at);
      FailingInput file(bytes);
      file.fail_at = fail_at;
      const ConversionInput failing{file.source(), Format::binary};
      const Conversion conversion = plan_conversion(std::span(&failing, 1), settings, no_notice);
      file.armed = true;
      Bytes out;
      EXPECT_THROW(conversion.write([&out](ByteView piece) {
        out.insert(out.end(), piece.begin(), piece.end());
      }),
                   ReadFailed);

      // The text of the bytes read, but for its last line (the end record).
      const ConversionInput head{ByteView(bytes).first(file.read_up_to), Format::binary};
      std::string before =
          text_of(written(plan_conversion(std::span(&head, 1), settings, no_notice).write));
      before.erase(before.rfind('\n', before.size() - 2) + 1);
      EXPECT_LE(out.size(), before.size());
      EXPECT_TRUE(std::equal(out.begin(), out.end(), all.begin()));
    }
  }
}

}  // namespace
}  // namespace uf2kit
