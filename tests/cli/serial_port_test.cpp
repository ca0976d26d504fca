// The 1200-baud touch on a pseudo-terminal standing in for a running board's
// serial port, and what it says of a path that is no serial port. The whole
// run around it (the wait for the drive, the flashing) is in touch_test.cpp.
#include "cli/serial_port.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>

#include <string>

#include "cli/failure.h"
#include "tests/support/board_port.h"
#include "tests/support/files.h"

namespace uf2kit {
namespace {

TEST(SerialPort, ATouchSetsThePortTo1200Baud8N1) {
  const test::BoardPort port;
  EXPECT_EQ(touch_serial_port(port.name()), TouchResult::touched);
  const termios settings = port.settings();
  EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B1200));
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(settings.c_cflag & (PARENB | CSTOPB), 0u);
}

TEST(SerialPort, NothingUnderTheNameIsNoSuchPort) {
  const test::TempDir dir;
  EXPECT_EQ(touch_serial_port((dir / "ttyACM-gone").string()), TouchResult::no_such_port);
}

TEST(SerialPort, APathThatIsNoSerialPortIsRefusedNamingWhatItIs) {
  const test::TempDir dir;
  test::write_text(dir / "firmware.hex", ":00000001FF\n");
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
  struct Case {
    std::string port;
    std::string what;
  };
  const Case cases[] = {
      {(dir / "firmware.hex").string(), "it is a regular file,"},
      {(dir / "folder").string(), "it is a directory,"},
      {(dir / "fifo").string(), "it is a FIFO,"},
      {"/dev/null", "it is no terminal, so"},
  };
  for (const Case& c : cases) {
    try {
      touch_serial_port(c.port);
      ADD_FAILURE() << c.port << " was touched";
    } catch (const Failure& failure) {
      EXPECT_EQ(std::string(failure.what()),
                "Cannot touch " + c.port + ": " + c.what + " not a serial port");
      EXPECT_EQ(failure.status(), 1) << c.port;
      EXPECT_EQ(failure.stream(), Failure::Stream::error) << c.port;
    }
  }
}

}  // namespace
}  // namespace uf2kit
