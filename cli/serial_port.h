// The "1200-baud touch": a board whose program runs a USB serial port
// restarts into its UF2 bootloader when the host opens that port at 1200 baud
// and closes it again, dropping DTR.
#pragma once

#include <string>

namespace uf2kit {

// The speed that asks a running board to restart into its bootloader.
inline constexpr int TOUCH_BAUD = 1200;

enum class TouchResult {
  touched,       // opened at 1200 baud and closed again
  no_such_port,  // nothing by that name: a board already in its bootloader has no port
};

// Opens the serial port `port`, sets 1200 baud with 8 data bits, no parity
// and 1 stop bit, lowers DTR and closes it. `port` is a device path on Linux
// and macOS (/dev/ttyACM0) and a port name on Windows (COM3, or \\.\COM10).
// Opening never waits for carrier. A port without modem lines, which cannot
// lower DTR, is still touched: closing drops DTR where there is one.
//
// Returns no_such_port when nothing exists under that name. Throws Failure
// (status 1, on standard error) naming the port and the reason when it is
// no serial port, or cannot be opened or set to 1200 baud.
TouchResult touch_serial_port(const std::string& port);

}  // namespace uf2kit
