// The FAT reader against volumes that mkfs.vfat made and mtools filled, and
// against those volumes damaged: what it finds must be what mtools reads,
// the sectors it calls free must be exactly the free space mtools reports
// and fsck.fat must find the volume sound after they are all overwritten.
#include "drives/fat_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "tests/support/fat_images.h"
#include "tests/support/files.h"

namespace uf2kit {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Reads an image held in memory, as the fuzz target does.
VolumeRead reader_of(const Bytes& image) {
  // The image is captured by reference, so it must outlive the returned reader. The offset is
  // checked first so that the subtraction cannot wrap: for a 1000-byte image, a read of 100 at 950
  // fails because 100 > 50.
  return [&image](std::uint64_t offset, std::span<std::uint8_t> into) {
    if (offset > image.size() || into.size() > image.size() - offset) return false;
    std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
    return true;
  };
}

// The same seed gives the same bytes on each run, so a failure can be repeated. The unsigned
// arithmetic wraps by definition, and each byte is taken from bits 16 to 23 of the state, since
// the lowest bits of such a generator repeat quickly.
Bytes pseudo_random(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  for (std::uint8_t& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(seed >> 16);
  }
  return bytes;
}

struct Kind {
  int bits;
  std::uint64_t kibibytes;
};

// googletest finds this by argument lookup and uses it to name the parameter in its messages, so
// it has to stay in the namespace of Kind.
void PrintTo(const Kind& kind, std::ostream* out) {
  *out << "FAT" << kind.bits << " of " << kind.kibibytes << " KiB";
}

class FatReader : public ::testing::TestWithParam<Kind> {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so the tests can take the
  // image for granted.
  void SetUp() override {
    if (!test::fat_tools_available())
      GTEST_SKIP() << "mkfs.vfat, fsck.fat or mtools is missing (Debian: dosfstools, mtools)";
    ASSERT_TRUE(test::make_fat_image(image, GetParam().bits, GetParam().kibibytes));
  }

  // Each call reads the file anew; bytes taken earlier do not follow what the tools change in the
  // image later.
  Bytes contents() const { return test::read_bytes(image); }

  // Declared before the image path, whose initializer uses it: members are initialized in the
  // order of their declaration.
  TempDir scratch;
  fs::path image = scratch / "volume.img";
};

// The root directory of a bootloader volume with more than a desktop leaves
// there: long names, a directory, a file of many clusters, deleted entries.
void fill(const fs::path& image) {
  ASSERT_TRUE(test::put_file(image, "A long name for a file.txt", bytes_of("long")));
  ASSERT_TRUE(test::make_directory(image, "System Volume Information"));
  // The same name as the root's information file but other contents, so a search that strayed into
  // the directory would show in the bytes compared.
  ASSERT_TRUE(test::put_file(image, "System Volume Information/INFO_UF2.TXT", bytes_of("x")));
  ASSERT_TRUE(test::put_file(image, "GONE.TXT", bytes_of("deleted")));
  ASSERT_EQ(test::run_tool({"mdel", "-i", image.string(), "::GONE.TXT"}), 0);
  ASSERT_TRUE(test::put_file(image, "INFO_UF2.TXT", bytes_of(test::info_text("TEST-1"))));
  // More than the 4096 bytes the tests ask for, so this is the file whose start is read without
  // reaching its end.
  ASSERT_TRUE(test::put_file(image, "BIG.BIN", pseudo_random(9000, 7)));
  ASSERT_TRUE(test::put_file(image, "EMPTY.TXT", {}));
}

TEST_P(FatReader, FindsTheRootFilesThatMtoolsReads) {
  fill(image);
  const Bytes bytes = contents();
  const VolumeRead read = reader_of(bytes);
  const auto layout = read_fat_layout(read, bytes.size());
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->bits, GetParam().bits);

  // The short name is the 11 bytes of a directory entry: eight for the name and three for the
  // extension, padded with spaces and without the dot.
  const struct {
    std::string short_name;
    std::string name;
  } files[] = {
      {"INFO_UF2TXT", "INFO_UF2.TXT"}, {"BIG     BIN", "BIG.BIN"}, {"EMPTY   TXT", "EMPTY.TXT"}};
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const auto entry = find_root_file(read, *layout, file.short_name);
    ASSERT_TRUE(entry);
    const auto start = read_fat_file_start(read, *layout, *entry, 4096);
    ASSERT_TRUE(start);
    const auto expected = test::file_in(image, file.name);
    ASSERT_TRUE(expected);
    // BIG.BIN has 9000 bytes, so 4096 are compared and the end must not be reported; EMPTY.TXT
    // must give an empty text that has ended, not a failure.
    const std::size_t shown = std::min<std::size_t>(expected->size(), 4096);
    EXPECT_EQ(start->bytes, std::string(text_of(*expected).substr(0, shown)));
    EXPECT_EQ(start->ended, expected->size() <= 4096);
  }
  // A deleted entry, a long name's short alias and a file in a directory are
  // not root files of those names.
  EXPECT_FALSE(find_root_file(read, *layout, "GONE    TXT"));
  EXPECT_FALSE(find_root_file(read, *layout, "SYSTEM~1   "));
}

TEST_P(FatReader, ADirectoryIsNoFile) {
  ASSERT_TRUE(test::make_directory(image, "INFO_UF2.TXT"));
  const Bytes bytes = contents();
  const auto layout = read_fat_layout(reader_of(bytes), bytes.size());
  ASSERT_TRUE(layout);
  EXPECT_FALSE(find_root_file(reader_of(bytes), *layout, "INFO_UF2TXT"));
}

TEST_P(FatReader, FreeSectorsAreTheFreeSpaceAndHoldNoFile) {
  fill(image);
  Bytes bytes = contents();
  const auto layout = read_fat_layout(reader_of(bytes), bytes.size());
  ASSERT_TRUE(layout);
  // A limit no volume can reach, so the search runs through all clusters and the result can be
  // held against the total from mtools.
  const auto everything = free_sectors(reader_of(bytes), *layout, ~std::uint64_t{0});
  ASSERT_TRUE(everything);
  EXPECT_EQ(everything->count * 512, test::bytes_free(image));
  EXPECT_EQ(everything->sectors.size(), everything->count);
  EXPECT_TRUE(std::is_sorted(everything->sectors.begin(), everything->sectors.end()));

  // Fewer wanted: the first of them, with the count stopping at the cluster
  // that reached them.
  const auto some = free_sectors(reader_of(bytes), *layout, 3);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->sectors, std::vector<std::uint64_t>(everything->sectors.begin(),
                                                      everything->sectors.begin() + 3));

  // Every free sector overwritten: each file still reads as it did, and the
  // volume is sound.
  std::map<std::string, Bytes> before;
  // Taken while the image file is still untouched, as the loop below changes only the copy in
  // memory until it is written back.
  for (const char* name : {"INFO_UF2.TXT", "BIG.BIN", "A long name for a file.txt",
                           "System Volume Information/INFO_UF2.TXT"})
    before[name] = *test::file_in(image, name);
  // Sector numbers count from the start of the volume, not of its data area, so multiplying by 512
  // gives the offset in the image.
  for (const std::uint64_t sector : everything->sectors)
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(sector * 512), 512, 0xA5);
  test::write_bytes(image, bytes);
  EXPECT_TRUE(test::volume_is_sound(image));
  for (const auto& [name, data] : before) EXPECT_EQ(test::file_in(image, name), data) << name;
}

// 40000 KiB are 80000 sectors of 512 bytes, room for the 65525 clusters that FAT32 needs at least
// when a cluster is one sector.
INSTANTIATE_TEST_SUITE_P(Types, FatReader,
                         ::testing::Values(Kind{12, 1024}, Kind{16, 16384}, Kind{32, 40000}),
                         [](const auto& info) { return "Fat" + std::to_string(info.param.bits); });

// The volumes below are damaged by hand, each in one value.
class DamagedFat : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::fat_tools_available())
      GTEST_SKIP() << "mkfs.vfat, fsck.fat or mtools is missing (Debian: dosfstools, mtools)";
  }

  // Checks with EXPECT because the fatal ASSERT macros can only be used in functions returning
  // void.
  Bytes volume(int bits, std::uint64_t kibibytes) {
    const fs::path image = scratch / ("volume" + std::to_string(bits) + ".img");
    EXPECT_TRUE(test::make_fat_image(image, bits, kibibytes));
    EXPECT_TRUE(test::put_file(image, "INFO_UF2.TXT", bytes_of(test::info_text("T"))));
    EXPECT_TRUE(test::put_file(image, "BIG.BIN", pseudo_random(20000, 3)));
    return test::read_bytes(image);
  }

  TempDir scratch;
};

void put16(Bytes& bytes, std::size_t at, std::uint32_t value) {
  bytes[at] = static_cast<std::uint8_t>(value);
  bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// FAT fields are little-endian, low half first: 0x0FFFFFF7 is stored as F7 FF FF 0F.
void put32(Bytes& bytes, std::size_t at, std::uint32_t value) {
  put16(bytes, at, value & 0xFFFF);
  put16(bytes, at + 2, value >> 16);
}

TEST_F(DamagedFat, BootSectorsThatDoNotAddUpGiveNoVolume) {
  const Bytes good = volume(16, 16384);
  // The undamaged sector must pass, or the refusals below would prove nothing.
  ASSERT_TRUE(fat_layout_of(good, good.size()));
  // The base is FAT16, where a zero FAT size at offset 22 marks FAT32 instead. The 16-bit sector
  // count at 19 is cleared so that the 32-bit one at 32 counts.
  const struct {
    const char* what;
    std::function<void(Bytes&)> damage;
  } cases[] = {
      {"no boot signature", [](Bytes& b) { b[510] = 0; }},
      {"1024-byte sectors", [](Bytes& b) { put16(b, 11, 1024); }},
      {"3 sectors a cluster", [](Bytes& b) { b[13] = 3; }},
      {"no sectors a cluster", [](Bytes& b) { b[13] = 0; }},
      {"no reserved sector", [](Bytes& b) { put16(b, 14, 0); }},
      {"no FAT", [](Bytes& b) { b[16] = 0; }},
      {"a FAT32 boot sector with a fixed root directory", [](Bytes& b) { put16(b, 22, 0); }},
      {"more sectors than the device", [](Bytes& b) { put16(b, 19, 0), put32(b, 32, 0x7FFFFFFF); }},
      {"a FAT too small for its clusters", [](Bytes& b) { put16(b, 22, 1); }},
      {"FATs that fill the volume", [](Bytes& b) { put16(b, 22, 0xFFFF), b[16] = 255; }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that damage does not add up.
    Bytes bytes = good;
    c.damage(bytes);
    EXPECT_FALSE(fat_layout_of(bytes, bytes.size())) << c.what;
  }
  EXPECT_FALSE(fat_layout_of(good, good.size() - 512)) << "a device shorter than the volume";
}

// The first FAT's entry for a cluster, in a FAT32 volume.
std::size_t fat32_entry(const FatLayout& layout, std::uint32_t cluster) {
  // The FAT starts at a sector number and has four bytes a cluster: with fat_start 32, cluster 2
  // is at 32 * 512 + 8 = 16392.
  return layout.fat_start * 512 + cluster * 4;
}

TEST_F(DamagedFat, ChainsThatLoopOrLeaveTheVolumeEndTheLook) {
  const Bytes good = volume(32, 40000);
  const auto layout = read_fat_layout(reader_of(good), good.size());
  ASSERT_TRUE(layout);
  const auto big = find_root_file(reader_of(good), *layout, "BIG     BIN");
  ASSERT_TRUE(big);
  // Shows that the chain is readable before any damage.
  ASSERT_TRUE(read_fat_file_start(reader_of(good), *layout, *big, 4096));

  const std::uint32_t root = layout->root_cluster;
  const std::uint32_t second = big->first_cluster;
  // The cases on BIG.BIN count on its clusters lying in sequence, as they do when written to a
  // fresh volume, and on 4096 bytes needing more than three of them.
  const struct {
    const char* what;
    std::size_t at;
    std::uint32_t value;
    bool root_found;  // whether INFO_UF2.TXT is still found
    bool big_read;    // whether BIG.BIN's first 4 KiB still read
  } cases[] = {
      {"the root directory's cluster leads to itself", fat32_entry(*layout, root), root, false,
       true},
      {"the root directory's cluster leads beyond the volume", fat32_entry(*layout, root),
       layout->cluster_count + 2, false, true},
      {"the root directory's cluster leads to a free one", fat32_entry(*layout, root), 0, false,
       true},
      {"a file's chain loops back", fat32_entry(*layout, second + 1), second, true, false},
      {"a file's chain ends early", fat32_entry(*layout, second), 0x0FFFFFFF, true, false},
      {"a file's chain meets a bad cluster", fat32_entry(*layout, second + 2), 0x0FFFFFF7, true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = good;
    put32(bytes, c.at, c.value);
    const VolumeRead read = reader_of(bytes);
    // INFO_UF2.TXT was the first file put in, so its entry is in the root's first cluster. The
    // lookup must still fail when the link from that cluster is bad, not settle for what it has
    // already seen.
    EXPECT_EQ(find_root_file(read, *layout, "INFO_UF2TXT").has_value(), c.root_found);
    // Uses the entry found in the good volume, so a broken root directory does not stop the file
    // itself from being read.
    EXPECT_EQ(read_fat_file_start(read, *layout, *big, 4096).has_value(), c.big_read);
  }
  // A file whose first cluster is no cluster of the volume.
  EXPECT_FALSE(
      read_fat_file_start(reader_of(good), *layout, {layout->cluster_count + 2, 10}, 4096));
  // Clusters are numbered from 2. With a cluster_count of 100 the valid ones are 2 to 101, so the
  // call above tries 102, just past the last, and this one tries 1, just below the first.
  EXPECT_FALSE(read_fat_file_start(reader_of(good), *layout, {1, 10}, 4096));
}

TEST_F(DamagedFat, AVolumeThatCannotBeReadGivesNothing) {
  const Bytes good = volume(12, 1024);
  // Taken from the good volume so that the later calls get as far as their own reads, which then
  // fail.
  const auto layout = read_fat_layout(reader_of(good), good.size());
  ASSERT_TRUE(layout);
  const VolumeRead failing = [](std::uint64_t, std::span<std::uint8_t>) { return false; };
  EXPECT_FALSE(read_fat_layout(failing, good.size()));
  EXPECT_FALSE(find_root_file(failing, *layout, "INFO_UF2TXT"));
  // A failed read must give no result at all, which a caller can tell from a full volume with no
  // free sectors.
  EXPECT_FALSE(free_sectors(failing, *layout, 1));
}

}  // namespace
}  // namespace uf2kit
