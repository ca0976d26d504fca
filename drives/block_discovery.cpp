/*
 * Walks the kernel's list of block devices in name order and narrows it by attribute files, then
 * by mount state, before any device is opened. What is left is looked into, and each device ends
 * up as a drive, a reason for passing it over, or a silent duplicate. The name order matters
 * beyond display, because the first name to reach a set of sectors is the one reported.
 */
#include "drives/block_discovery.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "drives/block_volume.h"
#include "drives/fat_reader.h"

namespace uf2kit {

namespace fs = std::filesystem;

namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

// The first line of a small attribute file, without surrounding blanks;
// empty when it cannot be read.
std::string attribute(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  const std::size_t begin = line.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return {};
  return line.substr(begin, line.find_last_not_of(" \t\r") - begin + 1);
}

bool exists(const std::string& path) {
  std::error_code error;
  return fs::exists(path, error);
}

// The major:minor numbers of every mounted file system.
std::set<std::string> mounted_devices(const std::string& mountinfo) {
  std::set<std::string> devices;
  std::ifstream file(mountinfo);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string id, parent, device;
    // The third field is the device number: a line starting "25 1 8:17" adds 8:17. Lines with
    // fewer fields are skipped.
    if (fields >> id >> parent >> device) devices.insert(device);
  }
  return devices;
}

std::vector<std::string> names_in(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  // A directory that cannot be opened gives no names, and an error midway ends the listing with
  // the names read so far.
  for (fs::directory_iterator entry(directory, error); !error && entry != fs::directory_iterator();
       entry.increment(error))
    names.push_back(entry->path().filename().string());
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return name_before(a, b); });
  return names;
}

bool is_number(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_decimal_digit);
}

// Which sectors a device reaches: its disk (or the file behind a loop
// device) and the byte where it starts there.
std::string sectors_reached(const std::string& entry, bool partition) {
  // The entry is normally a link, which the system follows before applying "..", so this reaches
  // the directory of the partition's disk.
  const std::string disk = partition ? entry + "/.." : entry;
  std::string start = partition ? attribute(entry + "/start") : "0";
  if (!is_number(start)) start = "0";
  // Starts are counted in 512-byte units, so 2048 becomes byte 1048576. Eighteen digits always
  // fit, which keeps stoull from throwing.
  std::uint64_t offset = std::stoull(start.substr(0, 18)) * 512;
  std::string reached = "device " + attribute(disk + "/dev");
  const std::string backing = attribute(disk + "/loop/backing_file");
  // The backing file replaces the device number, so two loop devices over one file get equal keys
  // when their offsets agree.
  if (!backing.empty()) {
    const std::string loop_offset = attribute(disk + "/loop/offset");
    if (is_number(loop_offset)) offset += std::stoull(loop_offset.substr(0, 18));
    reached = "file " + backing;
  }
  return reached + " at " + std::to_string(offset);
}

// Why a device that could be opened holds no bootloader volume: nothing
// from its first sector on is a FAT volume, or its FAT volume has no
// information file. Only a block device or a file standing for one is read
// again here: anything else in its place could keep a read waiting.
std::string why_not_a_bootloader(const std::string& path) {
  std::error_code error;
  const fs::file_type type = fs::status(path, error).type();
  Bytes boot_sector(FAT_SECTOR_SIZE);
  std::uint64_t volume_bytes = 0;
  if (type == fs::file_type::block || type == fs::file_type::regular) {
    std::ifstream volume(path, std::ios::binary | std::ios::ate);
    // The stream was opened at its end, so the position is the size; a failed open gives -1, which
    // is raised to 0.
    volume_bytes = static_cast<std::uint64_t>(std::max<std::streamoff>(volume.tellg(), 0));
    volume.seekg(0);
    volume.read(reinterpret_cast<char*>(boot_sector.data()), FAT_SECTOR_SIZE);
    // A volume too short for one sector, or unreadable, counts as having no FAT.
    if (!volume) volume_bytes = 0;
  }
  const bool fat = volume_bytes != 0 && fat_layout_of(boot_sector, volume_bytes).has_value();
  return "Not a bootloader drive: " + path +
         (fat ? " (no " + std::string(INFO_FILE.substr(1)) + " there)" : " (no FAT volume)");
}

}  // namespace

bool name_before(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_decimal_digit(a[i]) && is_decimal_digit(b[j])) {
      const std::size_t a_end =
          std::find_if_not(a.begin() + i, a.end(), is_decimal_digit) - a.begin();
      const std::size_t b_end =
          std::find_if_not(b.begin() + j, b.end(), is_decimal_digit) - b.begin();
      std::string_view x = a.substr(i, a_end - i);
      std::string_view y = b.substr(j, b_end - j);
      // For a run of zeros only, find_first_not_of gives npos, and min then removes the whole run.
      x.remove_prefix(std::min(x.find_first_not_of('0'), x.size()));
      y.remove_prefix(std::min(y.find_first_not_of('0'), y.size()));
      // Without leading zeros the longer run is the larger number, so 9 precedes 10 with no
      // conversion that could overflow.
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      i = a_end;
      j = b_end;
      continue;
    }
    if (a[i] != b[j]) return a[i] < b[j];
    ++i;
    ++j;
  }
  // One name has run out here. The remainders are compared, not the full lengths, since equal
  // numbers may differ in leading zeros.
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  // Breaks the tie between names such as sd01 and sd1, so that different names never compare as
  // equal in the sort.
  return a < b;
}

BlockSearch unmounted_volumes(const BlockPlaces& places) {
  BlockSearch search;
  const std::set<std::string> mounted = mounted_devices(places.mountinfo);
  std::set<std::string> reached;
  for (const std::string& name : names_in(places.class_block)) {
    const std::string entry = places.class_block + "/" + name;
    const std::string size = attribute(entry + "/size");
    // A missing or malformed size is skipped just like zero.
    if (!is_number(size) || size.find_first_not_of('0') == std::string::npos) continue;
    const bool partition = exists(entry + "/partition");
    const bool removable = attribute(entry + (partition ? "/../removable" : "/removable")) == "1";
    std::error_code error;
    const bool on_usb =
        fs::canonical(entry, error).string().find("/usb") != std::string::npos && !error;
    if (!removable && !on_usb) continue;
    const std::string device = attribute(entry + "/dev");
    // Without a device number the mount check cannot be made, so the entry is left out.
    if (device.empty() || mounted.count(device) != 0) continue;

    const std::string path = places.devices + "/" + name;
    if (!exists(path)) continue;  // no node to open here
    const VolumeLook look = look_into_volume(path);
    if (!look.opened) {
      search.unreadable.push_back(unreadable_device_hint(path, look.error));
      search.passed_over.push_back(search.unreadable.back());
      continue;
    }
    if (!look.bootloader) {
      search.passed_over.push_back(why_not_a_bootloader(path));
      continue;
    }
    // Runs only once a bootloader is found, so a rejected device never claims its sectors. If sdb
    // is 8:16 and sdb1 starts at 0, both give "device 8:16 at 0" and sdb1 is dropped without a
    // line in passed_over.
    if (!reached.insert(sectors_reached(entry, partition)).second) continue;
    search.drives.push_back(path);
  }
  return search;
}

}  // namespace uf2kit
