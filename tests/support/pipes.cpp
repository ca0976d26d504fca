/*
 * Runs a child process whose three standard streams are pipes and returns its outputs and status.
 * run_through_pipes makes the pipes and forks; become_child wires up the child and executes the
 * program, while exchange moves data both ways in one poll loop. The child is reaped after both
 * output pipes have ended, so it cannot be stuck on a full pipe while the parent waits for it.
 * SIGPIPE stays ignored in the calling process afterwards.
 */
#include "tests/support/pipes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/binary_test.h"

namespace uf2kit::test {

namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
};

Pipe make_pipe() {
  int ends[2];
  if (pipe(ends) != 0) throw std::runtime_error("pipe failed");
  return {ends[0], ends[1]};
}

// Leaves through execvp or _exit, so the copied parent's destructors and exit handlers do not run
// in the child. Status 125 marks a failed set-up step, 127 a program that could not be executed.
[[noreturn]] void become_child(const PipedRun& run, const Pipe& in, const Pipe& out,
                               const Pipe& err) {
  // The parent ignores SIGPIPE, and an ignored signal stays ignored across exec unless it is reset
  // here.
  signal(SIGPIPE, SIG_DFL);  // as a shell starts every command of a pipeline
  if (dup2(in.read_end, 0) < 0 || dup2(out.write_end, 1) < 0 || dup2(err.write_end, 2) < 0)
    _exit(125);
  // A write end of the input pipe left open in the child would keep its own standard input from
  // reaching its end.
  for (const Pipe& pipe : {in, out, err}) {
    close(pipe.read_end);
    close(pipe.write_end);
  }
  if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) _exit(125);
  for (const auto& [name, value] : run.env) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  std::vector<char*> argv;
  for (const std::string& arg : run.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// Feeds `input` to `to_child` and collects `from_out` and `from_err` until
// both reach their end, whatever order the child writes and reads in.
void exchange(const std::string& input, int to_child, int from_out, int from_err,
              RunResult& result) {
  // A blocking write of a large input could wait for a child that is itself waiting for its output
  // to be read.
  fcntl(to_child, F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  if (input.empty()) {
    close(to_child);
    to_child = -1;
  }
  while (from_out >= 0 || from_err >= 0) {
    // poll skips negative descriptors and reports no events for them, so a closed stream keeps its
    // slot and the indexes below stay fixed.
    pollfd fds[3] = {{to_child, POLLOUT, 0}, {from_out, POLLIN, 0}, {from_err, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    if (to_child >= 0 && fds[0].revents != 0) {
      const ssize_t n = write(to_child, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR)
        written = input.size();  // the child stopped reading
      if (written == input.size()) {
        close(to_child);
        to_child = -1;
      }
    }
    int* readers[2] = {&from_out, &from_err};
    std::string* sinks[2] = {&result.out, &result.err};
    // A hang-up counts as an event too: the read then drains what is left and finally returns 0,
    // which closes this end.
    for (int i = 0; i < 2; ++i) {
      if (*readers[i] < 0 || fds[i + 1].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = read(*readers[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(*readers[i]);
        *readers[i] = -1;
      }
    }
  }
  if (to_child >= 0) close(to_child);
}

}  // namespace

RunResult run_through_pipes(const PipedRun& run) {
  // A child that exits before reading all its input must not end the test.
  signal(SIGPIPE, SIG_IGN);
  const Pipe in = make_pipe();
  const Pipe out = make_pipe();
  const Pipe err = make_pipe();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) become_child(run, in, out, err);
  // As long as the parent held its copies of the output write ends, the reads in exchange would
  // not reach end of file.
  close(in.read_end);
  close(out.write_end);
  close(err.write_end);

  RunResult result;
  exchange(run.standard_input, in.write_end, out.read_end, err.read_end, result);
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  return result;
}

RunResult run_uf2kit_through_pipes(const std::vector<std::string>& args,
                                   const std::string& standard_input,
                                   const std::filesystem::path& cwd) {
  PipedRun run;
  // Made absolute because the child changes to cwd before it executes the program.
  run.argv.push_back(std::filesystem::absolute(uf2kit_binary()).string());
  run.argv.insert(run.argv.end(), args.begin(), args.end());
  run.standard_input = standard_input;
  run.cwd = cwd;
  run.env["USER"] = user_without_drives();
  return run_through_pipes(run);
}

}  // namespace uf2kit::test
