/*
 * Runs the uf2kit binary in a forked child and gathers its status and output, with helpers that
 * act on it while strace holds it stopped. run_uf2kit prepares arguments, environment and capture
 * paths before the fork, and the child then applies limits and redirections and executes. Standard
 * output goes to a file in a temporary directory, standard error to a file or to a pseudo-terminal
 * drained by a thread. The while_running callback runs between start and wait; under a wrapper it
 * gets the wrapper's process ID, the one while_stopped_by_strace takes.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#if defined(__APPLE__)
#include <util.h>
#else
#include <pty.h>
#endif
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace uf2kit::test {

namespace fs = std::filesystem;

std::string uf2kit_binary() { return UF2KIT_BINARY; }

namespace {

// Gives an empty string for a file that cannot be opened. The polling below relies on this: a
// trace not yet created, or a process already gone, reads as empty.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Inherited entries named in `changes` are dropped before the new values are added, so a changed
// variable does not appear twice. A name mapped to nullopt is dropped and not added again.
std::vector<std::string> environment_with(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (!changes.count(name)) env.push_back(text);
  }
  for (const auto& [name, value] : changes)
    if (value) env.push_back(name + "=" + *value);
  return env;
}

}  // namespace

RunResult run_uf2kit(const std::vector<std::string>& args, const RunOptions& options) {
  TempDir capture;
  const fs::path out_path = capture / "stdout";
  const fs::path err_path = capture / "stderr";
  const fs::path binary = fs::absolute(uf2kit_binary());

  std::vector<std::string> argv_text = options.wrapper;
  argv_text.push_back(binary.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, so they are taken once that vector has stopped growing;
  // another insertion could move the strings.
  for (std::string& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment_with(options.env);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  int terminal = -1;  // the master side, when standard error is the other
  int terminal_side = -1;
  if (options.error_on_terminal) {
    if (openpty(&terminal, &terminal_side, nullptr, nullptr, nullptr) != 0)
      throw std::runtime_error("openpty failed");
    // In its usual mode the terminal would turn a line feed into CR LF, and the captured text
    // would differ from what the program wrote.
    termios raw{};
    tcgetattr(terminal_side, &raw);
    cfmakeraw(&raw);
    tcsetattr(terminal_side, TCSANOW, &raw);
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(125);
    if (options.address_space_limit) {
      const rlimit limit{*options.address_space_limit, *options.address_space_limit};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
    }
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = terminal_side >= 0 ? terminal_side
                                       : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(125);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The binary's path is absolute and needs no search. A wrapper is looked up in PATH, and
    // execvp takes both PATH and the new program's environment from environ, so that is replaced
    // first.
    if (options.wrapper.empty()) {
      execve(argv[0], argv.data(), envp.data());
    } else {
      environ = envp.data();
      execvp(argv[0], argv.data());
    }
    _exit(127);
  }
  // The terminal is read while the program runs: its buffer is small.
  std::string on_terminal;
  std::thread reader;
  if (terminal >= 0) {
    // While the parent kept this side open, the reader would not see the end of the terminal after
    // the program exits.
    close(terminal_side);
    reader = std::thread([terminal, &on_terminal] {
      char buffer[4096];
      for (;;) {
        const ssize_t got = read(terminal, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // EIO once the program's side is closed
        on_terminal.append(buffer, static_cast<std::size_t>(got));
      }
    });
  }
  // The child has not been reaped yet, so its process ID cannot have been reused while the
  // callback works with it.
  if (options.while_running) options.while_running(pid);
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  RunResult result;
  // A program killed by SIGKILL, signal 9, is reported as 137.
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  result.out = slurp(out_path);
  if (terminal >= 0) {
    // The thread appends to on_terminal, so it has to finish before the text is read.
    reader.join();
    close(terminal);
    result.err = on_terminal;
  } else {
    result.err = slurp(err_path);
  }
  return result;
}

std::string failing_flush_injection(int failing) {
  return "inject=fsync,fdatasync:error=EIO:signal=SIGSTOP:when=" + std::to_string(failing);
}

namespace {

// The state letter and parent of the process whose /proc directory is
// `process`, or none when it is gone.
std::optional<std::pair<char, int>> state_and_parent(const fs::path& process) {
  const std::string stat = slurp(process / "stat");
  // The name in parentheses may itself hold spaces or parentheses, so parsing starts after the
  // last one. From "42 (a) b) S 7" the rest is " S 7", giving state S and parent 7.
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(name_end + 1));
  char state = 0;
  int parent = 0;
  if (!(rest >> state >> parent)) return std::nullopt;
  return std::pair{state, parent};
}

}  // namespace

bool while_stopped_by_strace(const fs::path& trace, int wrapper,
                             const std::function<void()>& meanwhile) {
  const fs::path wrapper_process = "/proc/" + std::to_string(wrapper);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    // The log is looked at before the wrapper's state, so a stop already recorded counts even if
    // the wrapper ends right after it.
    if (slurp(trace).find("--- stopped by SIGSTOP ---") != std::string::npos) break;
    const auto wrapper_state = state_and_parent(wrapper_process);
    // State Z is a wrapper that has ended but is not yet reaped. When this runs inside
    // while_running the reaping comes later, so waiting for the /proc entry to vanish would last
    // until the deadline.
    if (!wrapper_state || wrapper_state->first == 'Z') return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  meanwhile();
  // The program is the child strace started.
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Process directories have purely numeric names; skipping the rest also means that std::stoi
    // below gets digits.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto state = state_and_parent(entry.path());
    if (state && state->second == wrapper) ::kill(std::stoi(name), SIGCONT);
  }
  return true;
}

std::string lines_with(const std::string& text, const std::string& part) {
  std::string lines;
  std::istringstream in(text);
  // A last line without a line end gets one in the result, because getline strips the ends and one
  // is added back to each match.
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) lines += line + "\n";
  return lines;
}

}  // namespace uf2kit::test
