// Windows: every name the user types opens exactly that file, and an output
// is written whole or not at all. The real uf2kit.exe runs in a fresh
// directory with its arguments in UTF-16, beside decoys: files under the
// names that the ANSI code page's best-fit mapping makes of the real ones,
// which a program reading its arguments in that code page would open.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/files.h"
#include "drives/native_path.h"
#include "tests/support/windows_process.h"
#include <uf2kit/bin_to_uf2.h>

namespace uf2kit {
namespace {

namespace fs = std::filesystem;

using test::read_all;
using test::write_all;

std::string utf8(const std::wstring& text) { return utf8_of_wide(text); }

// The UF2 file of `image` with the default settings.
std::string uf2_of(const std::string& image) {
  const Bytes uf2 = convert_to_uf2(
      ByteView(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()), Uf2Settings{});
  return {uf2.begin(), uf2.end()};
}

// What a program that takes its arguments in the ANSI code page gets for
// `name`: Windows' best-fit mapping, and back.
std::wstring best_fit(const std::wstring& name) {
  const int narrow_size =
      WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(narrow_size, '\0');
  WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, narrow.data(), narrow_size, nullptr, nullptr);
  const int wide_size = MultiByteToWideChar(CP_ACP, 0, narrow.c_str(), -1, nullptr, 0);
  std::wstring wide(wide_size, L'\0');
  MultiByteToWideChar(CP_ACP, 0, narrow.c_str(), -1, wide.data(), wide_size);
  wide.resize(wide_size > 0 ? wide_size - 1 : 0);
  return wide;
}

// A command-line argument quoted so that the C runtime splits it back as it was.
std::wstring quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return argument;
  std::wstring out = L"\"";
  for (auto it = argument.begin();; ++it) {
    std::size_t backslashes = 0;
    for (; it != argument.end() && *it == L'\\'; ++it) ++backslashes;
    if (it == argument.end()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out += *it;
  }
  return out + L"\"";
}

using test::Finished;

// Runs `program` in `cwd` with `arguments`; its standard output and error go
// to files in `captures`, outside the directory under test.
Finished run_program(const fs::path& program, const std::vector<std::wstring>& arguments,
                     const fs::path& cwd, const fs::path& captures) {
  std::wstring command_line = quoted(program.wstring());
  for (const std::wstring& argument : arguments) command_line += L" " + quoted(argument);
  const Finished finished =
      test::run_captured(command_line, cwd.c_str(), captures / "out.txt", captures / "err.txt");
  if (finished.start_error != 0)
    ADD_FAILURE() << "cannot start " << program << " (Windows error " << finished.start_error
                  << ")";
  return finished;
}

// A fresh directory to run in, and one beside it for captured output;
// both removed afterwards.
class WindowsNames : public ::testing::Test {
 protected:
  WindowsNames() {
    std::random_device entropy;
    root_ = fs::temp_directory_path() / ("uf2kit-names-" + std::to_string(entropy()));
    fs::create_directories(dir_ = root_ / "work");
    fs::create_directories(captures_ = root_ / "captures");
  }
  ~WindowsNames() override {
    // Read-only files cannot be removed on Windows.
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root_, ignored))
      SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    fs::remove_all(root_, ignored);
  }

  Finished uf2kit(const std::vector<std::wstring>& arguments, const fs::path& cwd = {}) const {
    return run_program(fs::absolute(UF2KIT_BINARY), arguments, cwd.empty() ? dir_ : cwd, captures_);
  }

  // Every file and directory under the working directory, relative to it.
  std::set<std::wstring> entries() const {
    std::set<std::wstring> names;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir_))
      names.insert(entry.path().lexically_relative(dir_).generic_wstring());
    return names;
  }

  fs::path root_;
  fs::path dir_;
  fs::path captures_;
};

// The other code pages' runs set the code page they expect, to show they
// ran under it.
TEST_F(WindowsNames, RunUnderTheCodePageAskedFor) {
  const char* expected = std::getenv("UF2KIT_EXPECTED_CODE_PAGE");
  if (expected == nullptr) GTEST_SKIP() << "no code page asked for";
  EXPECT_EQ(std::to_string(GetACP()), expected);
}

std::string converted_to(const std::wstring& output, std::size_t size = 512) {
  return "Converting to uf2, output size: " + std::to_string(size) +
         ", start address: 0x2000\nWrote " + std::to_string(size) + " bytes to " + utf8(output) +
         ".\n";
}

// Names in the ANSI code page and outside it, with what its best fit makes
// of them: in code page 1252, 'c' for U+010D, '/' for the fullwidth solidus,
// '?' for scripts it does not have (no decoy can hold a '?').
TEST_F(WindowsNames, ConversionsReadAndWriteExactlyTheNamedFiles) {
  struct NameCase {
    const wchar_t* input;
    const wchar_t* output;
  };
  const NameCase cases[] = {
      {L"fw-\u010d.bin", L"notes-\u010d.uf2"},         // U+010D c with caron
      {L"\u00dcbung.bin", L"\u00dcbung.uf2"},          // U+00DC in 1252, not 1251
      {L"Jos\u00e9 fw.bin", L"caf\u00e9 \u20ac.uf2"},  // spaces, U+00E9, the euro sign
      {L"\u56fa\u4ef6.bin", L"\u56fa\u4ef6.uf2"},      // Chinese
      {L"\u043f\u0440\u043e\u0448\u0438\u0432\u043a\u0430.bin", L"\u0436.uf2"},  // Cyrillic
      {L"\U0001F525.bin", L"\U0001F680.uf2"},  // outside the BMP: surrogate pairs
      {L"fw.bin", L"a\uff0fb.uf2"},            // fullwidth solidus
  };
  if (GetACP() == 1252) {
    // The decoys below are what the faults opened.
    ASSERT_EQ(best_fit(L"fw-\u010d.bin"), L"fw-c.bin");
    ASSERT_EQ(best_fit(L"a\uff0fb.uf2"), L"a/b.uf2");
  }
  for (const NameCase& name : cases) {
    SCOPED_TRACE(utf8(name.input) + " -> " + utf8(name.output));
    const fs::path here = dir_ / std::to_wstring(&name - cases);
    fs::create_directories(here);
    const std::string image = "the firmware called " + utf8(name.input);
    write_all(here / name.input, image);
    std::set<std::wstring> decoys;
    for (const std::wstring& real : {std::wstring(name.input), std::wstring(name.output)}) {
      const std::wstring decoy = best_fit(real);
      if (decoy == real || decoy.find(L'?') != std::wstring::npos) continue;
      fs::create_directories((here / decoy).parent_path());
      write_all(here / decoy, "decoy");
      decoys.insert(decoy);
    }

    const Finished finished = uf2kit({L"-c", name.input, L"-o", name.output}, here);
    EXPECT_EQ(finished.status, 0u) << finished.err;
    EXPECT_EQ(finished.out, converted_to(name.output));
    EXPECT_EQ(finished.err, "");
    EXPECT_EQ(read_all(here / name.output), uf2_of(image));
    for (const std::wstring& decoy : decoys)
      EXPECT_EQ(read_all(here / decoy), "decoy") << utf8(decoy);
  }
}

TEST_F(WindowsNames, OutputsGoIntoDirectoriesWithAnyName) {
  write_all(dir_ / "fw.bin", "firmware");
  fs::create_directories(dir_ / L"Jos\u00e9");
  fs::create_directories(dir_ / L"\u00dc\u56fa");
  const std::wstring absolute = dir_.wstring() + L"\\Jos\u00e9\\out.uf2";
  const std::pair<std::wstring, fs::path> outputs[] = {
      {absolute, absolute},
      {L"\u00dc\u56fa/\u0436.uf2", dir_ / L"\u00dc\u56fa" / L"\u0436.uf2"},
  };
  for (const auto& [output, written] : outputs) {
    const Finished finished = uf2kit({L"-c", L"fw.bin", L"-o", output});
    EXPECT_EQ(finished.status, 0u) << finished.err;
    EXPECT_EQ(finished.out, converted_to(output));
    EXPECT_EQ(read_all(written), uf2_of("firmware"));
  }
  EXPECT_EQ(entries(), (std::set<std::wstring>{L"fw.bin", L"Jos\u00e9", L"Jos\u00e9/out.uf2",
                                               L"\u00dc\u56fa", L"\u00dc\u56fa/\u0436.uf2"}));
}

// A drive named with any characters, and a \\?\ path, in which only '\'
// separates names: the drive's files are joined with the separator the
// path already uses, and a separator typed at its end is dropped.
TEST_F(WindowsNames, DrivesAreFoundAndFlashedUnderTheirExactNames) {
  write_all(dir_ / "fw.bin", "firmware");
  const std::wstring board = L"Board\u20ac\u56fa";
  const fs::path disk = fs::absolute(dir_ / L"\u0414\u0438\u0441\u043a");
  const std::wstring verbatim = L"\\\\?\\" + disk.wstring();
  struct DriveCase {
    std::wstring drive;
    fs::path directory;
    std::wstring printed;  // the drive, as every line names it
    std::wstring new_uf2;  // as printed
  };
  std::vector<DriveCase> cases = {
      {board, dir_ / board, board, board + L"/NEW.UF2"},
      {board + L"/", dir_ / board, board, board + L"/NEW.UF2"},
      // No separator left in it to follow: the file gets '/', as for "E:".
      {board + L"\\", dir_ / board, board, board + L"/NEW.UF2"},
      {verbatim + L"\\", disk, verbatim, verbatim + L"\\NEW.UF2"},
      {verbatim, disk, verbatim, verbatim + L"\\NEW.UF2"},
  };
  // On a drive letter too (.ci/windows.sh maps one), in a directory of this
  // test's own: the drive's root belongs to the drive tests.
  const char* letter = std::getenv("UF2KIT_TEST_DRIVE");
  fs::path on_letter;
  if (letter != nullptr && *letter != '\0') {
    on_letter = wide_of_utf8(letter) + L"\\" + root_.filename().wstring();
    const std::wstring drive = L"\\\\?\\" + on_letter.wstring();
    cases.push_back({drive + L"\\", on_letter, drive, drive + L"\\NEW.UF2"});
  }
  for (const DriveCase& drive : cases) {
    SCOPED_TRACE(utf8(drive.drive));
    fs::create_directories(drive.directory);
    write_all(drive.directory / "INFO_UF2.TXT", "UF2 Bootloader\r\nBoard-ID: \u00c9-1\r\n");
    fs::remove(drive.directory / "NEW.UF2");
    const Finished finished = uf2kit({L"fw.bin", L"-d", drive.drive});
    EXPECT_EQ(finished.status, 0u) << finished.err;
    EXPECT_EQ(finished.out,
              "Converting to uf2, output size: 512, start address: 0x2000\nFlashing " +
                  utf8(drive.printed) + " (\u00c9-1)\nWrote 512 bytes to " + utf8(drive.new_uf2) +
                  ".\n");
    EXPECT_EQ(read_all(drive.directory / "NEW.UF2"), uf2_of("firmware"));
  }
  if (!on_letter.empty()) fs::remove_all(on_letter);
  const Finished finished = uf2kit({L"fw.bin", L"-d", board + L"\u00e9"});
  EXPECT_EQ(finished.status, 1u);
  EXPECT_EQ(finished.err, "Not a bootloader drive: " + utf8(board) + "\u00e9 does not exist\n");
}

TEST_F(WindowsNames, DeviceNamesAreWrittenInPlace) {
  write_all(dir_ / "fw.bin", "firmware");
  for (const wchar_t* device : {L"NUL", L"nul", L"\\\\.\\NUL"}) {
    const Finished finished = uf2kit({L"-c", L"fw.bin", L"-o", device});
    EXPECT_EQ(finished.status, 0u) << finished.err;
    EXPECT_EQ(finished.out, converted_to(device));
    EXPECT_EQ(entries(), std::set<std::wstring>{L"fw.bin"});
  }
}

// A name that Windows 10 takes for a device even with an extension or in a
// folder (com1.uf2 is the port COM1) is written as the literal file of that
// name, and a device name alone is refused: nothing reaches a device. The
// same holds for an input. .ci/windows.sh puts a pseudo-terminal behind COM1
// whose log shows whatever reaches the port.
TEST_F(WindowsNames, ADeviceNameIsNeverAnOutputOrAnInputByAccident) {
  write_all(dir_ / "fw.bin", "firmware");
  fs::create_directories(dir_ / "firmware");
  const std::wstring here = L"\\\\?\\" + fs::absolute(dir_).wstring() + L"\\";
  struct Literal {
    std::wstring output;
    std::wstring file;  // the file made, in the working directory
  };
  const Literal literals[] = {
      {L"COM1.uf2", L"COM1.uf2"},
      {L"firmware\\COM1.uf2", L"firmware\\COM1.uf2"},
      {L"firmware/aux.hex", L"firmware\\aux.hex"},
      {L"com1.txt.uf2", L"com1.txt.uf2"},
      {L"COM1 .uf2", L"COM1 .uf2"},
      {L"nul.uf2. ", L"nul.uf2"},
      {L"lpt1.bin", L"lpt1.bin"},
      {L"COM\u00b9.uf2", L"COM\u00b9.uf2"},
      {L"CONOUT$.uf2", L"CONOUT$.uf2"},
      {fs::absolute(dir_ / "firmware").wstring() + L"\\Com1.uf2", L"firmware\\Com1.uf2"},
  };
  for (const Literal& literal : literals) {
    const Finished finished = uf2kit({L"-c", L"fw.bin", L"-o", literal.output});
    EXPECT_EQ(finished.status, 0u) << finished.err;
    EXPECT_EQ(finished.out, converted_to(literal.output));
    EXPECT_EQ(read_all(here + literal.file), uf2_of("firmware")) << utf8(literal.file);
    // Read back as an input, it is that file again: one block's 256 bytes.
    const Finished read = uf2kit({L"-c", literal.output, L"-o", L"back.bin"});
    EXPECT_EQ(read.status, 0u) << read.err;
    EXPECT_EQ(read_all(dir_ / "back.bin"), "firmware" + std::string(248, '\0'))
        << utf8(literal.file);
    EXPECT_TRUE(DeleteFileW((here + literal.file).c_str())) << utf8(literal.file);
  }

  const std::pair<std::wstring, std::string> alone[] = {
      {L"COM1", "COM1"}, {L"firmware\\COM1", "COM1"}, {L"com1:", "com1"}, {L"nul ", "nul"},
      {L"AUX", "AUX"},   {L"LPT1.", "LPT1"},
  };
  for (const auto& [name, device] : alone) {
    const std::string message =
        " " + utf8(name) + ": " + device + " is a device name on Windows, not a file name\n";
    Finished finished = uf2kit({L"-c", L"fw.bin", L"-o", name});
    EXPECT_EQ(finished.status, 1u) << utf8(name);
    EXPECT_EQ(finished.out, "Converting to uf2, output size: 512, start address: 0x2000\n");
    EXPECT_EQ(finished.err, "Cannot write" + message);
    finished = uf2kit({L"-c", name, L"-o", L"out.uf2"});
    EXPECT_EQ(finished.status, 1u) << utf8(name);
    EXPECT_EQ(finished.err, "Cannot read" + message);
  }
  EXPECT_EQ(entries(), (std::set<std::wstring>{L"back.bin", L"firmware", L"fw.bin"}));

  const char* log = std::getenv("UF2KIT_TEST_DEVICE_PORT_LOG");
  if (log == nullptr) GTEST_SKIP() << "no port behind COM1 to show that nothing reached it";
  EXPECT_TRUE(fs::exists(log)) << log;
  EXPECT_EQ(read_all(log), "") << "bytes reached COM1";
}

// An existing file that may be written, in a folder that takes no new file
// (.ci/windows.sh makes one immutable), is written in place: no temporary
// file can be made beside it.
TEST_F(WindowsNames, AWritableFileInALockedFolderIsWrittenInPlace) {
  const char* locked = std::getenv("UF2KIT_TEST_LOCKED_FOLDER");
  if (locked == nullptr) GTEST_SKIP() << "UF2KIT_TEST_LOCKED_FOLDER names no locked folder";
  write_all(dir_ / "fw.bin", "firmware");
  const fs::path existing = fs::path(locked) / "existing.uf2";
  const Finished finished = uf2kit({L"-c", L"fw.bin", L"-o", existing.wstring()});
  EXPECT_EQ(finished.status, 0u) << finished.err;
  EXPECT_EQ(finished.out, converted_to(existing.wstring()));
  EXPECT_EQ(read_all(existing), uf2_of("firmware"));
  // A new file there is refused.
  const Finished refused =
      uf2kit({L"-c", L"fw.bin", L"-o", (fs::path(locked) / "new.uf2").wstring()});
  EXPECT_EQ(refused.status, 1u);
  EXPECT_EQ(refused.err, "Cannot write " + utf8((fs::path(locked) / "new.uf2").wstring()) +
                             ": Permission denied\n");
  std::set<std::wstring> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(locked))
    names.insert(entry.path().filename().wstring());
  EXPECT_EQ(names, std::set<std::wstring>{L"existing.uf2"});
}

// Removes a file and then a directory, each by its exact name, however the
// scope ends.
struct RemovedAtScopeEnd {
  std::wstring file;
  std::wstring directory;  // none when empty
  ~RemovedAtScopeEnd() {
    DeleteFileW(file.c_str());
    if (!directory.empty()) RemoveDirectoryW(directory.c_str());
  }
};

// A \\?\ name is that file, exactly: a trailing dot or space, on the file or
// on a directory on the way, is kept, where any other name loses it. Beside
// each stands the decoy that the name without them would open.
TEST_F(WindowsNames, AVerbatimNameEndingInADotOrSpaceIsThatFile) {
  write_all(dir_ / "fw.bin", "firmware");
  const std::wstring verbatim_dir = L"\\\\?\\" + fs::absolute(dir_).wstring() + L"\\";
  struct VerbatimCase {
    std::wstring name;   // below the working directory
    std::wstring decoy;  // what the name is without the trailing dots and spaces
    bool existed;
  };
  const VerbatimCase cases[] = {
      {L"app.uf2.", L"app.uf2", true},        {L"app.uf2 ", L"app.uf2", true},
      {L"new.uf2..", L"new.uf2", false},      {L"dir.\\x.uf2", L"dir\\x.uf2", false},
      {L"dir .\\y.uf2", L"dir\\y.uf2", true},
  };
  for (const VerbatimCase& name : cases) {
    SCOPED_TRACE(utf8(name.name));
    const fs::path exact = verbatim_dir + name.name;
    const fs::path decoy = dir_ / name.decoy;
    // Made and removed through the Windows calls: a \\?\ path is nothing the
    // standard library's path handling knows, and the fixture's removal of
    // the directory would take the decoys in their place, or never finish.
    const std::size_t cut = name.name.find(L'\\');
    const std::wstring exact_dir =
        cut == std::wstring::npos ? std::wstring() : verbatim_dir + name.name.substr(0, cut);
    if (!exact_dir.empty()) CreateDirectoryW(exact_dir.c_str(), nullptr);
    const RemovedAtScopeEnd removed{exact.wstring(), exact_dir};
    fs::create_directories(decoy.parent_path());
    write_all(decoy, "precious");
    if (name.existed) write_all(exact, "dotted");
    ASSERT_EQ(read_all(decoy), "precious") << "wine cannot tell the names apart";
    ASSERT_EQ(read_all(exact), name.existed ? "dotted" : "");

    const Finished finished = uf2kit({L"-c", L"fw.bin", L"-o", exact.wstring()});
    EXPECT_EQ(finished.status, 0u) << finished.err;
    EXPECT_EQ(finished.out, converted_to(exact.wstring()));
    EXPECT_EQ(read_all(exact), uf2_of("firmware"));
    EXPECT_EQ(read_all(decoy), "precious");
    for (const std::wstring& entry : entries())
      EXPECT_FALSE(entry.ends_with(L".tmp")) << "a temporary file left: " << utf8(entry);
  }
}

TEST_F(WindowsNames, AReadOnlyOrBusyTargetIsRefusedAndLeftAsItWas) {
  write_all(dir_ / "fw.bin", "firmware");
  const std::wstring target = L"\u00dcbung.uf2";
  write_all(dir_ / target, "old");
  ASSERT_TRUE(SetFileAttributesW((dir_ / target).c_str(), FILE_ATTRIBUTE_READONLY));
  Finished finished = uf2kit({L"-c", L"fw.bin", L"-o", target});
  EXPECT_EQ(finished.status, 1u);
  EXPECT_EQ(finished.err,
            "Cannot write " + utf8(target) + ": Permission denied (the file is read-only)\n");
  EXPECT_EQ(read_all(dir_ / target), "old");
  EXPECT_EQ(entries(), (std::set<std::wstring>{L"fw.bin", target}));

  // Held open by another program, whatever it lets others do: a rename
  // cannot replace a file that is open, even one whose holder lets others
  // delete it. It is found out before anything is written.
  ASSERT_TRUE(SetFileAttributesW((dir_ / target).c_str(), FILE_ATTRIBUTE_NORMAL));
  const std::pair<DWORD, DWORD> holders[] = {
      {GENERIC_READ, FILE_SHARE_READ},
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE},
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
      {DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
  };
  for (const auto& [access, sharing] : holders) {
    SCOPED_TRACE("access " + std::to_string(access) + ", sharing " + std::to_string(sharing));
    const HANDLE held =
        CreateFileW((dir_ / target).c_str(), access, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    finished = uf2kit({L"-c", L"fw.bin", L"-o", target});
    bool produced = false;
    try {
      replace_file(path_text(dir_ / target), [&produced](const ByteSink&) { produced = true; });
      ADD_FAILURE() << "replaced a file held open";
    } catch (const FileError& error) {
      EXPECT_EQ(std::string(error.what()), "Cannot write " + path_text(dir_ / target) +
                                               ": The file is in use by another program");
    }
    CloseHandle(held);
    EXPECT_FALSE(produced) << "the output was made before the refusal";
    EXPECT_EQ(finished.status, 1u);
    EXPECT_EQ(finished.err,
              "Cannot write " + utf8(target) + ": The file is in use by another program\n");
    EXPECT_EQ(read_all(dir_ / target), "old");
    EXPECT_EQ(entries(), (std::set<std::wstring>{L"fw.bin", target}));
  }
}

// A replaced file keeps being hidden, or a system file, as a file replaced
// on other systems keeps its permissions; a plain file stays plain.
TEST_F(WindowsNames, AReplacedFileKeepsItsHiddenAndSystemAttributes) {
  write_all(dir_ / "fw.bin", "firmware");
  constexpr DWORD KEPT = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  const fs::path target = dir_ / L"\u00dcbung.uf2";
  write_all(target, "old");
  ASSERT_TRUE(SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_HIDDEN));
  if (!(GetFileAttributesW(target.c_str()) & FILE_ATTRIBUTE_HIDDEN))
    GTEST_SKIP() << "this file system keeps no hidden attribute";
  for (const DWORD attributes :
       {DWORD{FILE_ATTRIBUTE_HIDDEN}, DWORD{FILE_ATTRIBUTE_SYSTEM}, KEPT, DWORD{0}}) {
    SCOPED_TRACE("attributes " + std::to_string(attributes));
    ASSERT_TRUE(
        SetFileAttributesW(target.c_str(), attributes ? attributes : FILE_ATTRIBUTE_NORMAL));
    ASSERT_EQ(GetFileAttributesW(target.c_str()) & KEPT, attributes);
    const Finished finished = uf2kit({L"-c", L"fw.bin", L"-o", target.filename().wstring()});
    EXPECT_EQ(finished.status, 0u) << finished.err;
    EXPECT_EQ(read_all(target), uf2_of("firmware"));
    EXPECT_EQ(GetFileAttributesW(target.c_str()) & KEPT, attributes);
    write_all(target, "old");
  }
}

// The writing function itself, stopped partway. Ctrl-C reaches a process
// under wine only late, so the interruption is made by hand: the system's
// default Ctrl-C handler ends the process from a thread of its own while
// the writing thread holds the file open, and a kill ends it at once.
TEST_F(WindowsNames, AnOutputStoppedPartwayLeavesNothingBehind) {
  const fs::path target = dir_ / L"\u56fa\u4ef6.uf2";
  const auto one_piece_then = [](const auto& stop) {
    return [stop](const ByteSink& sink) {
      sink(Bytes(1 << 20, 0xA5));
      stop();
    };
  };
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "replacing a file" : "a new file");
    if (existed) write_all(target, "old");
    const std::set<std::wstring> before = entries();

    EXPECT_THROW(
        replace_file(path_text(target), one_piece_then([] { throw std::runtime_error("stop"); })),
        std::runtime_error);
    EXPECT_EQ(entries(), before);

    // Another program opens the target while it is written, and keeps the
    // rename from replacing it: the cause is named.
    HANDLE held = INVALID_HANDLE_VALUE;
    try {
      replace_file(path_text(target), one_piece_then([&held, &target] {
                     held = CreateFileW(target.c_str(), GENERIC_READ | GENERIC_WRITE,
                                        FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
                   }));
      ADD_FAILURE() << "replaced a file held open";
    } catch (const FileError& error) {
      EXPECT_EQ(std::string(error.what()),
                "Cannot write " + path_text(target) + ": The file is in use by another program");
    }
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    CloseHandle(held);
    if (!existed) fs::remove(target);  // made by the other program
    EXPECT_EQ(entries(), before);

    for (const wchar_t* how : {L"ctrl-c", L"killed"}) {
      const Finished finished = run_program(fs::absolute(UF2KIT_INTERRUPTED_WRITE),
                                            {target.wstring(), how}, dir_, captures_);
      EXPECT_EQ(finished.status, 40u) << "41: no temporary file while writing" << finished.err;
      EXPECT_EQ(entries(), before) << utf8(how);
    }
    if (existed) {
      EXPECT_EQ(read_all(target), "old");
    }
  }
}

// The conversion behind every name: exact both ways, also for the unpaired
// surrogates that Windows names may hold (wine cannot make such a file, so
// they are shown here and not end to end).
TEST(WindowsNameText, Utf16AndUtf8ConvertExactlyBothWays) {
  const std::u16string names[] = {u"plain",
                                  u"\u00dcbung \u20ac",
                                  u"\u56fa\u4ef6",
                                  u"\U0001F525",
                                  std::u16string{u'a', 0xD800, u'b'},
                                  std::u16string{0xDC00},
                                  std::u16string{0xDBFF, 0xDBFF, 0xDFFF}};
  for (const std::u16string& name : names) EXPECT_EQ(utf16_of_utf8(utf8_of_utf16(name)), name);
  EXPECT_EQ(utf8_of_utf16(u"\u00e9\U0001F525"), "\xc3\xa9\xf0\x9f\x94\xa5");
  EXPECT_EQ(utf8_of_utf16(std::u16string{0xD800}), "\xed\xa0\x80");
  // Bytes that are not UTF-8 become U+FFFD one by one.
  EXPECT_EQ(utf16_of_utf8("a\xff\xc3"), u"a\uFFFD\uFFFD");
  EXPECT_EQ(utf16_of_utf8("\xc0\xaf"), u"\uFFFD\uFFFD");  // an overlong '/'
}

TEST(WindowsNameText, DriveFilesUseTheSeparatorOfTheDrivePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"E:", "E:/NEW.UF2"},
      {"\\\\?\\E:\\", "\\\\?\\E:\\NEW.UF2"},
      {"\\\\?\\E:", "\\\\?\\E:\\NEW.UF2"},
      {"D:\\boards\\one", "D:\\boards\\one\\NEW.UF2"},
      {"D:/boards/one", "D:/boards/one/NEW.UF2"},
      {"D:\\boards/one", "D:\\boards/one/NEW.UF2"},
      {"\\\\server\\share\\", "\\\\server\\share\\NEW.UF2"},
      // A path that ends in a separator gets no second one.
      {"E:/", "E:/NEW.UF2"},
      {"E:\\", "E:\\NEW.UF2"},
      {"D:\\boards/one/", "D:\\boards/one/NEW.UF2"},
      {"D:/boards\\one\\", "D:/boards\\one\\NEW.UF2"},
      // Inside a \\?\ path '/' is part of a name.
      {"\\\\?\\E:\\odd/", "\\\\?\\E:\\odd/\\NEW.UF2"},
  };
  for (const auto& [drive, file] : cases) EXPECT_EQ(drive_file(drive, "NEW.UF2"), file) << drive;
}

}  // namespace
}  // namespace uf2kit
