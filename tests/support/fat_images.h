// FAT volume images for the tests, made and read by independent tools:
// mkfs.vfat and fsck.fat (dosfstools) and mtools. POSIX only; no GoogleTest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <uf2kit/bytes.h>

namespace uf2kit::test {

// Runs a program with its arguments to its end, its output discarded, with
// /usr/sbin and /sbin on the path; its exit status (-1 when it did not end
// normally).
int run_tool(const std::vector<std::string>& args);

// What a program printed on standard output, or nothing when it failed.
std::optional<std::string> tool_output(const std::vector<std::string>& args);

// True when mkfs.vfat, fsck.fat and mtools can be run here.
bool fat_tools_available();

// Makes a FAT12, FAT16 or FAT32 image file of `kibibytes` KiB labelled
// RPI-RP2 (FAT32 with one sector per cluster, so that a small image has
// enough clusters); false when mkfs.vfat fails.
bool make_fat_image(const std::filesystem::path& image, int bits, std::uint64_t kibibytes);

// Copies bytes into the image's root directory (or a path in it) as `name`.
bool put_file(const std::filesystem::path& image, const std::string& name, ByteView bytes);

// Makes a directory in the image.
bool make_directory(const std::filesystem::path& image, const std::string& name);

// A file of the image as mtools reads it; nothing when it cannot.
std::optional<Bytes> file_in(const std::filesystem::path& image, const std::string& name);

// The bytes mdir reports free in the root directory's listing.
std::optional<std::uint64_t> bytes_free(const std::filesystem::path& image);

// The volume's free sectors in ascending order, as mtools finds them: a file
// as large as the free space mdir reports is copied onto the image, each of
// its sectors marked, and the sectors that carry a mark are returned. The
// image is changed; nothing when mtools fails.
std::optional<std::vector<std::uint64_t>> fill_free_sectors(const std::filesystem::path& image);

// True when fsck.fat finds nothing to mend (it changes nothing).
bool volume_is_sound(const std::filesystem::path& image);

// The text of an INFO_UF2.TXT naming the board.
std::string info_text(const std::string& board_id);

// An MBR-partitioned disk image: a partition table with one FAT partition
// (type 0x0C) starting at sector `start`, the volume image's bytes there.
void write_partitioned_disk(const std::filesystem::path& disk, const std::filesystem::path& volume,
                            std::uint32_t start);

}  // namespace uf2kit::test
