// Where every output lands: the real binary writes through links, pipes,
// sockets, mount points, long names and permissions in a temporary
// directory, as root and as an unprivileged user, and each case checks the
// status, the messages and exactly what is left on disk.
#include <fcntl.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/binary_test.h"
#include "tests/support/images.h"
#include <uf2kit/bin_to_uf2.h>

namespace uf2kit {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::TempDir;

constexpr uid_t NOBODY = 65534;

bool root() { return geteuid() == 0; }

const Bytes& firmware() {
  static const Bytes image = test::random_bytes(700, 1);
  return image;
}

// What uf2kit must write for firmware(), from the library itself.
const Bytes& firmware_uf2() {
  static const Bytes uf2 = convert_to_uf2(firmware(), Uf2Settings{});
  return uf2;
}

// firmware() unpacked again: padded to whole pages.
Bytes firmware_image() {
  Bytes image = firmware();
  image.resize(768);
  return image;
}

const std::string SUMMARY = "Converting to uf2, output size: 1536, start address: 0x2000\n";

std::string wrote(const std::string& name) { return "Wrote 1536 bytes to " + name + ".\n"; }

std::string cannot_write(const std::string& name, const std::string& reason) {
  return "Cannot write " + name + ": " + reason + "\n";
}

const std::string STDOUT_FULL = "Cannot write standard output: No space left on device\n";

std::string quoted(const std::string& text) {
  std::string result = "'";
  for (const char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

std::string slurp(const fs::path& path) {
  const Bytes bytes = test::read_bytes(path);
  return {bytes.begin(), bytes.end()};
}

// Who runs the binary: the test's own user, or one that permissions stop
// (root ignores them). A test run by another user than root is such a user
// already.
enum class As { tester, unprivileged };

// What every script starts with: pipelines fail with the binary, new files
// get mode 0644, no drive is looked for, and `uf2kit` runs the built binary
// as `user`.
std::string preamble(As user) {
  std::string run_as;
  if (user == As::unprivileged && root())
    run_as = "setpriv --reuid=" + std::to_string(NOBODY) + " --regid=" + std::to_string(NOBODY) +
             " --clear-groups ";
  return "set -o pipefail\n"
         "umask 022\n"
         "export USER=uf2kit-nobody-" +
         std::to_string(getpid()) + "\n" + "uf2kit() { " + run_as +
         quoted(fs::absolute(test::uf2kit_binary())) + " \"$@\"; }\n";
}

// Runs a bash script in `dir`, capturing what it prints.
RunResult run_script(const std::string& script, const fs::path& dir, As user) {
  const TempDir capture;
  test::write_text(capture / "script", preamble(user) + script + "\n");
  const std::string command = "cd " + quoted(dir) + " && bash " + quoted(capture / "script") +
                              " </dev/null >" + quoted(capture / "out") + " 2>" +
                              quoted(capture / "err");
  const int raw = std::system(command.c_str());
  RunResult result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = slurp(capture / "out");
  result.err = slurp(capture / "err");
  return result;
}

// A file's contents as the table names them.
std::string described(const Bytes& bytes) {
  if (bytes == firmware_uf2()) return "<uf2>";
  if (bytes == firmware()) return "<fw>";
  if (bytes == firmware_image()) return "<image>";
  const std::string text(bytes.begin(), bytes.end());
  const bool short_text = text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
                            return c == '\n' || (c >= ' ' && c <= '~');
                          });
  if (short_text) return text;
  return "<" + std::to_string(bytes.size()) + " bytes>";
}

// Everything under `dir`: a file's contents (and its mode when not 0644), a
// link's text ($DIR for `dir` itself), "/" for a directory, "|" for a FIFO.
std::map<std::string, std::string> left_in(const fs::path& dir) {
  std::map<std::string, std::string> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().lexically_relative(dir).string();
    const fs::file_status status = entry.symlink_status();
    if (fs::is_symlink(status)) {
      std::string target = fs::read_symlink(entry.path()).string();
      if (target.starts_with(dir.string())) target.replace(0, dir.string().size(), "$DIR");
      found[name] = "-> " + target;
    } else if (fs::is_directory(status)) {
      found[name] = "/";
    } else if (fs::is_fifo(status)) {
      found[name] = "|";
    } else {
      const auto mode = static_cast<unsigned>(status.permissions() & fs::perms::mask);
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", mode);
      found[name] = described(test::read_bytes(entry.path())) +
                    (mode == 0644 ? "" : std::string(" mode ") + octal);
    }
  }
  return found;
}

// Makes `path` the unprivileged user's when the test runs as root.
void hand_over(const fs::path& path) {
  if (root()) {
    ASSERT_EQ(chown(path.c_str(), NOBODY, NOBODY), 0) << path;
  }
}

void make_link(const fs::path& dir, const std::string& name, const std::string& target) {
  fs::create_symlink(target, dir / name);
}

void old_build(const fs::path& path) { test::write_text(path, "old build"); }

// A directory whose entries the unprivileged user cannot change, holding
// `file`, which is theirs to write.
void locked_directory_with(const fs::path& dir, const std::string& file) {
  fs::create_directory(dir / "locked");
  if (!file.empty()) {
    old_build(dir / "locked" / file);
    hand_over(dir / "locked" / file);
  }
  fs::permissions(dir / "locked", fs::perms(0555));
}

// A name of exactly `bytes` bytes ending in .uf2: `unit` repeated, then
// padded with x.
std::string name_of(std::size_t bytes, const std::string& unit) {
  std::string name;
  while (name.size() + unit.size() + 4 <= bytes) name += unit;
  return name + std::string(bytes - 4 - name.size(), 'x') + ".uf2";
}

struct Case {
  std::string name{};
  std::function<void(const fs::path& dir)> setup = [](const fs::path&) {};
  std::string script{};
  As user = As::tester;
  int status = 0;
  std::string out{};  // `*` stands for any text
  std::string err{};
  // Besides fw.bin, which stays the firmware unless named here.
  std::map<std::string, std::string> left{};
  bool needs_root = false;
  // Bind-mounts the first file (made by setup) onto the second.
  std::optional<std::pair<std::string, std::string>> bind_mount{};
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

std::vector<Case> cases() {
  const std::string long_new = name_of(255, "a");
  const std::string long_existing = name_of(242, "b");
  const std::string long_characters = name_of(254, "\xC3\xA9");  // é
  const std::string too_long = name_of(256, "c");
  const std::string odd_name = "f\xC3\xAFrmware \xC3\xBC.uf2";
  return {
      // A link whose target does not exist yet: the target is created, as
      // `cp` and a shell redirect create it, and the link stays.
      {.name = "LinkToAMissingFile",
       .setup = [](const fs::path& d) { make_link(d, "latest.uf2", "app-v2.uf2"); },
       .script = "uf2kit -c fw.bin -o latest.uf2",
       .out = SUMMARY + wrote("latest.uf2"),
       .left = {{"latest.uf2", "-> app-v2.uf2"}, {"app-v2.uf2", "<uf2>"}}},
      {.name = "RelativeLinkIntoAnotherDirectory",
       .setup =
           [](const fs::path& d) {
             fs::create_directory(d / "builds");
             fs::create_directory(d / "out");
             make_link(d, "out/latest.uf2", "../builds/app.uf2");
           },
       .script = "uf2kit -c fw.bin -o out/latest.uf2",
       .out = SUMMARY + wrote("out/latest.uf2"),
       .left = {{"out", "/"},
                {"out/latest.uf2", "-> ../builds/app.uf2"},
                {"builds", "/"},
                {"builds/app.uf2", "<uf2>"}}},
      {.name = "AbsoluteLinkIntoAnotherDirectory",
       .setup =
           [](const fs::path& d) {
             fs::create_directory(d / "builds");
             make_link(d, "latest.uf2", (d / "builds/app.uf2").string());
           },
       .script = "uf2kit -c fw.bin -o latest.uf2",
       .out = SUMMARY + wrote("latest.uf2"),
       .left = {{"latest.uf2", "-> $DIR/builds/app.uf2"},
                {"builds", "/"},
                {"builds/app.uf2", "<uf2>"}}},
      {.name = "ChainOfLinksToAMissingFile",
       .setup =
           [](const fs::path& d) {
             fs::create_directory(d / "builds");
             make_link(d, "a.uf2", "b.uf2");
             make_link(d, "b.uf2", "builds/c.uf2");
           },
       .script = "uf2kit -c fw.bin -o a.uf2",
       .out = SUMMARY + wrote("a.uf2"),
       .left = {{"a.uf2", "-> b.uf2"},
                {"b.uf2", "-> builds/c.uf2"},
                {"builds", "/"},
                {"builds/c.uf2", "<uf2>"}}},
      {.name = "LinkIntoAMissingDirectory",
       .setup = [](const fs::path& d) { make_link(d, "latest.uf2", "nowhere/app.uf2"); },
       .script = "uf2kit -c fw.bin -o latest.uf2",
       .status = 1,
       .out = SUMMARY,
       .err = cannot_write("latest.uf2", "No such file or directory"),
       .left = {{"latest.uf2", "-> nowhere/app.uf2"}}},
      {.name = "LinkLoop",
       .setup =
           [](const fs::path& d) {
             make_link(d, "a.uf2", "b.uf2");
             make_link(d, "b.uf2", "a.uf2");
           },
       .script = "uf2kit -c fw.bin -o a.uf2",
       .status = 1,
       .out = SUMMARY,
       .err = cannot_write("a.uf2", "Too many levels of symbolic links"),
       .left = {{"a.uf2", "-> b.uf2"}, {"b.uf2", "-> a.uf2"}}},
      // An existing target is replaced and keeps its mode; the link stays.
      {.name = "LinkToAnExistingFile",
       .setup =
           [](const fs::path& d) {
             old_build(d / "target.uf2");
             fs::permissions(d / "target.uf2", fs::perms(0640));
             make_link(d, "link.uf2", "target.uf2");
           },
       .script = "uf2kit -c fw.bin -o link.uf2",
       .out = SUMMARY + wrote("link.uf2"),
       .left = {{"link.uf2", "-> target.uf2"}, {"target.uf2", "<uf2> mode 0640"}}},

      // Paths that are not regular files are written through the path itself.
      {.name = "PipeAsDevStderr",
       .script = "{ uf2kit -c fw.bin -o /dev/stderr 2>&1 >&4 | cat > piped.uf2; } 4>&1",
       .out = SUMMARY + wrote("/dev/stderr"),
       .left = {{"piped.uf2", "<uf2>"}}},
      {.name = "PipeAsDevFd",
       .script = "{ uf2kit -c fw.bin -o /dev/fd/3 3>&1 >&4 | cat > piped.uf2; } 4>&1",
       .out = SUMMARY + wrote("/dev/fd/3"),
       .left = {{"piped.uf2", "<uf2>"}}},
      {.name = "PipeAsProcSelfFd",
       .script = "{ uf2kit -c fw.bin -o /proc/self/fd/3 3>&1 >&4 | cat > piped.uf2; } 4>&1",
       .out = SUMMARY + wrote("/proc/self/fd/3"),
       .left = {{"piped.uf2", "<uf2>"}}},
      {.name = "ProcessSubstitution",
       .script = "uf2kit -c fw.bin -o >(cat > sub.uf2); status=$?; wait $!; exit $status",
       .out = SUMMARY + wrote("/dev/fd/*"),
       .left = {{"sub.uf2", "<uf2>"}}},
      {.name = "NamedFifo",
       .setup = [](const fs::path& d) { ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0); },
       .script = "cat fifo > got.uf2 & uf2kit -c fw.bin -o fifo; status=$?; wait; exit $status",
       .out = SUMMARY + wrote("fifo"),
       .left = {{"fifo", "|"}, {"got.uf2", "<uf2>"}}},
      {.name = "DevNull",
       .script = "uf2kit -c fw.bin -o /dev/null",
       .out = SUMMARY + wrote("/dev/null")},
      {.name = "DevFull",
       .script = "uf2kit -c fw.bin -o /dev/full",
       .status = 1,
       .out = SUMMARY,
       .err = cannot_write("/dev/full", "No space left on device")},
      // A regular file reached through a descriptor's link is replaced under
      // the name the link shows; one deleted meanwhile is written in place,
      // and no file of the name the link shows is made.
      {.name = "RegularFileAsProcSelfFd",
       .script = "uf2kit -c fw.bin -o /proc/self/fd/3 3>out.uf2",
       .out = SUMMARY + wrote("/proc/self/fd/3"),
       .left = {{"out.uf2", "<uf2>"}}},
      {.name = "DeletedFileAsProcSelfFd",
       .script = "exec 3<>gone.uf2 && rm gone.uf2 && uf2kit -c fw.bin -o /proc/self/fd/3 && "
                 "cat /proc/self/fd/3 > back.uf2",
       .out = SUMMARY + wrote("/proc/self/fd/3"),
       .left = {{"back.uf2", "<uf2>"}}},

      {.name = "Directory",
       .setup = [](const fs::path& d) { fs::create_directory(d / "folder"); },
       .script = "uf2kit -c fw.bin -o folder",
       .status = 1,
       .out = SUMMARY,
       .err = cannot_write("folder", "Is a directory"),
       .left = {{"folder", "/"}}},
      {.name = "MissingDirectory",
       .script = "uf2kit -c fw.bin -o missing/out.uf2",
       .status = 1,
       .out = SUMMARY,
       .err = cannot_write("missing/out.uf2", "No such file or directory")},
      {.name = "NameEndingInASlash",
       .script = "uf2kit -c fw.bin -o nothere/",
       .status = 1,
       .out = SUMMARY,
       .err = cannot_write("nothere/", "Is a directory")},
      {.name = "OutputIsTheInput",
       .script = "uf2kit -c fw.bin -o fw.bin",
       .out = SUMMARY + wrote("fw.bin"),
       .left = {{"fw.bin", "<uf2>"}}},
      {.name = "NonAsciiNameWithSpaces",
       .script = "uf2kit -c fw.bin -o '" + odd_name + "'",
       .out = SUMMARY + wrote(odd_name),
       .left = {{odd_name, "<uf2>"}}},

      // Names up to the file system's limit, new or existing: the temporary
      // name never goes past it.
      {.name = "NewNameOf255Bytes",
       .script = "uf2kit -c fw.bin -o " + long_new,
       .out = SUMMARY + wrote(long_new),
       .left = {{long_new, "<uf2>"}}},
      {.name = "ExistingNameOf242Bytes",
       .setup = [long_existing](const fs::path& d) { old_build(d / long_existing); },
       .script = "uf2kit -c fw.bin -o " + long_existing,
       .out = SUMMARY + wrote(long_existing),
       .left = {{long_existing, "<uf2>"}}},
      {.name = "ExistingNameOf254BytesInTwoByteCharacters",
       .setup = [long_characters](const fs::path& d) { old_build(d / long_characters); },
       .script = "uf2kit -c fw.bin -o " + long_characters,
       .out = SUMMARY + wrote(long_characters),
       .left = {{long_characters, "<uf2>"}}},
      {.name = "NameOf256Bytes",
       .script = "uf2kit -c fw.bin -o " + too_long,
       .status = 1,
       .out = SUMMARY,
       .err = cannot_write(too_long, "File name too long")},

      {.name = "FileSizeLimit",
       .setup = [](const fs::path& d) { old_build(d / "out.uf2"); },
       .script = "(ulimit -f 1; uf2kit -c fw.bin -o out.uf2)",
       .status = 1,
       .out = SUMMARY,
       .err = cannot_write("out.uf2", "File too large"),
       .left = {{"out.uf2", "old build"}}},

      // A file bind-mounted onto another cannot be renamed over: it is
      // written in place, through the mount.
      {.name = "MountPoint",
       .setup =
           [](const fs::path& d) {
             fs::create_directory(d / "host");
             old_build(d / "host/firmware.uf2");
             test::write_text(d / "mounted.uf2", "under the mount");
           },
       .script = "uf2kit -c fw.bin -o mounted.uf2",
       .out = SUMMARY + wrote("mounted.uf2"),
       .left = {{"host", "/"}, {"host/firmware.uf2", "<uf2>"}, {"mounted.uf2", "<uf2>"}},
       .needs_root = true,
       .bind_mount = std::pair<std::string, std::string>{"host/firmware.uf2", "mounted.uf2"}},

      // Permissions, for a user they apply to.
      {.name = "WritableFileInALockedDirectory",
       .setup = [](const fs::path& d) { locked_directory_with(d, "out.uf2"); },
       .script = "uf2kit -c fw.bin -o locked/out.uf2",
       .user = As::unprivileged,
       .out = SUMMARY + wrote("locked/out.uf2"),
       .left = {{"locked", "/"}, {"locked/out.uf2", "<uf2>"}}},
      {.name = "NewFileInALockedDirectory",
       .setup = [](const fs::path& d) { locked_directory_with(d, ""); },
       .script = "uf2kit -c fw.bin -o locked/new.uf2",
       .user = As::unprivileged,
       .status = 1,
       .out = SUMMARY,
       .err = cannot_write("locked/new.uf2", "Permission denied"),
       .left = {{"locked", "/"}}},
      {.name = "ReadOnlyFileIsRefused",
       .setup =
           [](const fs::path& d) {
             fs::create_directory(d / "mine");
             hand_over(d / "mine");
             old_build(d / "mine/out.uf2");
             hand_over(d / "mine/out.uf2");
             fs::permissions(d / "mine/out.uf2", fs::perms(0444));
           },
       .script = "uf2kit -c fw.bin -o mine/out.uf2",
       .user = As::unprivileged,
       .status = 1,
       .out = SUMMARY,
       .err = cannot_write("mine/out.uf2", "Permission denied"),
       .left = {{"mine", "/"}, {"mine/out.uf2", "old build mode 0444"}}},
      {.name = "ReadOnlyFileIsReplacedByRoot",
       .setup =
           [](const fs::path& d) {
             old_build(d / "out.uf2");
             fs::permissions(d / "out.uf2", fs::perms(0444));
           },
       .script = "uf2kit -c fw.bin -o out.uf2",
       .out = SUMMARY + wrote("out.uf2"),
       .left = {{"out.uf2", "<uf2> mode 0444"}},
       .needs_root = true},

      // Standard output that cannot be written fails the run, saying why.
      {.name = "ConversionWithFullStandardOutput",
       .script = "uf2kit -c fw.bin -o out.uf2 >/dev/full",
       .status = 1,
       .err = STDOUT_FULL,
       .left = {{"out.uf2", "<uf2>"}}},
      {.name = "ManyNoticesWithFullStandardOutput",
       .setup =
           [](const fs::path& d) {
             Bytes uf2 = firmware_uf2();
             uf2.resize(uf2.size() + 300 * 512);  // 300 blocks without magic: 300 notices
             test::write_bytes(d / "noisy.uf2", uf2);
           },
       .script = "uf2kit -c noisy.uf2 -o out.bin >/dev/full",
       .status = 1,
       .err = STDOUT_FULL,
       .left = {{"noisy.uf2", "<155136 bytes>"}, {"out.bin", "<image>"}}},
      {.name = "ClosedStandardOutput",
       .script = "uf2kit -c fw.bin -o out.uf2 >&-",
       .status = 1,
       .err = "Cannot write standard output: Bad file descriptor\n",
       .left = {{"out.uf2", "<uf2>"}}},
      {.name = "HelpWithFullStandardOutput",
       .script = "uf2kit --help >/dev/full",
       .status = 1,
       .err = STDOUT_FULL},
      {.name = "ListWithFullStandardOutput",
       .setup =
           [](const fs::path& d) {
             fs::create_directory(d / "board");
             test::write_text(d / "board/INFO_UF2.TXT", "Board-ID: TEST-BOARD\n");
           },
       .script = "uf2kit -l -d board >/dev/full",
       .status = 1,
       .err = STDOUT_FULL,
       .left = {{"board", "/"}, {"board/INFO_UF2.TXT", "Board-ID: TEST-BOARD\n"}}},

      // Values are reported as they were typed.
      {.name = "FamilyBeyond64Bits",
       .script = "uf2kit -c fw.bin -f 99999999999999999999",
       .status = 1,
       .err = "Family ID 99999999999999999999 does not fit in 32 bits\n"},
      {.name = "NegativeFamily",
       .script = "uf2kit -c fw.bin -f -1",
       .status = 1,
       .err = "Family ID -1 does not fit in 32 bits\n"},
      {.name = "BaseBeyond32Bits",
       .script = "uf2kit -c fw.bin -b 0x1_0000_0000",
       .status = 1,
       .err = "Target address 0x1_0000_0000 does not fit in 32 bits\n"},
  };
}

class Outputs : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    fs::permissions(dir.path(), fs::perms(0755));  // the unprivileged user may enter
    test::write_bytes(dir / "fw.bin", firmware());
    fs::permissions(dir / "fw.bin", fs::perms(0644));
  }
  void TearDown() override {
    if (mounted_) std::system(("umount " + quoted(*mounted_) + " >/dev/null 2>&1").c_str());
  }

  // Bind-mounts `source` onto `target`; false where mounting is not permitted.
  bool bind_mount(const fs::path& source, const fs::path& target) {
    if (!root()) return false;
    const std::string command =
        "mount --bind " + quoted(source) + " " + quoted(target) + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    mounted_ = target;
    return true;
  }

  TempDir dir;

 private:
  std::optional<fs::path> mounted_;
};

TEST_P(Outputs, LandWhereMeantOrSayWhyNot) {
  const Case& c = GetParam();
  if (c.needs_root && !root()) GTEST_SKIP() << "shows what root may do";
  c.setup(dir.path());
  if (c.bind_mount && !bind_mount(dir / c.bind_mount->first, dir / c.bind_mount->second))
    GTEST_SKIP() << "cannot bind-mount a file here";

  const RunResult result = run_script(c.script, dir.path(), c.user);
  EXPECT_EQ(result.status, c.status) << result.err;
  EXPECT_EQ(fnmatch(c.out.c_str(), result.out.c_str(), 0), 0) << result.out;
  EXPECT_EQ(result.err, c.err);
  std::map<std::string, std::string> expected = c.left;
  expected.try_emplace("fw.bin", "<fw>");
  EXPECT_EQ(left_in(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Outputs, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

class OutputsBeyondTheTable : public test::BinaryTest {};

// A standard stream, or any descriptor, that is a socket is written through
// the descriptor the process holds: a socket cannot be opened by its path.
TEST_F(OutputsBeyondTheTable, SocketReachedThroughADescriptorPath) {
  test::write_bytes(file("fw.bin"), firmware());
  for (const std::string path : {"/dev/fd/3", "/proc/self/fd/3", "/dev/stderr"}) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The socket at 3 and at 2; the progress lines are not looked at.
      const int progress = open("/dev/null", O_WRONLY);
      if (dup2(pair[1], 3) < 0 || dup2(pair[1], 2) < 0 || dup2(progress, 1) < 0) _exit(125);
      if (chdir(dir.path().c_str()) != 0) _exit(125);
      const std::string binary = test::uf2kit_binary();
      execl(binary.c_str(), binary.c_str(), "-c", "fw.bin", "-o", path.c_str(), nullptr);
      _exit(127);
    }
    close(pair[1]);
    Bytes received;
    std::uint8_t buffer[4096];
    for (ssize_t got; (got = read(pair[0], buffer, sizeof buffer)) > 0;)
      received.insert(received.end(), buffer, buffer + got);
    close(pair[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << path;
    EXPECT_EQ(received, firmware_uf2()) << path;
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"fw.bin"});
}

// Two runs writing the same output at once: it ends as one of the two,
// whole, and nothing else is left.
TEST_F(OutputsBeyondTheTable, TwoRunsAtOnceLeaveOneWholeOutput) {
  const Bytes first = test::random_bytes(8 << 20, 2);
  Bytes second = first;
  for (auto& byte : second) byte ^= 0x5A;
  test::write_bytes(file("a.bin"), first);
  test::write_bytes(file("b.bin"), second);
  const RunResult result = run_script(
      "uf2kit -c a.bin -o out.uf2 & a=$!; uf2kit -c b.bin -o out.uf2 & b=$!; wait $a && wait $b",
      dir.path(), As::tester);
  EXPECT_EQ(result.status, 0) << result.err;
  const Bytes out = test::read_bytes(file("out.uf2"));
  EXPECT_TRUE(out == convert_to_uf2(first, Uf2Settings{}) ||
              out == convert_to_uf2(second, Uf2Settings{}));
  EXPECT_EQ(entries(), (std::vector<std::string>{"a.bin", "b.bin", "out.uf2"}));
}

// A path that names a descriptor of the run's own leading to a regular file
// is written through that descriptor, as a shell redirect would: appended to
// when it was opened for appending, from its offset otherwise. Progress lines
// leave a standard output that carries the data.
TEST_F(OutputsBeyondTheTable, ADescriptorOpenedForAppendingIsAppendedTo) {
  test::write_bytes(file("fw.bin"), firmware());
  const std::string uf2(firmware_uf2().begin(), firmware_uf2().end());
  struct Case {
    std::string script;
    int status;
    std::string out;
    std::string err;
    std::string log;  // build.log afterwards
  };
  const Case cases[] = {
      {"uf2kit -c fw.bin -o /dev/stdout >> build.log", 0, "", SUMMARY + wrote("/dev/stdout"),
       "keep\n" + uf2},
      {"uf2kit -c fw.bin -o /proc/self/fd/1 >> build.log", 0, "",
       SUMMARY + wrote("/proc/self/fd/1"), "keep\n" + uf2},
      {"uf2kit -c fw.bin -o - >> build.log", 0, "",
       SUMMARY + "Wrote 1536 bytes to standard output.\n", "keep\n" + uf2},
      {"uf2kit -c fw.bin -o /dev/fd/3 3>> build.log", 0, SUMMARY + wrote("/dev/fd/3"), "",
       "keep\n" + uf2},
      {"uf2kit -c fw.bin -o /proc/self/fd/3 3>> build.log", 0, SUMMARY + wrote("/proc/self/fd/3"),
       "", "keep\n" + uf2},
      // Not appending: from the offset on, and nothing of a longer old file stays.
      {"head -c 4000 /dev/zero > build.log; uf2kit -c fw.bin -o /dev/fd/3 3<> build.log", 0,
       SUMMARY + wrote("/dev/fd/3"), "", uf2},
      {"{ echo head; uf2kit -c fw.bin -o /dev/stdout; echo tail; } > build.log", 0, "",
       SUMMARY + wrote("/dev/stdout"), "head\n" + uf2 + "tail\n"},
      {"uf2kit -c fw.bin -o /dev/fd/3 3< build.log", 1, SUMMARY,
       cannot_write("/dev/fd/3", "Bad file descriptor"), "keep\n"},
  };
  for (const Case& c : cases) {
    test::write_text(file("build.log"), "keep\n");
    const RunResult result = run_script(c.script, dir.path(), As::tester);
    EXPECT_EQ(result.status, c.status) << c.script << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.script;
    EXPECT_EQ(result.err, c.err) << c.script;
    EXPECT_EQ(slurp(file("build.log")), c.log) << c.script;
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"build.log", "fw.bin"}));
}

// A signal the caller ignores stays ignored: nohup and a background job of a
// script outlive it, and a broken pipe ends the run with a message.
TEST_F(OutputsBeyondTheTable, SignalsTheCallerIgnoredStayIgnored) {
  test::write_bytes(file("fw.bin"), firmware());
  test::write_bytes(file("big.bin"), test::random_bytes(2 << 20, 3));
  // Where discovery looked depends on the machine: only the start is compared.
  const std::string waited = "Waiting up to 2 s for a bootloader drive...\n";
  const std::string gave_up = waited + "Gave up after 2 s: no bootloader drive in: ";
  const std::string big_summary =
      "Converting to uf2, output size: 4194304, start address: 0x2000\n";
  struct Case {
    std::string script;
    int status;
    std::string err;  // its start
  };
  const Case cases[] = {
      {"trap '' HUP; uf2kit -w 2 fw.bin 2>err & sleep 0.5; kill -HUP $!; wait $!", 1, gave_up},
      // A script's background job starts with SIGINT and SIGQUIT ignored.
      {"uf2kit -w 2 fw.bin 2>err & sleep 0.5; kill -INT $!; kill -QUIT $!; wait $!", 1, gave_up},
      {"trap '' PIPE; uf2kit -c -o - big.bin 2>err | head -c 10 >/dev/null", 1,
       big_summary + "Cannot write standard output: Broken pipe\n"},
      // Not ignored, they end the run as before.
      {"uf2kit -w 2 fw.bin 2>err & sleep 0.5; kill -HUP $!; wait $!", 128 + SIGHUP, waited},
      {"uf2kit -c -o - big.bin 2>err | head -c 10 >/dev/null", 128 + SIGPIPE, big_summary},
  };
  for (const Case& c : cases) {
    const RunResult result = run_script(c.script, dir.path(), As::tester);
    EXPECT_EQ(result.status, c.status) << c.script << ": " << result.err;
    const std::string err = slurp(file("err"));
    EXPECT_TRUE(err.starts_with(c.err)) << c.script << ": " << err;
    if (c.err != gave_up) {
      EXPECT_EQ(err, c.err) << c.script;
    }
  }
}

}  // namespace
}  // namespace uf2kit
