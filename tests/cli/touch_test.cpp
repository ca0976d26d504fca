// --touch end to end: the real binary resets a "running board" whose serial
// port is a pseudo-terminal, and flashes the drive that appears once the port
// was set to 1200 baud. What the touch itself does to a port, and says of a
// path that is none, is tested in serial_port_test.cpp.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "tests/support/binary_test.h"
#include "tests/support/board_port.h"
#include "tests/support/images.h"
#include "tests/support/pipes.h"
#include <uf2kit/bin_to_uf2.h>

namespace uf2kit {
namespace {

namespace fs = std::filesystem;
using test::BoardPort;
using test::RunOptions;
using test::RunResult;

std::string flashing(const std::string& drive, const std::string& id, std::size_t size) {
  return "Flashing " + drive + " (" + id + ")\nWrote " + std::to_string(size) + " bytes to " +
         drive + "/NEW.UF2.\n";
}

// Writes the information file under another name and renames it into place,
// so that a run looking meanwhile sees no drive or a whole one.
void make_drive(const std::string& dir, const std::string& id) {
  fs::create_directories(dir);
  test::write_text(dir + "/INFO.tmp", "UF2 Bootloader v3.0\r\nBoard-ID: " + id + "\r\n");
  fs::rename(dir + "/INFO.tmp", dir + "/INFO_UF2.TXT");
}

class Touch : public test::BinaryTest {
 protected:
  void SetUp() override { test::write_bytes(file("fw.bin"), image); }

  bool flashed(const std::string& drive) const {
    return fs::exists(drive + "/NEW.UF2") && test::read_bytes(drive + "/NEW.UF2") == uf2;
  }

  std::string touched_line(const BoardPort& port) const {
    return "Touched " + port.name() + " at 1200 baud; waiting for the bootloader drive...\n";
  }

  const Bytes image = test::random_bytes(700, 19);
  const Bytes uf2 = convert_to_uf2(image, Uf2Settings{});
  const std::string summary =
      "Converting to uf2, output size: " + std::to_string(uf2.size()) + ", start address: 0x2000\n";
};

// The drives a run finds by itself, under /media/<user> for a user of the
// test's own; made as root only.
class TouchWithDiscovery : public Touch {
 protected:
  void SetUp() override {
    Touch::SetUp();
    std::random_device entropy;
    user = "uf2kit-touch-" + std::to_string(getpid()) + "-" + std::to_string(entropy());
    std::error_code error;
    made_media_ = fs::create_directories("/media", error);
    fs::create_directory(media(), error);
    if (error)
      GTEST_SKIP() << "cannot make " << media() << " (" << error.message() << "); run as root";
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(media(), ignored);
    if (made_media_) fs::remove("/media", ignored);  // only when empty
  }
  std::string media() const { return "/media/" + user; }

 private:
  bool made_media_ = false;
};

// The board's drive appears only after its port went to 1200 baud, and
// whatever the run writes is written only then.
TEST_F(TouchWithDiscovery, TheDriveThatAppearsAfterTheTouchIsFlashed) {
  const std::string drive = media() + "/RPI-RP2";
  struct Case {
    const char* what;
    std::vector<std::string> args;  // before the port's name is added
    std::string out;
    std::string waiting;
  };
  const Case cases[] = {
      {"found by discovery, with an output file",
       {"fw.bin", "-o", "out.uf2"},
       summary + "Wrote " + std::to_string(uf2.size()) + " bytes to out.uf2.\n" +
           flashing(drive, "RPI-RP2", uf2.size()),
       "Waiting up to 10 s for a bootloader drive...\n"},
      {"named by -d, with --wait",
       {"fw.bin", "-d", drive, "--wait", "7"},
       summary + flashing(drive, "RPI-RP2", uf2.size()),
       "Waiting up to 7 s for " + drive + "/INFO_UF2.TXT...\n"},
      {"listed",
       {"--list"},
       drive + " RPI-RP2\n",
       "Waiting up to 10 s for a bootloader drive...\n"},
  };
  for (const Case& c : cases) {
    BoardPort port;
    fs::remove_all(drive);
    fs::remove(file("out.uf2"));
    bool touched = false;
    bool written_before = false;
    RunOptions options;
    options.while_running = [&](int) {
      touched = port.touched_within(std::chrono::seconds(20));
      written_before = fs::exists(file("out.uf2")) || fs::exists(drive);
      // A board needs a moment to restart; the run is looking meanwhile.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      make_drive(drive, "RPI-RP2");
    };
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-t", port.name()});
    const RunResult result = run(args, options);
    EXPECT_TRUE(touched) << c.what;
    EXPECT_FALSE(written_before) << c.what;
    EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
    EXPECT_EQ(result.err, touched_line(port) + c.waiting) << c.what;
    EXPECT_EQ(result.out, c.out) << c.what;
    EXPECT_EQ(flashed(drive), c.args[0] != "--list") << c.what;
    // 8 data bits, no parity, 1 stop bit.
    const termios settings = port.settings();
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8)) << c.what;
    EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB), 0u) << c.what;
  }
}

TEST_F(Touch, AMissingPortIsANoteAndABoardAlreadyInItsBootloaderIsFlashed) {
  const std::string drive = (dir / "BOOT").string();
  make_drive(drive, "SAMD51J19A-Feather-v0");
  const std::string port = (dir / "ttyACM-gone").string();
  const RunResult result = run({"fw.bin", "-d", drive, "-t", port});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "Note: " + port +
                            " does not exist, so no board was touched; looking for one already "
                            "in its bootloader\n");
  EXPECT_EQ(result.out, summary + flashing(drive, "SAMD51J19A-Feather-v0", uf2.size()));
  EXPECT_TRUE(flashed(drive));
  EXPECT_FALSE(fs::exists(port));
}

// What the message says of each kind of path is tested with the serial port
// itself; here, that the run ends before anything is written, without
// opening a FIFO (which would block) or changing a file.
TEST_F(Touch, APortThatIsNoSerialPortEndsTheRunBeforeAnythingIsWritten) {
  const std::string drive = (dir / "BOOT").string();
  make_drive(drive, "RPI-RP2");
  test::write_text(file("firmware.hex"), ":00000001FF\n");
  ASSERT_EQ(mkfifo(file("fifo").c_str(), 0666), 0);
  const fs::file_time_type modified = fs::last_write_time(file("firmware.hex"));
  struct Case {
    std::string port;
    std::string message;
  };
  const Case cases[] = {
      {"firmware.hex", "Cannot touch firmware.hex: it is a regular file, not a serial port\n"},
      {"fifo", "Cannot touch fifo: it is a FIFO, not a serial port\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = run({"fw.bin", "-o", "out.uf2", "-d", drive, "-t", c.port});
    EXPECT_EQ(result.status, 1) << c.port;
    EXPECT_EQ(result.out, summary) << c.port;
    EXPECT_EQ(result.err, c.message) << c.port;
    EXPECT_FALSE(fs::exists(drive + "/NEW.UF2")) << c.port;
  }
  EXPECT_EQ(entries(), (std::vector<std::string>{"BOOT", "fifo", "firmware.hex", "fw.bin"}));
  EXPECT_EQ(fs::last_write_time(file("firmware.hex")), modified);
  const Bytes hex = test::read_bytes(file("firmware.hex"));
  EXPECT_EQ(std::string(hex.begin(), hex.end()), ":00000001FF\n");
}

// The user's own terminal is no board: its speed and HUPCL would stay on the
// session (on a serial console, ending it). /dev/tty, the multiplexer and the
// terminal of any standard stream are refused before anything is opened for
// writing, and the terminal keeps its speed.
TEST_F(Touch, ThisProgramsOwnTerminalIsNeverTouched) {
  const std::string drive = (dir / "BOOT").string();
  make_drive(drive, "RPI-RP2");
  const BoardPort terminal;
  struct Case {
    std::string port;
    std::string redirect;  // how the terminal becomes one of the program's streams
    std::string why;
  };
  const Case cases[] = {
      {"/dev/tty", "", "it is this program's own terminal"},
      {"/dev/ptmx", "", "it is the pseudo-terminal multiplexer"},
      {terminal.name(), "<", "it is the terminal of standard input"},
      {terminal.name(), ">", "it is the terminal of standard output"},
      {terminal.name(), "2>", "it is the terminal of standard error"},
  };
  for (const Case& c : cases) {
    const std::string redirect = c.redirect.empty() ? "" : " " + c.redirect + "'" + c.port + "'";
    const RunResult result =
        test::run_through_pipes({{"sh", "-c", "exec \"$0\" \"$@\"" + redirect,
                                  test::uf2kit_binary(), "fw.bin", "-d", drive, "-t", c.port},
                                 "",
                                 dir.path(),
                                 {{"USER", user}}});
    EXPECT_EQ(result.status, 1) << c.port << c.redirect;
    if (c.redirect != "2>") {
      EXPECT_EQ(result.err,
                "Cannot touch " + c.port + ": " + c.why + ", not a board's serial port\n")
          << c.redirect;
    }
    EXPECT_FALSE(fs::exists(drive + "/NEW.UF2")) << c.port << c.redirect;
    EXPECT_EQ(terminal.speed(), B115200) << c.port << c.redirect;
  }
}

// A run that stops before flashing, or never flashes, leaves the board running.
TEST_F(Touch, APortIsNotTouchedByARunThatDoesNotFlash) {
  test::write_text(file("broken.hex"), ":0400100001020304E2\n:04 0020\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"broken.hex"}, 1, "broken.hex:2: unexpected space at column 4\n"},
      {{"missing.bin"}, 1, "Cannot read missing.bin: No such file or directory\n"},
      {{"fw.bin", "-b", "0x1_0000_0000"},
       1,
       "Target address 0x1_0000_0000 does not fit in 32 bits\n"},
      {{"fw.bin", "-C"},
       1,
       "A C array cannot be flashed to a drive; add -c to write it to a file\n"},
      {{"fw.bin", "-c", "-o", "out.uf2"},
       0,
       "Note: --touch has no effect with --convert: nothing is flashed\n"},
      {{"fw.bin", "--info"}, 0, "Note: --touch has no effect with --info: nothing is flashed\n"},
      // An output that cannot be written is found before the touch.
      {{"fw.bin", "-o", "."}, 1, "Cannot write .: Is a directory\n"},
      {{"fw.bin", "-o", "missing/out.uf2"},
       1,
       "Cannot write missing/out.uf2: No such file or directory\n"},
      {{"fw.bin", "-o", "fw.bin/out.uf2"}, 1, "Cannot write fw.bin/out.uf2: Not a directory\n"},
  };
  for (const Case& c : cases) {
    BoardPort port;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-t", port.name()});
    const RunResult result = run(args);
    EXPECT_EQ(result.status, c.status) << c.args[0];
    EXPECT_EQ(result.err, c.err) << c.args[0];
    EXPECT_EQ(port.speed(), static_cast<speed_t>(B115200)) << c.args[0];
  }
}

// What the program asks of the port, seen by strace, since a
// pseudo-terminal has no DTR line to watch: opened without becoming the
// controlling terminal and without waiting for carrier, set to 1200 baud 8N1
// with the modem lines dropped on close, DTR lowered (refused here, which is
// no error), closed, and all of it before the drive is looked at.
TEST_F(Touch, ThePortIsOpenedSetLoweredAndClosedBeforeTheDriveIsLookedAt) {
  const std::string drive = (dir / "BOOT").string();
  make_drive(drive, "RPI-RP2");
  BoardPort port;
  const fs::path trace = dir / "trace.txt";
  test::PipedRun piped;
  piped.argv = {"strace", "-e",           "trace=open,openat,ioctl,close",
                "-o",     trace.string(), test::uf2kit_binary(),
                "-t",     port.name(),    "-d",
                drive,    "fw.bin"};
  piped.cwd = dir.path();
  // LeakSanitizer cannot run under ptrace: a sanitizer build of the program
  // leaves its leak check to the runs outside strace.
  const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
  const std::string kept = sanitizer_options ? sanitizer_options : "";
  piped.env["ASAN_OPTIONS"] = kept + (kept.empty() ? "" : ":") + "detect_leaks=0";
  const RunResult result = test::run_through_pipes(piped);
  // Not installed (127), or not allowed to trace (no system calls traced).
  if (result.status == 127 || !fs::exists(trace) || test::read_bytes(trace).empty())
    GTEST_SKIP() << "strace cannot run here: " << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(flashed(drive));

  const Bytes bytes = test::read_bytes(trace);
  const std::string calls(bytes.begin(), bytes.end());
  std::size_t at = 0;
  const auto next = [&](const std::string& call) {
    const std::size_t found = calls.find(call, at);
    EXPECT_NE(found, std::string::npos) << call << " after byte " << at << " of:\n" << calls;
    if (found != std::string::npos) at = found + call.size();
    return found == std::string::npos ? std::string()
                                      : calls.substr(found, calls.find('\n', found) - found);
  };
  const std::string opened = next("\"" + port.name() + "\", O_RDWR|O_NOCTTY|O_NONBLOCK");
  const std::string set = next("TCSETS");
  EXPECT_NE(set.find("c_cflag=B1200|CS8|CREAD|HUPCL"), std::string::npos) << set;
  EXPECT_EQ(set.find("PARENB"), std::string::npos) << set;
  EXPECT_EQ(set.find("CSTOPB"), std::string::npos) << set;
  next("TIOCMBIC, [TIOCM_DTR]");
  const std::string descriptor = opened.substr(opened.rfind(' ') + 1);
  next("close(" + descriptor + ")");
  next("INFO_UF2.TXT");
}

// The wait ends the run, and its last line says what to try: the board's
// program may not reset on the touch. Without a port there was no touch to
// blame.
TEST_F(Touch, ATouchedBoardWhoseDriveNeverComesEndsTheRunWithWhatToTry) {
  const std::string drive = (dir / "BOOT").string();
  const std::string waited = "Waiting up to 1 s for " + drive +
                             "/INFO_UF2.TXT...\nGave up after 1 s: no bootloader drive at " +
                             drive + "\n";
  for (const std::string first : {"fw.bin", "--list"}) {
    BoardPort port;
    const RunResult result = run({first, "-t", port.name(), "-w", "1", "-d", drive});
    EXPECT_EQ(result.status, 1) << first;
    EXPECT_EQ(result.out, first == "fw.bin" ? summary : "") << first;
    EXPECT_EQ(result.err, touched_line(port) + waited +
                              "No bootloader drive appeared after touching " + port.name() +
                              ": its program may not reset on a 1200-baud open; put the board in "
                              "bootloader mode by hand and run again without -t.\n")
        << first;
    EXPECT_EQ(port.speed(), static_cast<speed_t>(B1200)) << first;
  }
  const std::string gone = (dir / "ttyACM-gone").string();
  const RunResult untouched = run({"fw.bin", "-t", gone, "-w", "1", "-d", drive});
  EXPECT_EQ(untouched.status, 1);
  EXPECT_EQ(untouched.err, "Note: " + gone +
                               " does not exist, so no board was touched; looking for one already "
                               "in its bootloader\n" +
                               waited);
  EXPECT_EQ(entries(), std::vector<std::string>{"fw.bin"});
}

// As a user who may not open the port, or while another program holds it
// for itself: the run ends naming the port and the reason. Needs root, to
// run the program as another user.
TEST_F(Touch, APortThatCannotBeOpenedEndsTheRunWithTheReason) {
  if (geteuid() != 0) GTEST_SKIP() << "run as root, to run the program as another user";
  // The group serial ports belong to on Debian and Ubuntu.
  const group* dialout = getgrnam("dialout");
  if (dialout == nullptr) GTEST_SKIP() << "no group dialout on this system";
  const gid_t dialout_gid = dialout->gr_gid;
  struct Case {
    const char* what;
    std::function<void(const BoardPort& port)> prepare;
    std::string reason;
  };
  const Case cases[] = {
      {"owned by a group the user is not in",
       [&](const BoardPort& port) {
         ASSERT_EQ(fchown(port.descriptor(), 0, dialout_gid), 0);
         ASSERT_EQ(fchmod(port.descriptor(), 0660), 0);
       },
       "Permission denied; join the group that owns it, \"dialout\" here (dialout on Debian and "
       "Ubuntu, uucp on Arch), and log in again: sudo usermod -aG dialout $USER"},
      {"owned by root's group",
       [](const BoardPort& port) {
         ASSERT_EQ(fchown(port.descriptor(), 0, 0), 0);
         ASSERT_EQ(fchmod(port.descriptor(), 0660), 0);
       },
       "Permission denied; join the group that owns it (dialout on Debian and Ubuntu, uucp on "
       "Arch) and log in again"},
      {"held for exclusive use",
       [](const BoardPort& port) {
         ASSERT_EQ(fchmod(port.descriptor(), 0666), 0);
         ASSERT_EQ(ioctl(port.descriptor(), TIOCEXCL), 0);
       },
       "Device or resource busy"},
  };
  for (const Case& c : cases) {
    BoardPort port;
    c.prepare(port);
    test::PipedRun piped;
    // Not a user of this machine: neither the port's owner nor in its group.
    piped.argv = {"setpriv",
                  "--reuid=65534",
                  "--regid=65534",
                  "--clear-groups",
                  test::uf2kit_binary(),
                  "-t",
                  port.name(),
                  "-"};
    piped.standard_input = std::string(image.begin(), image.end());
    piped.cwd = "/";
    const RunResult result = test::run_through_pipes(piped);
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_EQ(result.out, summary) << c.what;
    EXPECT_EQ(result.err, "Cannot open serial port " + port.name() + ": " + c.reason + "\n")
        << c.what;
    EXPECT_EQ(port.speed(), static_cast<speed_t>(B115200)) << c.what;
  }
}

}  // namespace
}  // namespace uf2kit
