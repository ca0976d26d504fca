// Windows: --touch opens a COM port, sets it to 1200 baud and closes it
// before the drive is flashed. The port named by UF2KIT_TEST_COM_PORT is one
// the test machine provides (under wine, a pseudo-terminal behind a
// dosdevices link); the test reads the speed the real uf2kit.exe left there.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/windows_process.h"
#include <uf2kit/bin_to_uf2.h>

namespace uf2kit {
namespace {

namespace fs = std::filesystem;

using test::read_all;
using test::write_all;

std::wstring wide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }

// The port's settings, after setting its speed to `baud` when one is given.
std::optional<DCB> port_settings(const std::string& port, std::optional<DWORD> baud = {}) {
  const HANDLE handle = CreateFileW((L"\\\\.\\" + wide(port)).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
  DCB settings{};
  settings.DCBlength = sizeof settings;
  bool ok = GetCommState(handle, &settings) != 0;
  if (ok && baud) {
    settings.BaudRate = *baud;
    ok = SetCommState(handle, &settings) != 0 && GetCommState(handle, &settings) != 0;
  }
  CloseHandle(handle);
  if (!ok) return std::nullopt;
  return settings;
}

class WindowsTouch : public ::testing::Test {
 protected:
  WindowsTouch() {
    std::random_device entropy;
    root_ = fs::temp_directory_path() / ("uf2kit-touch-" + std::to_string(entropy()));
    fs::create_directories(dir_ = root_ / "work");
    fs::create_directories(captures_ = root_ / "captures");
    fs::create_directories(dir_ / "BOOT");
    write_all(dir_ / "BOOT" / "INFO_UF2.TXT", "UF2 Bootloader v3.0\r\nBoard-ID: RPI-RP2\r\n");
    write_all(dir_ / "fw.bin", image_);
  }
  ~WindowsTouch() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  test::Finished uf2kit(const std::vector<std::string>& arguments) const {
    std::wstring command_line = L"\"" + fs::absolute(UF2KIT_BINARY).wstring() + L"\"";
    for (const std::string& argument : arguments) command_line += L" " + wide(argument);
    const test::Finished finished = test::run_captured(
        command_line, dir_.c_str(), captures_ / "out.txt", captures_ / "err.txt");
    EXPECT_EQ(finished.start_error, 0u) << "cannot start uf2kit.exe";
    return finished;
  }

  bool flashed() const {
    const fs::path file = dir_ / "BOOT" / "NEW.UF2";
    return fs::exists(file) && read_all(file) == uf2_;
  }

  fs::path root_, dir_, captures_;
  const std::string image_ = std::string(700, '\xa5');
  const std::string uf2_ = [this] {
    const Bytes uf2 = convert_to_uf2(
        ByteView(reinterpret_cast<const std::uint8_t*>(image_.data()), image_.size()), {});
    return std::string(uf2.begin(), uf2.end());
  }();
};

// A port at 115200 baud is at 1200 after the run, 8 data bits, no parity and
// 1 stop bit, and the drive is flashed.
TEST_F(WindowsTouch, APortIsSetTo1200BaudBeforeTheDriveIsFlashed) {
  const char* port = std::getenv("UF2KIT_TEST_COM_PORT");
  if (port == nullptr) GTEST_SKIP() << "UF2KIT_TEST_COM_PORT names no COM port to touch";
  const std::optional<DCB> before = port_settings(port, CBR_115200);
  ASSERT_TRUE(before.has_value()) << port << " cannot be set to 115200 baud";
  ASSERT_EQ(before->BaudRate, static_cast<DWORD>(CBR_115200));

  test::Finished run = uf2kit({"-t", port, "-d", "BOOT", "fw.bin"});
  EXPECT_EQ(run.status, 0u) << run.err;
  EXPECT_EQ(run.err, "Touched " + std::string(port) +
                         " at 1200 baud; waiting for the bootloader drive...\n");
  const std::optional<DCB> after = port_settings(port);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->BaudRate, 1200u);
  EXPECT_EQ(after->ByteSize, 8);
  EXPECT_EQ(after->Parity, NOPARITY);
  EXPECT_EQ(after->StopBits, ONESTOPBIT);
  EXPECT_TRUE(flashed());
}

// A port that does not exist is a note, and the drive is flashed all the
// same; a device that is no serial port, a file or a directory ends the run
// before anything is written.
TEST_F(WindowsTouch, OnlyASerialPortIsTouched) {
  test::Finished run = uf2kit({"-t", "COM199", "-d", "BOOT", "fw.bin"});
  EXPECT_EQ(run.status, 0u) << run.err;
  EXPECT_EQ(run.err,
            "Note: COM199 does not exist, so no board was touched; looking for one already in its "
            "bootloader\n");
  EXPECT_TRUE(flashed());

  struct Refusal {
    std::string port;
    std::string message;  // its beginning
  };
  const Refusal refusals[] = {
      {"NUL", "Cannot touch NUL: it takes no serial port settings ("},
      {"fw.bin", "Cannot touch fw.bin: it is a file, not a serial port\n"},
      {"BOOT", "Cannot touch BOOT: it is a directory, not a serial port\n"},
  };
  for (const Refusal& refusal : refusals) {
    fs::remove(dir_ / "BOOT" / "NEW.UF2");
    run = uf2kit({"-t", refusal.port, "-d", "BOOT", "-o", "out.uf2", "fw.bin"});
    EXPECT_EQ(run.status, 1u) << refusal.port;
    EXPECT_EQ(run.err.rfind(refusal.message, 0), 0u) << run.err;
    EXPECT_FALSE(fs::exists(dir_ / "BOOT" / "NEW.UF2")) << refusal.port;
    EXPECT_FALSE(fs::exists(dir_ / "out.uf2")) << refusal.port;
  }
  EXPECT_EQ(read_all(dir_ / "fw.bin"), image_);
}

}  // namespace
}  // namespace uf2kit
