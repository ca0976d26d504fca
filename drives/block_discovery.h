// Finding the bootloader volumes that nothing mounted, among the block
// devices the kernel lists (Linux).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace uf2kit {

// Where the kernel lists block devices, and where it says what is mounted.
struct BlockPlaces {
  std::string class_block = "/sys/class/block";
  std::string mountinfo = "/proc/self/mountinfo";
  std::string devices = "/dev";  // where the device nodes are, by name
};

struct BlockSearch {
  // The paths (devices + "/" + NAME) of the volumes found, in name order
  // (numbers within names compared as numbers), each volume once.
  std::vector<std::string> drives;
  // For each device that could hold one but cannot be opened for reading,
  // the line that says so and what to do.
  std::vector<std::string> unreadable;
  // For each device looked into and not taken, in name order, the line that
  // says why: "Not a bootloader drive: PATH (no FAT volume)", "Not a
  // bootloader drive: PATH (no INFO_UF2.TXT there)", or its line in
  // `unreadable`.
  std::vector<std::string> passed_over = {};
};

// Each entry NAME of `class_block` whose size is not 0, which is removable
// (a partition: its disk) or sits on USB (its resolved path holds "/usb"),
// whose major:minor no line of `mountinfo` gives, and whose node holds a
// bootloader volume from its first sector. Two names that reach the same
// sectors (a whole disk and a partition at its start; loop devices over the
// same file at the same offset) count once, by the first name. A device
// that passes every test but the last is passed over, with the reason.
// Nothing is written.
BlockSearch unmounted_volumes(const BlockPlaces& places);

// True when `a` comes before `b` with runs of digits compared as numbers:
// sdb2 before sdb10.
bool name_before(std::string_view a, std::string_view b);

}  // namespace uf2kit
