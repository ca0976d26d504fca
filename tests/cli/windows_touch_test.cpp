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
// same.
TEST_F(WindowsTouch, APortThatDoesNotExistIsANote) {
  const test::Finished run = uf2kit({"-t", "COM199", "-d", "BOOT", "fw.bin"});
  EXPECT_EQ(run.status, 0u) << run.err;
  EXPECT_EQ(run.err,
            "Note: COM199 does not exist, so no board was touched; looking for one already in its "
            "bootloader\n");
  EXPECT_TRUE(flashed());
}

// The colon that Device Manager shows after a port's name is no part of it.
TEST_F(WindowsTouch, APortNameMayEndInAColon) {
  const char* port = std::getenv("UF2KIT_TEST_COM_PORT");
  if (port == nullptr) GTEST_SKIP() << "UF2KIT_TEST_COM_PORT names no COM port to touch";
  for (const std::string& name : {std::string(port) + ":", "\\\\.\\" + std::string(port) + ":"}) {
    ASSERT_TRUE(port_settings(port, CBR_115200).has_value());
    fs::remove(dir_ / "BOOT" / "NEW.UF2");
    const test::Finished run = uf2kit({"-t", name, "-d", "BOOT", "fw.bin"});
    EXPECT_EQ(run.status, 0u) << run.err;
    EXPECT_EQ(run.err, "Touched " + name + " at 1200 baud; waiting for the bootloader drive...\n");
    EXPECT_EQ(port_settings(port)->BaudRate, 1200u) << name;
    EXPECT_TRUE(flashed()) << name;
  }
}

// Anything but a serial port is refused after a look that asks for no
// access, before anything is written: a file, a directory, a device that is
// no serial port, the console, a disk; a pipe is refused by its name, and
// its server never sees a client.
TEST_F(WindowsTouch, OnlyASerialPortIsOpened) {
  const std::string pipe = "\\\\.\\pipe\\uf2kit-touch-" + std::to_string(GetCurrentProcessId());
  const HANDLE server = CreateNamedPipeW(wide(pipe).c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  struct Refusal {
    std::string port;
    std::string message;  // its beginning
  };
  const Refusal refusals[] = {
      {"fw.bin", "Cannot touch fw.bin: it is a file, not a serial port\n"},
      {".\\fw.bin", "Cannot touch .\\fw.bin: it is a file, not a serial port\n"},
      {"BOOT", "Cannot touch BOOT: it is a directory, not a serial port\n"},
      {"NUL", "Cannot touch NUL: it is a device of another kind, not a serial port\n"},
      {"\\\\.\\NUL",
       "Cannot touch \\\\.\\NUL: it is a device of another kind, not a serial port\n"},
      {"CON", "Cannot touch CON: it is the console, not a serial port\n"},
      {pipe, "Cannot touch " + pipe + ": it is a pipe, not a serial port\n"},
      {"//./pipe/uf2kit-none",
       "Cannot touch //./pipe/uf2kit-none: it is a pipe, not a serial port\n"},
      // wine shows a disk as a device of no known type, Windows as a disk.
      {"\\\\.\\C:", "Cannot touch \\\\.\\C:: it is a "},
  };
  for (const Refusal& refusal : refusals) {
    fs::remove(dir_ / "BOOT" / "NEW.UF2");
    const test::Finished run =
        uf2kit({"-t", refusal.port, "-d", "BOOT", "-o", "out.uf2", "fw.bin"});
    EXPECT_EQ(run.status, 1u) << refusal.port;
    EXPECT_EQ(run.err.rfind(refusal.message, 0), 0u) << run.err;
    EXPECT_TRUE(run.err.ends_with(", not a serial port\n")) << run.err;
    EXPECT_FALSE(fs::exists(dir_ / "BOOT" / "NEW.UF2")) << refusal.port;
    EXPECT_FALSE(fs::exists(dir_ / "out.uf2")) << refusal.port;
  }
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_LISTENING)) << "a client connected";
  CloseHandle(server);
  EXPECT_EQ(read_all(dir_ / "fw.bin"), image_);
}

// The output is checked before the board is touched: an output that cannot
// be written leaves the port as it was (at 115200 baud), and nothing is
// written anywhere.
TEST_F(WindowsTouch, AnOutputThatCannotBeWrittenIsFoundBeforeTheTouch) {
  const char* port = std::getenv("UF2KIT_TEST_COM_PORT");
  if (port == nullptr) GTEST_SKIP() << "UF2KIT_TEST_COM_PORT names no COM port to touch";
  write_all(dir_ / "ro.uf2", "read-only");
  SetFileAttributesW((dir_ / "ro.uf2").c_str(), FILE_ATTRIBUTE_READONLY);
  write_all(dir_ / "busy.uf2", "busy");
  const HANDLE holder = CreateFileW((dir_ / "busy.uf2").c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  fs::create_directories(dir_ / "folder");
  const std::pair<std::string, std::string> cases[] = {
      {"ro.uf2", "Cannot write ro.uf2: Permission denied (the file is read-only)\n"},
      {"folder", "Cannot write folder: Is a directory\n"},
      {"missing\\out.uf2", "Cannot write missing\\out.uf2: No such file or directory\n"},
      {"fw.bin\\out.uf2", "Cannot write fw.bin\\out.uf2: No such file or directory\n"},
      {"busy.uf2", "Cannot write busy.uf2: The file is in use by another program\n"},
      {"COM1", "Cannot write COM1: COM1 is a device name on Windows, not a file name\n"},
  };
  for (const auto& [output, message] : cases) {
    ASSERT_TRUE(port_settings(port, CBR_115200).has_value());
    const test::Finished run = uf2kit({"-t", port, "-d", "BOOT", "-o", output, "fw.bin"});
    EXPECT_EQ(run.status, 1u) << output;
    EXPECT_EQ(run.err, message);
    EXPECT_EQ(port_settings(port)->BaudRate, static_cast<DWORD>(CBR_115200)) << output;
    EXPECT_FALSE(fs::exists(dir_ / "BOOT" / "NEW.UF2")) << output;
  }
  CloseHandle(holder);
  SetFileAttributesW((dir_ / "ro.uf2").c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(read_all(dir_ / "ro.uf2"), "read-only");
  EXPECT_EQ(read_all(dir_ / "busy.uf2"), "busy");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  // An output that can be written is, after the touch.
  const test::Finished run = uf2kit({"-t", port, "-d", "BOOT", "-o", "out.uf2", "fw.bin"});
  EXPECT_EQ(run.status, 0u) << run.err;
  EXPECT_EQ(port_settings(port)->BaudRate, 1200u);
  EXPECT_EQ(read_all(dir_ / "out.uf2"), uf2_);
  EXPECT_TRUE(flashed());
}

}  // namespace
}  // namespace uf2kit
