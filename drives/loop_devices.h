// Loop devices that reach the same file (Linux): O_EXCL on one loop device
// says nothing of another over the same file, which a mounted file system
// may be using.
#pragma once

#include <optional>
#include <string>

namespace uf2kit {

// When `path` is a loop device (or a partition of one), the first other loop
// device, as "/dev/NAME", whose backing file is the same file, whose range
// of it overlaps this one's, and which is mounted or held open exclusively
// (an O_EXCL open of it is refused); nothing otherwise. `sys` is where sysfs
// is mounted.
std::optional<std::string> loop_device_sharing_file(const std::string& path,
                                                    const std::string& sys = "/sys");

}  // namespace uf2kit
