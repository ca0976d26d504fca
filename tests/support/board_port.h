// The serial port of a running board for the tests of the 1200-baud touch: a
// pseudo-terminal at 115200 baud, held open (both ends) for as long as the
// test lives. The pseudo-terminal keeps the speed a program set while the
// test holds it open, so the test reads it after the program closed the port.
// POSIX only.
#pragma once

#include <termios.h>

#include <chrono>
#include <string>

namespace uf2kit::test {

class BoardPort {
 public:
  BoardPort();
  ~BoardPort();
  BoardPort(const BoardPort&) = delete;
  BoardPort& operator=(const BoardPort&) = delete;

  const std::string& name() const { return name_; }
  int descriptor() const { return slave_; }

  termios settings() const;
  speed_t speed() const;

  // Waits until the port is at 1200 baud, for at most `limit`: a board
  // restarts only once it has been touched.
  bool touched_within(std::chrono::seconds limit) const;

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string name_;
};

}  // namespace uf2kit::test
