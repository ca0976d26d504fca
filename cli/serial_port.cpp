// The 1200-baud touch on Linux, macOS and other POSIX systems, through termios.
#include "cli/serial_port.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/sysmacros.h>
#endif
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "cli/failure.h"
#include "drives/owned_descriptor.h"

namespace uf2kit {

namespace {

// What stands at a path that is no serial port, for the message.
std::string kind_of(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  return "a device";
}

[[noreturn]] void not_a_serial_port(const std::string& port, mode_t mode) {
  const std::string what = S_ISCHR(mode) ? "it is no terminal, so" : "it is " + kind_of(mode) + ",";
  fail_on_standard_error("Cannot touch " + port + ": " + what + " not a serial port");
}

// The device number of this process's controlling terminal, where the
// system tells it (Linux: the seventh field of /proc/self/stat).
std::optional<dev_t> controlling_terminal() {
#ifdef __linux__
  std::ifstream stat_file("/proc/self/stat");
  std::string line;
  std::getline(stat_file, line);
  const std::size_t name_end = line.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(line.substr(name_end + 1));
  std::string state, parent, group, session;
  long long number = 0;
  if (!(fields >> state >> parent >> group >> session >> number) || number == 0)
    return std::nullopt;
  const auto tty = static_cast<unsigned long long>(number);
  return makedev((tty >> 8) & 0xFFF, (tty & 0xFF) | ((tty >> 12) & 0xFFF00));
#else
  return std::nullopt;
#endif
}

// Why the character device `device` is no board's port but a terminal of
// this program's own, or nothing. The speed and HUPCL a touch sets would
// stay on it: on a serial console that ends the session.
std::optional<std::string> own_terminal(dev_t device) {
  const std::pair<const char*, const char*> special[] = {
      {"/dev/tty", "it is this program's own terminal"},
      {"/dev/console", "it is the system console"},
      {"/dev/ptmx", "it is the pseudo-terminal multiplexer"}};
  for (const auto& [path, what] : special) {
    struct stat node;
    if (::stat(path, &node) == 0 && S_ISCHR(node.st_mode) && node.st_rdev == device) return what;
  }
  const char* const streams[] = {"standard input", "standard output", "standard error"};
  for (int fd = 0; fd < 3; ++fd) {
    struct stat stream;
    if (::fstat(fd, &stream) == 0 && S_ISCHR(stream.st_mode) && stream.st_rdev == device &&
        ::isatty(fd))
      return std::string("it is the terminal of ") + streams[fd];
  }
  if (controlling_terminal() == device) return "it is this program's own terminal";
  return std::nullopt;
}

#ifdef __linux__
// The name of the group `gid` as /etc/group gives it, where serial port
// groups are kept. Read directly: the system's group lookup is not available
// to a statically linked program.
std::optional<std::string> group_name(gid_t gid) {
  std::ifstream groups("/etc/group");
  // Each line: name:password:gid:members
  for (std::string line; std::getline(groups, line);) {
    const std::size_t name_end = line.find(':');
    const std::size_t password_end = line.find(':', name_end + 1);
    if (name_end == std::string::npos || password_end == std::string::npos) continue;
    const std::size_t gid_end = line.find(':', password_end + 1);
    if (line.substr(password_end + 1, gid_end - password_end - 1) == std::to_string(gid))
      return line.substr(0, name_end);
  }
  return std::nullopt;
}

// Serial ports on Linux belong to a group whose members may open them; its
// name differs between distributions. The owner's group is named when it is
// one a user may sensibly join.
std::string permission_hint(const std::string& port) {
  const std::string distributions = "dialout on Debian and Ubuntu, uucp on Arch";
  struct stat status;
  std::optional<std::string> group;
  if (::stat(port.c_str(), &status) == 0 && status.st_gid != 0) group = group_name(status.st_gid);
  if (!group) return "; join the group that owns it (" + distributions + ") and log in again";
  return "; join the group that owns it, \"" + *group + "\" here (" + distributions +
         "), and log in again: sudo usermod -aG " + *group + " $USER";
}
#endif

[[noreturn]] void cannot_open(const std::string& port, int error_number) {
  std::string message = "Cannot open serial port " + port + ": " + std::strerror(error_number);
#ifdef __linux__
  if (error_number == EACCES) message += permission_hint(port);
#endif
  fail_on_standard_error(message);
}

[[noreturn]] void cannot_set(const std::string& port, const std::string& reason) {
  fail_on_standard_error("Cannot set serial port " + port + " to " + std::to_string(TOUCH_BAUD) +
                         " baud: " + reason);
}

}  // namespace

TouchResult touch_serial_port(const std::string& port) {
  // Looked at before it is opened: opening a file or another kind of device
  // read-write could do something of its own.
  struct stat status;
  if (::stat(port.c_str(), &status) != 0) {
    if (errno == ENOENT) return TouchResult::no_such_port;
    cannot_open(port, errno);
  }
  if (!S_ISCHR(status.st_mode)) not_a_serial_port(port, status.st_mode);
  if (const auto why = own_terminal(status.st_rdev))
    fail_on_standard_error("Cannot touch " + port + ": " + *why + ", not a board's serial port");

  // Without O_NONBLOCK, opening a port that waits for carrier would hold the
  // run; without O_NOCTTY the port could become this process's terminal.
  const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return TouchResult::no_such_port;  // gone meanwhile
    cannot_open(port, errno);
  }
  // Closed when this returns. Closing a port whose settings ask for it
  // (HUPCL) drops DTR where there are modem lines.
  const OwnedDescriptor open_port(fd);
  if (!::isatty(fd)) not_a_serial_port(port, status.st_mode);

  termios settings{};
  if (::tcgetattr(fd, &settings) != 0) cannot_set(port, std::strerror(errno));
  settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  settings.c_cflag |= CS8 | CREAD | HUPCL;
  if (::cfsetispeed(&settings, B1200) != 0 || ::cfsetospeed(&settings, B1200) != 0 ||
      ::tcsetattr(fd, TCSANOW, &settings) != 0)
    cannot_set(port, std::strerror(errno));
  // tcsetattr succeeds when any of the settings took: the speed is what counts.
  termios taken{};
  if (::tcgetattr(fd, &taken) != 0) cannot_set(port, std::strerror(errno));
  if (::cfgetospeed(&taken) != B1200) cannot_set(port, "the port keeps another speed");

  // A port without modem lines (a pseudo-terminal, some adapters) refuses
  // this; closing still drops DTR where there is one.
  int dtr = TIOCM_DTR;
  (void)::ioctl(fd, TIOCMBIC, &dtr);
  return TouchResult::touched;
}

}  // namespace uf2kit
