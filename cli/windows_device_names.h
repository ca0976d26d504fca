// Names that Windows takes for a device instead of a file: CON, NUL, COM1
// and the others, which the file API opens in any directory and, on Windows
// 10 and before, with any extension ("firmware\com1.uf2" is the serial port
// COM1). Plain text handling, built and tested on every platform.
#pragma once

#include <string>
#include <string_view>

namespace uf2kit {

// How a path the user gave for a file reaches the Windows file API.
struct WindowsFileName {
  enum class Kind {
    as_given,      // no device name, a device named on purpose, or a \\?\ or \\.\ path
    literal_file,  // a device name with an extension: the file `directory` + `file`
    device_only,   // a device name alone ("COM1", "dir\aux", "nul "): no file can be meant
  };
  Kind kind = Kind::as_given;
  // The device name the last component holds, as spelled there ("com1");
  // empty for as_given.
  std::string device;
  // For literal_file: the path before the last component, as given (empty
  // for the current directory), and the last component as Windows names the
  // file, without the dots and spaces it drops from a name's end.
  std::string directory;
  std::string file;
};

// The DOS device names: CON, PRN, AUX, NUL, COM0 to COM9 and LPT0 to LPT9
// (also with the superscript digits 1, 2 and 3), CONIN$ and CONOUT$, in any
// letter case. The last component of a path is such a name when the part
// before its first dot or colon, spaces at its end removed, is one; what
// follows makes it literal_file when it is an extension, device_only when it
// is nothing, dots, spaces or a colon.
// A path that is exactly NUL or CON, in any letter case, stays as_given: the
// user names the device, as /dev/null on other systems. So does a path in
// the \\?\ form, a literal file already, or the \\.\ form, a device named on
// purpose.
WindowsFileName windows_file_name(std::string_view path);

#ifdef _WIN32
// The name the Windows file API gets for the user's `path`: as given, or the
// literal file's \\?\ form, its folder made a full path. A device name alone
// ends in FileError: `what` ("Cannot read", "Cannot write"), the path, and
// "COM1 is a device name on Windows, not a file name".
std::wstring file_api_name(const std::string& path, const std::string& what);
#endif

}  // namespace uf2kit
