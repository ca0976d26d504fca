// A UF2 bootloader's drive as a FUSE file system, for tests that flash a
// board without hardware. It shows INFO_UF2.TXT, INDEX.HTM and (unless told
// not to) CURRENT.UF2, the board's flash as UF2 blocks. It examines every
// 512-byte sector written to any file, as a bootloader examines what reaches
// its disk: a sector that is a UF2 block (both start magics and the end
// magic, not "not main flash", of the family the board takes or of none when
// it takes none, its payload inside the flash) is flashed; anything else is
// ignored. Once it holds every block of a file it restarts: from then on
// every operation fails with EIO, the mount goes away lazily (the way a USB
// disk vanishes under open files) and the mount directory is removed.
//
// usage: uf2kit_simulated_board MOUNT_POINT [--board-id ID] [--family ID]
//          [--flash-start ADDRESS] [--flash-size BYTES] [--no-current]
//          [--restart-delay-ms N] [--pull-after-sectors N] [--flash-out FILE]
//          [--sector-delay-us N]
//
// --restart-delay-ms: restart that long after the last block instead of at
// once. --pull-after-sectors: the drive is pulled out once N sectors have
// arrived: the write that would bring more fails and the drive goes, as if
// unplugged. --flash-out: the flash (from --flash-start, 0xff where nothing was
// written) is written there when the board restarts or the file system ends.
// --sector-delay-us: each write takes N microseconds for every sector it
// carries before it is answered, as a board programming its flash over USB
// does, so that a write of a few MiB takes seconds.
// Runs in the foreground until unmounted; SIGTERM ends it.
#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t MAGIC_START0 = 0x0A324655;
constexpr std::uint32_t MAGIC_START1 = 0x9E5D5157;
constexpr std::uint32_t MAGIC_END = 0x0AB16F30;
constexpr std::uint32_t FLAG_NOT_MAIN_FLASH = 0x00000001;
constexpr std::uint32_t FLAG_FAMILY = 0x00002000;
constexpr std::size_t SECTOR = 512;

struct Settings {
  std::string mount_point;
  std::string board_id = "SIM-BOARD";
  std::optional<std::uint32_t> family;
  std::uint32_t flash_start = 0x10000000;
  std::uint32_t flash_size = 0x40000;
  bool current_file = true;
  int restart_delay_ms = 0;
  std::optional<long> pull_after_sectors;
  std::string flash_out;
  long sector_delay_us = 0;
};

struct File {
  std::vector<std::uint8_t> bytes;
  bool read_only = false;
};

struct Board {
  Settings settings;
  std::mutex lock;
  std::map<std::string, File> files;    // the root directory: name and contents
  std::vector<std::uint8_t> flash;      // flash_size bytes from flash_start
  std::set<std::uint32_t> blocks_held;  // block numbers of the file being taken
  std::uint32_t blocks_expected = 0;    // their count
  long sectors_seen = 0;
  std::atomic<bool> gone{false};  // restarted or pulled: EIO for everything
  std::thread leaving;            // unmounts once gone
};

Board* board() { return static_cast<Board*>(fuse_get_context()->private_data); }

std::uint32_t word_at(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void put_word(std::uint8_t* bytes, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// CURRENT.UF2: one block per 256 bytes of flash, as the bootloader shows it.
std::vector<std::uint8_t> current_uf2(const Board& b) {
  const std::uint32_t count = b.settings.flash_size / 256;
  std::vector<std::uint8_t> uf2(std::size_t{count} * SECTOR, 0);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t* block = uf2.data() + std::size_t{i} * SECTOR;
    put_word(block, MAGIC_START0);
    put_word(block + 4, MAGIC_START1);
    put_word(block + 8, b.settings.family ? FLAG_FAMILY : 0);
    put_word(block + 12, b.settings.flash_start + i * 256);
    put_word(block + 16, 256);
    put_word(block + 20, i);
    put_word(block + 24, count);
    put_word(block + 28, b.settings.family.value_or(0));
    std::memcpy(block + 32, b.flash.data() + std::size_t{i} * 256, 256);
    put_word(block + SECTOR - 4, MAGIC_END);
  }
  return uf2;
}

void save_flash(const Board& b) {
  if (b.settings.flash_out.empty()) return;
  std::ofstream out(b.settings.flash_out + ".part", std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.flash.data()),
            static_cast<std::streamsize>(b.flash.size()));
  out.close();
  std::rename((b.settings.flash_out + ".part").c_str(), b.settings.flash_out.c_str());
}

// The disk vanishes: everything fails from now on, the mount is detached
// (open files keep the connection until they are closed) and the mount
// directory is removed, as a desktop's automounter does.
void vanish(Board& b, int delay_ms) {
  if (b.leaving.joinable()) return;  // on its way already
  if (delay_ms == 0) b.gone = true;
  b.leaving = std::thread([&b, delay_ms] {
    if (delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      b.gone = true;
    }
    {
      const std::lock_guard<std::mutex> held(b.lock);
      save_flash(b);
    }
    const std::string& dir = b.settings.mount_point;
    if (geteuid() != 0 || umount2(dir.c_str(), MNT_DETACH) != 0) {
      const std::string command = "fusermount3 -u -z '" + dir + "' 2>/dev/null";
      if (std::system(command.c_str()) != 0)
        std::fprintf(stderr, "cannot unmount %s\n", dir.c_str());
    }
    for (int attempt = 0; attempt < 50 && rmdir(dir.c_str()) != 0; ++attempt)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::fprintf(stderr, "board gone\n");
  });
}

// A sector as the bootloader judges it; flashes it when it is a block it takes.
void examine(Board& b, const std::uint8_t* sector) {
  if (word_at(sector) != MAGIC_START0 || word_at(sector + 4) != MAGIC_START1 ||
      word_at(sector + SECTOR - 4) != MAGIC_END)
    return;
  const std::uint32_t flags = word_at(sector + 8);
  const std::uint32_t address = word_at(sector + 12);
  const std::uint32_t size = word_at(sector + 16);
  const std::uint32_t number = word_at(sector + 20);
  const std::uint32_t count = word_at(sector + 24);
  if (flags & FLAG_NOT_MAIN_FLASH) return;
  const bool has_family = (flags & FLAG_FAMILY) != 0;
  if (b.settings.family ? !has_family || word_at(sector + 28) != *b.settings.family : has_family)
    return;
  if (size > 476 || address < b.settings.flash_start ||
      std::uint64_t{address} + size > std::uint64_t{b.settings.flash_start} + b.settings.flash_size)
    return;
  if (number >= count) return;
  std::memcpy(b.flash.data() + (address - b.settings.flash_start), sector + 32, size);
  if (count != b.blocks_expected) {
    b.blocks_held.clear();
    b.blocks_expected = count;
  }
  b.blocks_held.insert(number);
  if (b.blocks_held.size() == b.blocks_expected) {
    std::fprintf(stderr, "all %u blocks taken\n", static_cast<unsigned>(count));
    vanish(b, b.settings.restart_delay_ms);
  }
}

std::string name_of(const char* path) { return std::string(path).substr(1); }

int sim_getattr(const char* path, struct stat* st, fuse_file_info*) {
  Board& b = *board();
  if (b.gone) return -EIO;
  std::memset(st, 0, sizeof *st);
  if (std::strcmp(path, "/") == 0) {
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
  }
  const std::lock_guard<std::mutex> held(b.lock);
  const auto found = b.files.find(name_of(path));
  if (found == b.files.end()) return -ENOENT;
  st->st_mode = S_IFREG | (found->second.read_only ? 0444 : 0644);
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(found->second.bytes.size());
  return 0;
}

int sim_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                fuse_readdir_flags) {
  Board& b = *board();
  if (b.gone) return -EIO;
  if (std::strcmp(path, "/") != 0) return -ENOTDIR;
  fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
  fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
  const std::lock_guard<std::mutex> held(b.lock);
  for (const auto& [name, file] : b.files)
    fill(buffer, name.c_str(), nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

int sim_open(const char* path, fuse_file_info* info) {
  Board& b = *board();
  if (b.gone) return -EIO;
  const std::lock_guard<std::mutex> held(b.lock);
  const auto found = b.files.find(name_of(path));
  if (found == b.files.end()) return -ENOENT;
  if (found->second.read_only && (info->flags & O_ACCMODE) != O_RDONLY) return -EACCES;
  if (info->flags & O_TRUNC) found->second.bytes.clear();
  info->direct_io = 1;
  return 0;
}

int sim_create(const char* path, mode_t, fuse_file_info* info) {
  Board& b = *board();
  if (b.gone) return -EIO;
  const std::lock_guard<std::mutex> held(b.lock);
  b.files[name_of(path)];
  info->direct_io = 1;
  return 0;
}

int sim_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  Board& b = *board();
  if (b.gone) return -EIO;
  const std::lock_guard<std::mutex> held(b.lock);
  std::vector<std::uint8_t> generated;
  const std::vector<std::uint8_t>* bytes = nullptr;
  if (name_of(path) == "CURRENT.UF2" && b.settings.current_file) {
    generated = current_uf2(b);
    bytes = &generated;
  } else {
    const auto found = b.files.find(name_of(path));
    if (found == b.files.end()) return -ENOENT;
    bytes = &found->second.bytes;
  }
  if (static_cast<std::size_t>(offset) >= bytes->size()) return 0;
  const std::size_t count = std::min(size, bytes->size() - static_cast<std::size_t>(offset));
  std::memcpy(buffer, bytes->data() + offset, count);
  return static_cast<int>(count);
}

int sim_write(const char* path, const char* data, size_t size, off_t offset, fuse_file_info*) {
  Board& b = *board();
  if (b.gone) return -EIO;
  if (b.settings.sector_delay_us > 0)
    std::this_thread::sleep_for(std::chrono::microseconds(
        b.settings.sector_delay_us * static_cast<long>((size + SECTOR - 1) / SECTOR)));
  const std::lock_guard<std::mutex> held(b.lock);
  const auto found = b.files.find(name_of(path));
  if (found == b.files.end()) return -ENOENT;
  if (found->second.read_only) return -EACCES;
  // Pulled out once the limit is reached: the sectors up to it arrive, then
  // the drive is gone.
  if (b.settings.pull_after_sectors) {
    const long room = *b.settings.pull_after_sectors - b.sectors_seen;
    if (room <= 0) {
      std::fprintf(stderr, "pulled out after %ld sectors\n", b.sectors_seen);
      vanish(b, 0);
      return -EIO;
    }
    size = std::min(size, static_cast<std::size_t>(room) * SECTOR);
  }
  std::vector<std::uint8_t>& bytes = found->second.bytes;
  const std::size_t end = static_cast<std::size_t>(offset) + size;
  if (bytes.size() < end) bytes.resize(end, 0);
  std::memcpy(bytes.data() + offset, data, size);
  // Every whole sector this write touched, as the disk sees it.
  for (std::size_t sector = static_cast<std::size_t>(offset) / SECTOR * SECTOR; sector < end;
       sector += SECTOR) {
    if (sector + SECTOR > bytes.size()) break;
    ++b.sectors_seen;
    if (!b.gone) examine(b, bytes.data() + sector);
  }
  return static_cast<int>(size);
}

int sim_truncate(const char* path, off_t size, fuse_file_info*) {
  Board& b = *board();
  if (b.gone) return -EIO;
  const std::lock_guard<std::mutex> held(b.lock);
  const auto found = b.files.find(name_of(path));
  if (found == b.files.end()) return -ENOENT;
  if (found->second.read_only) return -EACCES;
  found->second.bytes.resize(static_cast<std::size_t>(size), 0);
  return 0;
}

int sim_unlink(const char* path) {
  Board& b = *board();
  if (b.gone) return -EIO;
  const std::lock_guard<std::mutex> held(b.lock);
  const auto found = b.files.find(name_of(path));
  if (found == b.files.end()) return -ENOENT;
  if (found->second.read_only) return -EACCES;
  b.files.erase(found);
  return 0;
}

int sim_utimens(const char*, const timespec*, fuse_file_info*) { return board()->gone ? -EIO : 0; }

int sim_flush(const char*, fuse_file_info*) { return board()->gone ? -EIO : 0; }

int sim_fsync(const char*, int, fuse_file_info*) { return board()->gone ? -EIO : 0; }

int sim_release(const char*, fuse_file_info*) { return board()->gone ? -EIO : 0; }

void* sim_init(fuse_conn_info*, fuse_config* config) {
  // Every look reaches the board: nothing is cached by the kernel.
  config->entry_timeout = 0;
  config->attr_timeout = 0;
  config->negative_timeout = 0;
  config->direct_io = 1;
  return fuse_get_context()->private_data;
}

bool number_of(const char* text, unsigned long long& value) {
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text, &end, 0);
  return errno == 0 && end != text && *end == '\0';
}

int usage() {
  std::fprintf(stderr,
               "usage: uf2kit_simulated_board MOUNT_POINT [--board-id ID] [--family ID] "
               "[--flash-start ADDRESS] [--flash-size BYTES] [--no-current] "
               "[--restart-delay-ms N] [--pull-after-sectors N] [--flash-out FILE] "
               "[--sector-delay-us N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Board b;
  if (argc < 2) return usage();
  b.settings.mount_point = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--no-current") {
      b.settings.current_file = false;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    unsigned long long number = 0;
    const bool numeric = number_of(value, number);
    if (option == "--board-id")
      b.settings.board_id = value;
    else if (option == "--flash-out")
      b.settings.flash_out = value;
    else if (!numeric)
      return usage();
    else if (option == "--family")
      b.settings.family = static_cast<std::uint32_t>(number);
    else if (option == "--flash-start")
      b.settings.flash_start = static_cast<std::uint32_t>(number);
    else if (option == "--flash-size")
      b.settings.flash_size = static_cast<std::uint32_t>(number / 256 * 256);
    else if (option == "--restart-delay-ms")
      b.settings.restart_delay_ms = static_cast<int>(number);
    else if (option == "--pull-after-sectors")
      b.settings.pull_after_sectors = static_cast<long>(number);
    else if (option == "--sector-delay-us")
      b.settings.sector_delay_us = static_cast<long>(number);
    else
      return usage();
  }
  b.flash.assign(b.settings.flash_size, 0xFF);
  b.files["INFO_UF2.TXT"] = {
      [&] {
        const std::string text =
            "UF2 Bootloader v3.0 (simulated)\r\nModel: Simulated board\r\nBoard-ID: " +
            b.settings.board_id + "\r\n";
        return std::vector<std::uint8_t>(text.begin(), text.end());
      }(),
      true};
  const std::string index = "<html><body>A simulated UF2 bootloader.</body></html>\r\n";
  b.files["INDEX.HTM"] = {std::vector<std::uint8_t>(index.begin(), index.end()), true};
  if (b.settings.current_file)
    b.files["CURRENT.UF2"] = {std::vector<std::uint8_t>(std::size_t{b.settings.flash_size} * 2),
                              true};

  fuse_operations operations{};
  operations.getattr = sim_getattr;
  operations.readdir = sim_readdir;
  operations.open = sim_open;
  operations.create = sim_create;
  operations.read = sim_read;
  operations.write = sim_write;
  operations.truncate = sim_truncate;
  operations.unlink = sim_unlink;
  operations.utimens = sim_utimens;
  operations.flush = sim_flush;
  operations.fsync = sim_fsync;
  operations.release = sim_release;
  operations.init = sim_init;

  std::string program = argv[0];
  std::string foreground = "-f";
  std::string single = "-s";
  std::vector<char*> fuse_args{program.data(), foreground.data(), single.data(),
                               b.settings.mount_point.data()};
  const int status =
      fuse_main(static_cast<int>(fuse_args.size()), fuse_args.data(), &operations, &b);
  if (b.leaving.joinable()) b.leaving.join();
  save_flash(b);
  return status;
}
