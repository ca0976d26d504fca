// Mount roots of removable volumes on macOS, Linux and other Unix systems.
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "drives/drives.h"

namespace uf2kit {

namespace {

std::string mount_root() {
#if defined(__APPLE__)
  return "/Volumes";
#elif defined(__linux__)
  // Desktop automounters put a user's volumes under /media/<user>.
  const char* user = std::getenv("USER");
  if (user != nullptr) {
    const std::string own = std::string("/media/") + user;
    std::error_code error;
    if (std::filesystem::is_directory(own, error)) return own;
  }
  return "/media";
#else
  return "/media";
#endif
}

}  // namespace

std::vector<std::string> get_drives() { return drives_under(mount_root()); }

}  // namespace uf2kit
