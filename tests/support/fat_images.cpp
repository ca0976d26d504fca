/*
 * Makes and inspects FAT volumes in ordinary files through command-line tools, without mounting
 * them. Argument lists become one quoted shell command, of which run_tool returns the exit status
 * and tool_output the text; the helpers above them turn a failure into false or an empty optional.
 * An image has to be made before files can go into it. The partitioned disk is built without a
 * tool, by putting a boot sector and padding in front of a finished volume.
 */
#include "tests/support/fat_images.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

#include "tests/support/files.h"

namespace uf2kit::test {

namespace {

std::string command_of(const std::vector<std::string>& args) {
  // The sbin directories, where mkfs.vfat and fsck.fat often live, may be absent from an ordinary
  // user's PATH.
  std::string command = "PATH=\"$PATH:/usr/sbin:/sbin\" MTOOLS_SKIP_CHECK=1";
  for (const std::string& arg : args) {
    command += " '";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and opens it again.
    for (const char c : arg) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "'";
  }
  return command;
}

// -1 lies outside the range of exit codes, so a run that did not exit normally cannot pass for a
// tool's own status.
int exit_status(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

int run_tool(const std::vector<std::string>& args) {
  return exit_status(std::system((command_of(args) + " >/dev/null 2>&1 </dev/null").c_str()));
}

std::optional<std::string> tool_output(const std::vector<std::string>& args) {
  FILE* pipe = popen((command_of(args) + " 2>/dev/null </dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
  // Output that arrived before a failure is dropped, so callers never parse a partial listing.
  if (exit_status(pclose(pipe)) != 0) return std::nullopt;
  return text;
}

bool fat_tools_available() {
  return run_tool(
             {"sh", "-c", "command -v mkfs.vfat && command -v fsck.fat && command -v mcopy"}) == 0;
}

bool make_fat_image(const std::filesystem::path& image, int bits, std::uint64_t kibibytes) {
  std::vector<std::string> args{"mkfs.vfat", "-C", "-F", std::to_string(bits), "-n", "RPI-RP2"};
  // FAT32 needs at least 65525 clusters; clusters of one sector let an image of about 33 MiB reach
  // that.
  if (bits == 32) args.insert(args.end(), {"-s", "1"});
  args.insert(args.end(), {image.string(), std::to_string(kibibytes)});
  return run_tool(args) == 0;
}

bool put_file(const std::filesystem::path& image, const std::string& name, ByteView bytes) {
  // mcopy takes a file, so the bytes pass through one beside the image, removed whether or not the
  // copy worked.
  const std::filesystem::path local = image.string() + ".put";
  write_bytes(local, bytes);
  const bool done =
      run_tool({"mcopy", "-o", "-i", image.string(), local.string(), "::" + name}) == 0;
  std::filesystem::remove(local);
  return done;
}

bool make_directory(const std::filesystem::path& image, const std::string& name) {
  return run_tool({"mmd", "-i", image.string(), "::" + name}) == 0;
}

std::optional<Bytes> file_in(const std::filesystem::path& image, const std::string& name) {
  const auto text = tool_output({"mcopy", "-n", "-i", image.string(), "::" + name, "-"});
  if (!text) return std::nullopt;
  return Bytes(text->begin(), text->end());
}

std::optional<std::uint64_t> bytes_free(const std::filesystem::path& image) {
  const auto listing = tool_output({"mdir", "-i", image.string(), "::"});
  if (!listing) return std::nullopt;
  const std::size_t end = listing->find(" bytes free");
  if (end == std::string::npos) return std::nullopt;
  std::size_t begin = listing->rfind('\n', end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  // mdir groups digits with spaces, so they are collected from the whole line: "1 457 664 bytes
  // free" gives 1457664.
  std::string digits;
  for (std::size_t i = begin; i < end; ++i)
    if ((*listing)[i] >= '0' && (*listing)[i] <= '9') digits += (*listing)[i];
  if (digits.empty()) return std::nullopt;
  return std::stoull(digits);
}

// Fills the volume with one file whose sectors each begin with the mark, then looks for the mark
// in the raw image. The results count sectors from the start of the image, not of the data area.
// FILL.BIN stays, so the volume is left full.
std::optional<std::vector<std::uint64_t>> fill_free_sectors(const std::filesystem::path& image) {
  static constexpr std::string_view MARK = "free sector, filled by mtools ";
  constexpr std::size_t SECTOR = 512;
  const auto free = bytes_free(image);
  if (!free) return std::nullopt;
  Bytes fill(*free);
  for (std::size_t at = 0; at + MARK.size() <= fill.size(); at += SECTOR)
    std::copy(MARK.begin(), MARK.end(), fill.begin() + static_cast<std::ptrdiff_t>(at));
  if (!put_file(image, "FILL.BIN", fill)) return std::nullopt;
  const Bytes filled = read_bytes(image);
  std::vector<std::uint64_t> sectors;
  for (std::size_t at = 0; at + SECTOR <= filled.size(); at += SECTOR)
    if (std::equal(MARK.begin(), MARK.end(), filled.begin() + static_cast<std::ptrdiff_t>(at)))
      sectors.push_back(at / SECTOR);
  return sectors;
}

// With -n the check changes nothing in the image.
bool volume_is_sound(const std::filesystem::path& image) {
  return run_tool({"fsck.fat", "-n", image.string()}) == 0;
}

std::string info_text(const std::string& board_id) {
  return "UF2 Bootloader v3.0\r\nModel: Test board\r\nBoard-ID: " + board_id + "\r\n";
}

void write_partitioned_disk(const std::filesystem::path& disk, const std::filesystem::path& volume,
                            std::uint32_t start) {
  const Bytes fat = read_bytes(volume);
  // The start must be at least 1, because the partition table below occupies sector 0. A start of
  // 2048 puts 1 MiB in front of the volume.
  Bytes bytes(std::uint64_t{start} * 512, 0);
  const auto put32 = [&bytes](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  // The first of four 16-byte partition entries; the other three stay zero, which marks them
  // unused.
  const std::size_t entry = 446;
  bytes[entry + 4] = 0x0C;  // FAT32 with LBA addressing; Linux reads any FAT type behind it
  put32(entry + 8, start);
  put32(entry + 12, static_cast<std::uint32_t>(fat.size() / 512));
  // Without this signature the sector is not taken for a partition table.
  bytes[510] = 0x55;
  bytes[511] = 0xAA;
  bytes.insert(bytes.end(), fat.begin(), fat.end());
  write_bytes(disk, bytes);
}

}  // namespace uf2kit::test
