// Mount roots of removable volumes on macOS, Linux and other Unix systems,
// and on Linux the bootloader volumes that nothing mounted.
#include <cstdlib>

#include "drives/drives.h"
#if defined(__linux__)
#include "drives/block_discovery.h"
#endif

namespace uf2kit {

DriveSearch search_drives() {
#if defined(__APPLE__)
  const std::vector<std::string> roots{"/Volumes"};
#elif defined(__linux__)
  // Desktop automounters put a user's volumes under /media/<user> (udisks2
  // on Debian and Ubuntu) or /run/media/<user> (Fedora, Arch, openSUSE).
  const std::vector<std::string> roots =
      linux_mount_roots("", std::getenv("USER"), std::getenv("SUDO_USER"));
#else
  const std::vector<std::string> roots{"/media"};
#endif
  DriveSearch search{drives_under_roots(roots), roots, {}};
#if defined(__linux__)
  // After the mounted ones, the volumes nothing mounted, straight from their
  // devices; a mounted volume is never among them. The places named when
  // nothing is found stay the mount directories: a device that could not be
  // looked into is named on its own.
  BlockSearch unmounted = unmounted_volumes(BlockPlaces{});
  search.drives.insert(search.drives.end(), unmounted.drives.begin(), unmounted.drives.end());
  search.unreadable = std::move(unmounted.unreadable);
  search.passed_over = std::move(unmounted.passed_over);
#endif
  return search;
}

// Listing directories and reading the first sectors of a few devices take no
// time worth bounding.
DriveSearch search_drives(std::chrono::steady_clock::time_point) { return search_drives(); }

}  // namespace uf2kit
