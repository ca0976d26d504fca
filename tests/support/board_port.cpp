/*
 * Opens a pseudo-terminal pair at 115200 baud and polls the slave end's settings, so that a test
 * sees the speed another program left there.
 */
#include "tests/support/board_port.h"

#include <fcntl.h>
#include <unistd.h>

#ifdef __APPLE__
#include <util.h>
#else
#include <pty.h>
#endif

#include <gtest/gtest.h>

#include <thread>

namespace uf2kit::test {

BoardPort::BoardPort() {
  char name[256];
  // On failure the name stays empty, and the destructor skips a descriptor still at -1.
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "openpty failed";
    return;
  }
  // Close-on-exec keeps both ends out of the programs a test starts.
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  name_ = name;
  termios settings{};
  tcgetattr(slave_, &settings);
  cfsetispeed(&settings, B115200);
  cfsetospeed(&settings, B115200);
  tcsetattr(slave_, TCSANOW, &settings);
}

BoardPort::~BoardPort() {
  if (slave_ >= 0) close(slave_);
  if (master_ >= 0) close(master_);
}

termios BoardPort::settings() const {
  termios settings{};
  tcgetattr(slave_, &settings);
  return settings;
}

speed_t BoardPort::speed() const {
  const termios now = settings();
  return cfgetospeed(&now);
}

bool BoardPort::touched_within(std::chrono::seconds limit) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  // The speed is read before the clock, so a limit of zero still gets one look.
  while (speed() != B1200) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace uf2kit::test
