// Mount roots of removable volumes on macOS, Linux and other Unix systems.
#include <cstdlib>

#include "drives/drives.h"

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
  return {drives_under_roots(roots), roots};
}

// Listing directories takes no time worth bounding.
DriveSearch search_drives(std::chrono::steady_clock::time_point) { return search_drives(); }

}  // namespace uf2kit
