/*
 * Starts the board program as a child process, waits for its mount to appear, and takes both down
 * again. A directory that cannot be made, a failed start or a missing mount is recorded in error_
 * and not thrown, so a caller checks error() before using the board. process_ is zero when there
 * is no child left to reap, and whoever reaps the child must reset it, since stop() and
 * ended_within() signal or wait for that ID. The log and the saved flash lie in state_, outside
 * the mount, and stay readable after the board has gone.
 */
#include "tests/support/simulated_board.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace uf2kit::test {

namespace fs = std::filesystem;

namespace {

// A mounted file system has another device number than the directory above it, while a plain
// subdirectory shares its parent's. A path that cannot be examined counts as not mounted.
bool is_mounted(const fs::path& dir) {
  struct stat here {};
  struct stat above {};
  return ::stat(dir.c_str(), &here) == 0 && ::stat(dir.parent_path().c_str(), &above) == 0 &&
         here.st_dev != above.st_dev;
}

std::string hex(std::uint32_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

}  // namespace

std::optional<std::string> board_skip_reason() {
#ifndef UF2KIT_SIMULATED_BOARD
  return "the simulated board (libfuse3) was not built";
#else
  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    return "FUSE is missing here (/dev/fuse cannot be opened), so no board can be simulated";
  if (::access(UF2KIT_SIMULATED_BOARD, X_OK) != 0)
    return std::string("the simulated board program is missing: ") + UF2KIT_SIMULATED_BOARD;
  return std::nullopt;
#endif
}

SimulatedBoard::SimulatedBoard(const fs::path& mount_point, const BoardSettings& settings)
    : mount_point_(mount_point) {
#ifndef UF2KIT_SIMULATED_BOARD
  (void)settings;
  // Dereferencing is valid because in this configuration board_skip_reason returns a text
  // unconditionally.
  error_ = *board_skip_reason();
#else
  // The directories that are missing, from the top down.
  std::vector<fs::path> missing;
  for (fs::path dir = mount_point_; !dir.empty() && dir != dir.root_path() && !fs::exists(dir);
       dir = dir.parent_path())
    missing.insert(missing.begin(), dir);
  for (const fs::path& dir : missing) {
    std::error_code failed;
    // A false result without an error code means the directory has appeared since the check. That
    // counts as a failure too, so made_ lists just what this object created and the destructor may
    // remove.
    if (!fs::create_directory(dir, failed) || failed) {
      error_ = "cannot make " + dir.string() + ": " + failed.message();
      return;
    }
    // Recorded one by one, so that after a failure halfway the destructor still knows which
    // directories to remove.
    made_.push_back(dir);
  }

  std::vector<std::string> text{UF2KIT_SIMULATED_BOARD, mount_point_.string(),
                                "--board-id",           settings.board_id,
                                "--flash-start",        hex(settings.flash_start),
                                "--flash-size",         std::to_string(settings.flash_size),
                                "--restart-delay-ms",   std::to_string(settings.restart_delay_ms),
                                "--flash-out",          (state_ / "flash.bin").string()};
  if (settings.family) text.insert(text.end(), {"--family", hex(*settings.family)});
  if (!settings.current_file) text.push_back("--no-current");
  if (settings.pull_after_sectors)
    text.insert(text.end(), {"--pull-after-sectors", std::to_string(*settings.pull_after_sectors)});
  if (settings.sector_delay_us > 0)
    text.insert(text.end(), {"--sector-delay-us", std::to_string(settings.sector_delay_us)});
  std::vector<char*> argv;
  // Taken after the last optional argument is in, because growing `text` could move the strings
  // these pointers refer to.
  for (std::string& arg : text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string log_file = (state_ / "board.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // The actions run in the order they were added: descriptor 1 must already be the log when it is
  // copied to 2.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int spawned = posix_spawn(&process_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    process_ = 0;
    error_ = "cannot start " + text[0];
    return;
  }
  // 250 rounds of 20 ms give the board about five seconds to mount; the loop also ends early when
  // the process does.
  for (int wait = 0; wait < 250 && !is_mounted(mount_point_); ++wait) {
    int status = 0;
    if (::waitpid(process_, &status, WNOHANG) == process_) {
      // The waitpid above has reaped the child, so its ID may be reused by the system and must not
      // be signalled later.
      process_ = 0;
      error_ = "the simulated board ended before mounting: " + log();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // process_ is kept here, so stop() still ends a board that is merely slow to mount.
  if (!is_mounted(mount_point_)) error_ = "the simulated board did not mount in time";
#endif
}

SimulatedBoard::~SimulatedBoard() {
  // The board has to go first, since a directory with a mount on it cannot be removed. state_ is
  // destroyed after this body, when the process no longer writes there.
  stop();
  std::error_code ignored;
  // Deepest first, and only what is empty: a board's own directory may be
  // gone already, and a top directory may hold another test's by now.
  for (auto dir = made_.rbegin(); dir != made_.rend(); ++dir) fs::remove(*dir, ignored);
}

void SimulatedBoard::stop() {
  if (process_ == 0) return;
  int status = 0;
  if (::waitpid(process_, &status, WNOHANG) != process_) {
    ::kill(process_, SIGTERM);
    // The board gets five seconds after SIGTERM to unmount and save its flash. After SIGKILL it
    // can do neither, so the mount is detached from outside, lazily in case a file on it is still
    // open, and the last wait blocks until the child is reaped.
    if (!ended_within(5)) {
      ::kill(process_, SIGKILL);
      ::umount2(mount_point_.c_str(), MNT_DETACH);
      ::waitpid(process_, &status, 0);
    }
  }
  process_ = 0;
}

bool SimulatedBoard::ended_within(double seconds) {
  if (process_ == 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    // Checked before the deadline, so a call with zero seconds still notices a board that has
    // already ended.
    if (::waitpid(process_, &status, WNOHANG) == process_) {
      process_ = 0;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Bytes SimulatedBoard::flash() const {
  std::error_code missing;
  if (!fs::exists(state_ / "flash.bin", missing)) return {};
  return read_bytes(state_ / "flash.bin");
}

// Can be called while the board runs and then returns what has reached the file so far; the
// constructor uses it to explain an early exit.
std::string SimulatedBoard::log() const {
  std::ifstream in(state_ / "board.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace uf2kit::test
