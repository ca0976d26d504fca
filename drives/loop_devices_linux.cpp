#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "drives/block_discovery.h"
#include "drives/loop_devices.h"

namespace uf2kit {

namespace fs = std::filesystem;

namespace {

std::string first_line(const fs::path& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  return line;
}

std::uint64_t number_in(const fs::path& path) {
  const std::string text = first_line(path);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 19)
    return 0;
  return std::stoull(text);
}

// The file behind a loop device and the bytes of it that one of its nodes reaches.
struct Reach {
  std::string file;  // as the kernel names it
  dev_t device = 0;  // the file's, when it can still be looked at
  ino_t inode = 0;
  bool identified = false;
  std::uint64_t first = 0;
  std::uint64_t end = 0;  // past the last byte
};

// What the loop device `disk` (a sysfs directory) reaches of its file, from
// byte `start` of the device on for `bytes`; nothing when it is no loop device.
std::optional<Reach> reach_of(const fs::path& disk, std::uint64_t start, std::uint64_t bytes) {
  Reach reach;
  reach.file = first_line(disk / "loop" / "backing_file");
  if (reach.file.empty()) return std::nullopt;
  struct stat status {};
  if (::stat(reach.file.c_str(), &status) == 0) {
    reach.device = status.st_dev;
    reach.inode = status.st_ino;
    reach.identified = true;
  }
  reach.first = number_in(disk / "loop" / "offset") + start;
  reach.end = reach.first + bytes;
  return reach;
}

bool same_file(const Reach& a, const Reach& b) {
  if (a.identified && b.identified) return a.device == b.device && a.inode == b.inode;
  return a.file == b.file;
}

bool overlap(const Reach& a, const Reach& b) { return a.first < b.end && b.first < a.end; }

// True when the kernel refuses an exclusive open of the node: a file system
// is mounted from it (or from a partition of it) or a program holds it so.
bool held(const std::string& node) {
  const int fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == EBUSY;
}

}  // namespace

std::optional<std::string> loop_device_sharing_file(const std::string& path,
                                                    const std::string& sys) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISBLK(status.st_mode)) return std::nullopt;
  std::error_code error;
  const fs::path entry = fs::canonical(
      fs::path(sys) / "dev" / "block" /
          (std::to_string(major(status.st_rdev)) + ":" + std::to_string(minor(status.st_rdev))),
      error);
  if (error) return std::nullopt;
  const bool partition = fs::exists(entry / "partition", error);
  const fs::path disk = partition ? entry.parent_path() : entry;
  const std::uint64_t start = partition ? number_in(entry / "start") * 512 : 0;
  const auto mine = reach_of(disk, start, number_in(entry / "size") * 512);
  if (!mine) return std::nullopt;

  std::vector<std::string> names;
  for (fs::directory_iterator it(fs::path(sys) / "block", error);
       !error && it != fs::directory_iterator(); it.increment(error))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return name_before(a, b); });
  for (const std::string& name : names) {
    const fs::path other = fs::canonical(fs::path(sys) / "block" / name, error);
    if (error || other == disk) continue;
    const auto theirs = reach_of(other, 0, number_in(other / "size") * 512);
    if (!theirs || !same_file(*mine, *theirs) || !overlap(*mine, *theirs)) continue;
    const std::string node = "/dev/" + name;
    if (held(node)) return node;
  }
  return std::nullopt;
}

}  // namespace uf2kit
