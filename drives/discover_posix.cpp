// Mount roots of removable volumes on macOS, Linux and other Unix systems.
#include <cstdlib>

#include "drives/drives.h"

namespace uf2kit {

std::vector<std::string> get_drives() {
#if defined(__APPLE__)
  return drives_under("/Volumes");
#elif defined(__linux__)
  // Desktop automounters put a user's volumes under /media/<user>.
  return drives_under(user_mount_root("/media", std::getenv("USER")));
#else
  return drives_under("/media");
#endif
}

}  // namespace uf2kit
