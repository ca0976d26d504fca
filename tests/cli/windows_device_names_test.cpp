// Which names Windows takes for a device, and how each reaches the file API,
// on every platform.
#include "cli/windows_device_names.h"

#include <gtest/gtest.h>

namespace uf2kit {
namespace {

using Kind = WindowsFileName::Kind;

TEST(WindowsDeviceNames, ADeviceNameWithAnExtensionIsThatLiteralFile) {
  struct Case {
    std::string path;
    std::string device;
    std::string directory;
    std::string file;
  };
  const Case cases[] = {
      {"COM1.uf2", "COM1", "", "COM1.uf2"},
      {"com1.txt.uf2", "com1", "", "com1.txt.uf2"},
      {"firmware\\COM1.uf2", "COM1", "firmware\\", "COM1.uf2"},
      {"firmware/aux.hex", "aux", "firmware/", "aux.hex"},
      {"Z:\\work\\Nul.bin", "Nul", "Z:\\work\\", "Nul.bin"},
      {"C:prn.uf2", "prn", "C:", "prn.uf2"},
      {"\\\\server\\share\\LPT9.bin", "LPT9", "\\\\server\\share\\", "LPT9.bin"},
      // The dots and spaces Windows drops from a name's end; spaces before
      // the extension.
      {"aux.uf2.", "aux", "", "aux.uf2"},
      {"aux.uf2 . ", "aux", "", "aux.uf2"},
      {"COM1 .uf2", "COM1", "", "COM1 .uf2"},
      // COM0 and LPT0, the superscript digits, the console's own names.
      {"com0.bin", "com0", "", "com0.bin"},
      {"LPT0.bin", "LPT0", "", "LPT0.bin"},
      {"COM\u00b9.uf2", "COM\u00b9", "", "COM\u00b9.uf2"},
      {"lpt\u00b3.uf2", "lpt\u00b3", "", "lpt\u00b3.uf2"},
      {"CONIN$.x", "CONIN$", "", "CONIN$.x"},
      {"conout$.uf2", "conout$", "", "conout$.uf2"},
      {"con.uf2", "con", "", "con.uf2"},
  };
  for (const Case& c : cases) {
    const WindowsFileName name = windows_file_name(c.path);
    EXPECT_EQ(name.kind, Kind::literal_file) << c.path;
    EXPECT_EQ(name.device, c.device) << c.path;
    EXPECT_EQ(name.directory, c.directory) << c.path;
    EXPECT_EQ(name.file, c.file) << c.path;
  }
}

TEST(WindowsDeviceNames, ADeviceNameAloneIsNoFile) {
  const std::pair<std::string, std::string> cases[] = {
      {"COM1", "COM1"},        {"firmware\\COM1", "COM1"},
      {"dir/aux", "aux"},      {"nul ", "nul"},
      {"NUL.", "NUL"},         {"COM1:", "COM1"},
      {"com1 :", "com1"},      {"PRN", "PRN"},
      {"LPT1", "LPT1"},        {"C:\\con", "con"},
      {"D:Aux", "Aux"},        {"COM\u00b2", "COM\u00b2"},
      {"con .. ", "con"},      {"x\\NUL", "NUL"},
      {"COM9:stream", "COM9"},
  };
  for (const auto& [path, device] : cases) {
    const WindowsFileName name = windows_file_name(path);
    EXPECT_EQ(name.kind, Kind::device_only) << path;
    EXPECT_EQ(name.device, device) << path;
  }
}

// Other names, a device named on purpose (NUL and CON typed as such, a
// \\.\ device path), and the \\?\ form, which is a literal file already.
TEST(WindowsDeviceNames, OtherNamesAreUsedAsGiven) {
  for (const char* path : {"fw.uf2",
                           "COM10.uf2",
                           "COM1x.uf2",
                           "xCOM1.uf2",
                           "COMA.bin",
                           "LPT.bin",
                           "console.uf2",
                           " COM1.uf2",
                           "com1\\fw.uf2",
                           "aux\\x",
                           "COM\u2074.uf2",
                           "COM\u00b9\u00b9",
                           "NUL",
                           "nul",
                           "Con",
                           "\\\\.\\NUL",
                           "\\\\.\\COM1",
                           "//./COM1",
                           "\\\\?\\C:\\dir\\COM1.uf2",
                           "\\\\?\\C:\\dir\\nul",
                           "\\??\\C:\\com1.bin",
                           "",
                           ".",
                           "..",
                           "C:",
                           "dir\\",
                           "COM1.uf2\\"})
    EXPECT_EQ(windows_file_name(path).kind, Kind::as_given) << path;
}

}  // namespace
}  // namespace uf2kit
