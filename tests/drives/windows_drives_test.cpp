// Windows: discovery through the real child process, fed by a stand-in wmic
// next to this test program that replays recorded outputs, and the flashing
// flow on top of it with directories standing in for the drives.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <thread>

#include "cli/failure.h"
#include "cli/flow.h"
#include "drives/drives.h"
#include "tests/support/windows_process.h"
#include <uf2kit/bin_to_uf2.h>

namespace uf2kit {
namespace {

namespace fs = std::filesystem;

using test::read_all;
using test::write_all;

// Replaces every device ID "X:" (or "x:") by "dX", a directory name relative
// to the current directory (the same for "dx": Windows' names ignore letter
// case), in 8-bit or UTF-16LE text alike.
std::string with_stand_in_drives(std::string recording) {
  const bool utf16 = recording.find('\0') != std::string::npos;
  const std::size_t step = utf16 ? 2 : 1;
  for (std::size_t i = 0; i + 2 * step <= recording.size(); i += step) {
    const char c = recording[i];
    if (recording[i + step] == ':' && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) {
      recording[i + step] = recording[i];
      recording[i] = 'd';
    }
  }
  return recording;
}

// The directory of this test program, which holds the stand-in wmic.
fs::path own_directory() {
  wchar_t own[MAX_PATH];
  GetModuleFileNameW(nullptr, own, MAX_PATH);
  return fs::path(own).parent_path();
}

std::wstring search_path() {
  wchar_t path[32767];
  const DWORD length = GetEnvironmentVariableW(L"PATH", path, 32767);
  return std::wstring(path, length);
}

// The search path without this program's directory, where the stand-in
// wmic is: the one wine's own wmic is found on.
std::wstring system_search_path() {
  const std::wstring own = own_directory().wstring();
  std::wstring path = search_path();
  for (std::size_t at; (at = path.find(own + L";")) != std::wstring::npos;)
    path.erase(at, own.size() + 1);
  return path;
}

// The drive type and file system that Windows reports for a drive such as
// "U:", or nothing for a drive that cannot be asked.
std::optional<std::pair<UINT, std::wstring>> volume_of(const std::string& drive) {
  const std::wstring root = std::wstring(drive.begin(), drive.end()) + L"\\";
  wchar_t file_system[MAX_PATH + 1];
  if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, nullptr, file_system,
                             MAX_PATH + 1))
    return std::nullopt;
  return std::pair(GetDriveTypeW(root.c_str()), std::wstring(file_system));
}

// Works in a fresh current directory, with the stand-in wmic told what to
// replay; restores both afterwards.
class WindowsDrives : public ::testing::Test {
 protected:
  WindowsDrives() {
    std::random_device entropy;
    dir_ = fs::temp_directory_path() / ("uf2kit-windows-" + std::to_string(entropy()));
    fs::create_directories(dir_);
    previous_ = fs::current_path();
    // Made absolute while the current directory is still on the drive the
    // sources are on.
    recordings_ = fs::absolute(UF2KIT_WMIC_RECORDINGS);
    fs::current_path(dir_);
  }
  ~WindowsDrives() override {
    for (const wchar_t* name : {L"UF2KIT_FAKE_WMIC_OUTPUT", L"UF2KIT_FAKE_WMIC_ARGUMENTS",
                                L"UF2KIT_FAKE_WMIC_STATUS", L"UF2KIT_FAKE_WMIC_SLEEP"})
      SetEnvironmentVariableW(name, nullptr);
    fs::current_path(previous_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void replay(const std::string& bytes) {
    write_all(dir_ / "wmic-output.txt", bytes);
    SetEnvironmentVariableW(L"UF2KIT_FAKE_WMIC_OUTPUT",
                            (dir_ / "wmic-output.txt").wstring().c_str());
  }

  // A directory standing in for a drive, holding an information file.
  void stand_in(const std::string& name, const std::string& info) {
    fs::create_directories(dir_ / name);
    write_all(dir_ / name / "INFO_UF2.TXT", info);
  }

  // Every disk of the recordings gets a stand-in with an information file,
  // so only the parsing decides which are found.
  void stand_ins_for_all_disks() {
    for (const char* name : {"dC", "dD", "dG", "dH", "dI"}) stand_in(name, "Board-ID: WRONG\r\n");
    stand_in("dE", "UF2 Bootloader v3.0\r\nBoard-ID: SAMD21G18A-Zero\r\n");
    stand_in("dF", "Board-ID: NO-LABEL\r\n");
  }

  std::string recording(const char* name) const { return read_all(recordings_ / name); }

  fs::path dir_;
  fs::path previous_;
  fs::path recordings_;
};

TEST_F(WindowsDrives, WmicGetsExactlyItsArguments) {
  replay("");
  SetEnvironmentVariableW(L"UF2KIT_FAKE_WMIC_ARGUMENTS",
                          (dir_ / "arguments.txt").wstring().c_str());
  EXPECT_EQ(get_drives(), std::vector<std::string>{});
  EXPECT_EQ(read_all(dir_ / "arguments.txt"),
            "wmic\nPATH\nWin32_LogicalDisk\nget\nDeviceID,\nVolumeName,\nFileSystem,\nDriveType\n");
}

// Listed by the program's own flow, each drive once: a volume name "FAT"
// beside an empty FileSystem column is no FAT disk, and a drive reported
// twice, in any letter case, is one drive.
TEST_F(WindowsDrives, RecordedOutputsGiveTheRemovableFatDisksEachOnce) {
  stand_ins_for_all_disks();
  for (const char* name :
       {"utf16_bom_crlf.txt", "oem_crlf.txt", "empty_file_system.txt", "repeated_rows.txt"}) {
    replay(with_stand_in_drives(recording(name)));
    EXPECT_EQ(get_drives(), (std::vector<std::string>{"dE", "dF"})) << name;
    Options options;
    options.list = true;
    std::ostringstream out;
    std::ostringstream err;
    run(options, out, err);
    EXPECT_EQ(out.str(), "dE SAMD21G18A-Zero\ndF NO-LABEL\n") << name;
  }
}

TEST_F(WindowsDrives, ADiskWithoutTheInformationFileIsLeftOut) {
  stand_ins_for_all_disks();
  fs::remove(dir_ / "dE" / "INFO_UF2.TXT");
  replay(with_stand_in_drives(recording("utf16_bom_crlf.txt")));
  EXPECT_EQ(get_drives(), std::vector<std::string>{"dF"});
}

TEST_F(WindowsDrives, WhenWmicFailsWindowsListsTheVolumes) {
  stand_ins_for_all_disks();
  // What wmic printed is not used when it fails.
  replay(with_stand_in_drives(recording("oem_crlf.txt")));
  SetEnvironmentVariableW(L"UF2KIT_FAKE_WMIC_STATUS", L"5");
  const std::string volumes = "the removable FAT volumes that Windows lists, asked because ";
  DriveSearch search = search_drives();
  EXPECT_EQ(search.drives, std::vector<std::string>{});
  EXPECT_EQ(search.places, std::vector<std::string>{volumes + "wmic ended with status 5"});
  // A stand-in with nothing to replay ends with status 3.
  SetEnvironmentVariableW(L"UF2KIT_FAKE_WMIC_STATUS", nullptr);
  SetEnvironmentVariableW(L"UF2KIT_FAKE_WMIC_OUTPUT", (dir_ / "missing.txt").wstring().c_str());
  search = search_drives();
  EXPECT_EQ(search.drives, std::vector<std::string>{});
  EXPECT_EQ(search.places, std::vector<std::string>{volumes + "wmic ended with status 3"});
}

TEST_F(WindowsDrives, ListingAndFlashingUseTheDisksFound) {
  stand_ins_for_all_disks();
  replay(with_stand_in_drives(recording("utf16_bom_crlf.txt")));
  Options options;
  options.list = true;
  std::ostringstream out;
  std::ostringstream err;  // the drive search's notes, none here
  run(options, out, err);
  EXPECT_EQ(out.str(), "dE SAMD21G18A-Zero\ndF NO-LABEL\n");

  Bytes image(300);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 13);
  // Bytes that text mode would change: LF, CR and the end-of-file mark.
  image[0] = '\n';
  image[1] = '\r';
  image[2] = 0x1A;
  write_all(dir_ / "fw.bin", std::string(image.begin(), image.end()));
  options = Options{};
  options.input = "fw.bin";
  out.str("");
  run(options, out, err);
  EXPECT_EQ(out.str(),
            "Converting to uf2, output size: 1024, start address: 0x2000\n"
            "Flashing dE (SAMD21G18A-Zero)\nWrote 1024 bytes to dE/NEW.UF2.\n"
            "Flashing dF (NO-LABEL)\nWrote 1024 bytes to dF/NEW.UF2.\n");
  const Bytes uf2 = convert_to_uf2(image, Uf2Settings{});
  for (const char* drive : {"dE", "dF"}) {
    const std::string written = read_all(dir_ / drive / "NEW.UF2");
    EXPECT_EQ(Bytes(written.begin(), written.end()), uf2) << drive;
  }
  EXPECT_FALSE(fs::exists(dir_ / "dD" / "NEW.UF2"));
  EXPECT_FALSE(fs::exists(dir_ / "dG" / "NEW.UF2"));
}

// A drive letter, as real boards get: UF2KIT_TEST_DRIVE names one that the
// test may fill (.ci/windows.sh maps U: to a directory of the wine prefix).
// wmic reports it three times, once in small letters: it is listed and
// flashed once. Named with -d and a slash, its file gets no second one.
TEST_F(WindowsDrives, ADriveLetterGetsItsFileAtLetterSlashNewUf2) {
  const char* letter = std::getenv("UF2KIT_TEST_DRIVE");
  if (letter == nullptr || *letter == '\0')
    GTEST_SKIP() << "UF2KIT_TEST_DRIVE names no drive to fill";
  const std::string drive = letter;
  const fs::path info = drive + "/INFO_UF2.TXT";
  const fs::path written = drive + "/NEW.UF2";
  fs::remove(written);
  write_all(info, "UF2 Bootloader\r\nBoard-ID: LETTER\r\n");
  std::string small = drive;
  for (char& c : small) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string row = "        2          FAT\r\n";
  std::string output =
      "DeviceID  DriveType  FileSystem  VolumeName\r\n" + drive + row + drive + row + small + row;
  std::string utf16 = "\xFF\xFE";
  for (const char c : output) utf16 += {c, '\0'};
  replay(utf16);

  Options options;
  options.list = true;
  std::ostringstream out;
  std::ostringstream err;  // the drive search's notes, none here
  run(options, out, err);
  EXPECT_EQ(out.str(), drive + " LETTER\n");
  write_all(dir_ / "fw.bin", "firmware");
  options = Options{};
  options.input = "fw.bin";
  out.str("");
  run(options, out, err);
  EXPECT_EQ(out.str(), "Converting to uf2, output size: 512, start address: 0x2000\nFlashing " +
                           drive + " (LETTER)\nWrote 512 bytes to " + drive + "/NEW.UF2.\n");
  const Bytes uf2 = convert_to_uf2(Bytes{'f', 'i', 'r', 'm', 'w', 'a', 'r', 'e'}, Uf2Settings{});
  EXPECT_EQ(read_all(written), std::string(uf2.begin(), uf2.end()));
  fs::remove(written);

  options.device_path = drive + "/";
  out.str("");
  run(options, out, err);
  EXPECT_EQ(out.str(), "Converting to uf2, output size: 512, start address: 0x2000\nFlashing " +
                           drive + "/ (LETTER)\nWrote 512 bytes to " + drive + "/NEW.UF2.\n");
  EXPECT_EQ(read_all(written), std::string(uf2.begin(), uf2.end()));
  fs::remove(written);
  fs::remove(info);
}

// The same drive letter as a board that restarts: its information file goes
// once NEW.UF2 is written, which the wait after flashing sees; then a board
// whose CURRENT.UF2 names another family, which stays. What wine cannot show
// is a disk vanishing under an open file: the tests of the flashing steps
// replay that with recorded answers.
TEST_F(WindowsDrives, ADriveLetterWhoseInformationFileGoesIsSeenToRestart) {
  const char* letter = std::getenv("UF2KIT_TEST_DRIVE");
  if (letter == nullptr || *letter == '\0')
    GTEST_SKIP() << "UF2KIT_TEST_DRIVE names no drive to fill";
  const std::string drive = letter;
  const fs::path info = drive + "/INFO_UF2.TXT";
  const fs::path written = drive + "/NEW.UF2";
  const fs::path current = drive + "/CURRENT.UF2";
  fs::remove(written);
  write_all(info, "UF2 Bootloader\r\nBoard-ID: LETTER\r\n");
  const Bytes board = convert_to_uf2(Bytes(512, 0xFF), Uf2Settings{0x10000000, 0xe48bff56});
  write_all(current, std::string(board.begin(), board.end()));
  write_all(dir_ / "fw.bin", "firmware");

  Options options;
  options.input = "fw.bin";
  options.device_path = drive;
  options.base = "0x10000000";
  options.family = "0xe48bff56";
  options.expect_restart = 5;
  std::thread restart([&] {
    std::error_code error;
    while (fs::file_size(written, error) != 512 || error) Sleep(10);
    while (!fs::remove(info, error)) Sleep(10);  // until the program lets go of it
  });
  std::ostringstream out;
  std::ostringstream err;
  run(options, out, err);
  restart.join();
  EXPECT_EQ(out.str(), "Converting to uf2, output size: 512, start address: 0x10000000\nFlashing " +
                           drive + " (LETTER)\nWrote 512 bytes to " + drive +
                           "/NEW.UF2.\nBoard at " + drive + " restarted.\n");
  EXPECT_EQ(err.str(), "");

  write_all(info, "UF2 Bootloader\r\nBoard-ID: LETTER\r\n");
  options.family = "SAMD51";
  options.expect_restart = 1;
  out.str("");
  try {
    run(options, out, err);
    ADD_FAILURE() << "a board that stayed counted as restarted";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "Board at " + drive +
                  " is still in bootloader mode after 1 s: it did not take the image.\nIts "
                  "CURRENT.UF2 carries family 0xe48bff56; the image's blocks carry 0x55114460 "
                  "(write it with -f 0xe48bff56).");
  }
  EXPECT_EQ(err.str(), "Note: " + drive +
                           " takes family 0xe48bff56 (from its CURRENT.UF2); the image's blocks "
                           "carry 0x55114460, so it will probably ignore them.\n");

  options = Options{};
  options.list = true;
  options.json = true;
  options.device_path = drive;
  out.str("");
  run(options, out, err);
  EXPECT_EQ(out.str(), "{\"drives\": [{\"path\": \"" + drive +
                           "\", \"board_id\": \"LETTER\", \"family_id\": 3834380118, "
                           "\"start_address\": 268435456}]}\n");
  for (const fs::path& path : {info, written, current}) fs::remove(path);
}

using test::Finished;

// Runs the built program in the current directory, with the stand-in wmic's
// directory first on the search path, or with the search path given.
Finished run_program(const std::vector<std::wstring>& arguments,
                     const std::wstring& search_path = {}) {
  static const fs::path program = fs::absolute(UF2KIT_BINARY);
  wchar_t old_path[32767];
  const DWORD old_length = GetEnvironmentVariableW(L"PATH", old_path, 32767);
  const std::wstring path =
      search_path.empty() ? own_directory().wstring() + L";" + std::wstring(old_path, old_length)
                          : search_path;
  SetEnvironmentVariableW(L"PATH", path.c_str());

  std::wstring command_line = L"\"" + program.wstring() + L"\"";
  for (const std::wstring& argument : arguments) command_line += L" " + argument;
  const Finished finished =
      test::run_captured(command_line, nullptr, "captured-out.txt", "captured-err.txt");
  if (finished.start_error != 0) ADD_FAILURE() << "cannot start " << program;
  SetEnvironmentVariableW(L"PATH", std::wstring(old_path, old_length).c_str());
  return finished;
}

TEST_F(WindowsDrives, TheProgramListsAndFlashesAndOutlivesAFailingWmic) {
  stand_ins_for_all_disks();
  replay(with_stand_in_drives(recording("oem_crlf.txt")));
  Finished finished = run_program({L"--list"});
  EXPECT_EQ(finished.status, 0u) << finished.err;
  EXPECT_EQ(finished.out, "dE SAMD21G18A-Zero\ndF NO-LABEL\n");

  write_all(dir_ / "fw.bin", std::string(10, '\n'));
  finished = run_program({L"fw.bin", L"-o", L"out.uf2"});
  EXPECT_EQ(finished.status, 0u) << finished.err;
  EXPECT_EQ(
      finished.out,
      "Converting to uf2, output size: 512, start address: 0x2000\nWrote 512 bytes to out.uf2.\n"
      "Flashing dE (SAMD21G18A-Zero)\nWrote 512 bytes to dE/NEW.UF2.\n"
      "Flashing dF (NO-LABEL)\nWrote 512 bytes to dF/NEW.UF2.\n");
  EXPECT_EQ(read_all(dir_ / "dF" / "NEW.UF2"), read_all(dir_ / "out.uf2"));

  // When wmic fails, its own messages still reach the program's error
  // stream, and Windows' volume list answers instead, silently.
  SetEnvironmentVariableW(L"UF2KIT_FAKE_WMIC_STATUS", L"5");
  finished = run_program({L"--list"});
  EXPECT_EQ(finished.status, 0u) << finished.err;
  EXPECT_EQ(finished.out, "");
  EXPECT_NE(finished.err.find("fake wmic: a message on standard error"), std::string::npos)
      << finished.err;
  // Nothing announces the fallback; only the line of a listing that found
  // nothing, saying where it looked, names it and why.
  const std::size_t looked = finished.err.find(
      "No bootloader drive found in: the removable FAT volumes that Windows lists, asked because "
      "wmic ended with status 5\n");
  EXPECT_NE(looked, std::string::npos) << finished.err;
  EXPECT_EQ(finished.err.substr(0, looked).find("status 5"), std::string::npos) << finished.err;
}

TEST_F(WindowsDrives, AWmicInTheCurrentDirectoryIsNeverRun) {
  stand_ins_for_all_disks();
  replay(with_stand_in_drives(recording("oem_crlf.txt")));
  SetEnvironmentVariableW(L"UF2KIT_FAKE_WMIC_ARGUMENTS",
                          (dir_ / "arguments.txt").wstring().c_str());
  fs::copy_file(own_directory() / "wmic.exe", dir_ / "wmic.exe");
  // With the real wmic's directory off the search path, no wmic can be
  // started, and the volume list, which has none of the stand-ins, answers.
  wchar_t system[MAX_PATH];
  GetSystemDirectoryW(system, MAX_PATH);
  const Finished finished = run_program({L"--list"}, system);
  EXPECT_EQ(finished.status, 0u) << finished.err;
  EXPECT_EQ(finished.out, "");
  EXPECT_FALSE(fs::exists(dir_ / "arguments.txt"));
  EXPECT_EQ(finished.err.find("fake wmic"), std::string::npos) << finished.err;
}

// A wmic that ends well but lists no disks counts as failing: wine's own
// (recorded: only a DeviceId column), one that prints nothing, one that
// prints an error message on standard output. Windows' volume list answers,
// and finds the FAT drive where .ci/windows.sh provides one.
TEST_F(WindowsDrives, AWmicAnswerWithoutAListOfDisksIsAnsweredByTheVolumeList) {
  const char* fat = std::getenv("UF2KIT_TEST_FAT_DRIVE");
  const std::string drive = fat != nullptr ? fat : "";
  if (!drive.empty())
    write_all(drive + "/INFO_UF2.TXT", "UF2 Bootloader\r\nBoard-ID: FAT-BOARD\r\n");
  const std::pair<std::string, std::string> cases[] = {
      {recording("wine_deviceid_only.txt"), "wmic printed no list of disks"},
      {"", "wmic printed nothing"},
      {"ERROR:\r\nDescription = Invalid class\r\n", "wmic printed no list of disks"},
  };
  for (const auto& [output, reason] : cases) {
    replay(output);
    const Finished finished = run_program({L"--list"});
    EXPECT_EQ(finished.status, 0u) << finished.err;
    if (!drive.empty()) {
      EXPECT_EQ(finished.out, drive + " FAT-BOARD\n") << reason;
    } else {
      EXPECT_EQ(finished.out, "");
      EXPECT_TRUE(finished.err.ends_with(
          "No bootloader drive found in: the removable FAT volumes that Windows lists, asked "
          "because " +
          reason + "\n"))
          << finished.err;
    }
  }
  if (!drive.empty()) fs::remove(drive + "/INFO_UF2.TXT");
}

// The stand-in wmic processes still running.
int running_stand_ins() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    if (_wcsicmp(entry.szExeFile, L"wmic.exe") == 0) ++count;
  CloseHandle(snapshot);
  return count;
}

// A wmic that never answers (the stand-in sleeps for ten minutes) is ended
// after a few seconds, or when a wait's time is up, and Windows' volume
// list answers instead. How long the run took is only checked against the
// stand-in's sleep, as times under wine vary widely.
TEST_F(WindowsDrives, AWmicThatNeverAnswersIsEndedAndTheVolumeListAnswers) {
  stand_ins_for_all_disks();
  replay(with_stand_in_drives(recording("oem_crlf.txt")));
  SetEnvironmentVariableW(L"UF2KIT_FAKE_WMIC_SLEEP", L"600000");
  ASSERT_EQ(running_stand_ins(), 0);
  const std::string volumes = "the removable FAT volumes that Windows lists, asked because ";
  struct Case {
    std::vector<std::wstring> arguments;
    std::string err_end;
    DWORD status;
  };
  const Case cases[] = {
      {{L"--list"},
       "No bootloader drive found in: " + volumes + "wmic gave no answer within 5 s\n",
       0},
      // The wait's end comes first: wmic gets the two seconds, and no look
      // is begun after them.
      {{L"--list", L"-w", L"2"},
       "Waiting up to 2 s for a bootloader drive...\nGave up after 2 s: no bootloader drive in: " +
           volumes + "wmic gave no answer within 2 s\n",
       1},
      {{L"fw.bin", L"-w", L"2"},
       "Waiting up to 2 s for a bootloader drive...\nGave up after 2 s: no bootloader drive in: " +
           volumes + "wmic gave no answer within 2 s\n",
       1},
  };
  write_all(dir_ / "fw.bin", "firmware");
  for (const Case& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const Finished finished = run_program(c.arguments);
    const auto took = std::chrono::steady_clock::now() - started;
    SCOPED_TRACE(finished.err);
    EXPECT_EQ(finished.status, c.status);
    EXPECT_TRUE(finished.err.ends_with(c.err_end));
    EXPECT_EQ(finished.err.find("fake wmic"), std::string::npos);  // it never got to write
    EXPECT_LT(took, std::chrono::seconds(60));
    EXPECT_EQ(running_stand_ins(), 0) << "the stand-in wmic was left running";
    EXPECT_EQ(finished.out, c.arguments[0] == L"fw.bin"
                                ? "Converting to uf2, output size: 512, start address: 0x2000\n"
                                : "");
  }
}

// As Windows without wmic: wine's own wmic disabled by WINEDLLOVERRIDES
// "wmic.exe=d" in the environment this program started with (ctest sets it),
// and the stand-in off the search path.
class WithoutWmic : public WindowsDrives {
 protected:
  void SetUp() override {
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    std::wstring command_line =
        std::wstring(system) + L"\\wbem\\wmic.exe PATH Win32_LogicalDisk get DeviceID";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                       nullptr, nullptr, &startup, &process)) {
      WaitForSingleObject(process.hProcess, INFINITE);
      CloseHandle(process.hProcess);
      CloseHandle(process.hThread);
      GTEST_SKIP() << "wmic starts: run under wine with WINEDLLOVERRIDES=wmic.exe=d";
    }
  }

  Finished run(const std::vector<std::wstring>& arguments) const {
    return run_program(arguments, system_search_path());
  }

  // A drive letter named by the environment variable, with its information
  // file, and the file to flash; skips when the variable names no drive.
  std::string drive_from(const char* variable, const std::string& id) {
    const char* letter = std::getenv(variable);
    if (letter == nullptr || *letter == '\0') return {};
    const std::string drive = letter;
    write_all(drive + "/INFO_UF2.TXT", "UF2 Bootloader\r\nBoard-ID: " + id + "\r\n");
    fs::remove(drive + "/NEW.UF2");
    written_.push_back(drive);
    write_all(dir_ / "fw.bin", "firmware");
    return drive;
  }

  std::string flashed(const std::string& drive, const std::string& id) const {
    return "Converting to uf2, output size: 512, start address: 0x2000\nFlashing " + drive + " (" +
           id + ")\nWrote 512 bytes to " + drive + "/NEW.UF2.\n";
  }

  ~WithoutWmic() override {
    std::error_code ignored;
    for (const std::string& drive : written_) {
      fs::remove(drive + "/INFO_UF2.TXT", ignored);
      fs::remove(drive + "/NEW.UF2", ignored);
    }
  }

 private:
  std::vector<std::string> written_;
};

// UF2KIT_TEST_DRIVE names a removable drive letter that is no FAT volume:
// wine reports a directory-backed drive as NTFS.
TEST_F(WithoutWmic, ARemovableDriveThatIsNotFatIsLeftOutButCanBeNamed) {
  const std::string drive = drive_from("UF2KIT_TEST_DRIVE", "LETTER");
  if (drive.empty()) GTEST_SKIP() << "UF2KIT_TEST_DRIVE names no drive to fill";
  const auto volume = volume_of(drive);
  ASSERT_TRUE(volume) << drive;
  if (volume->first != DRIVE_REMOVABLE || volume->second == L"FAT")
    GTEST_SKIP() << drive << " is not a removable drive without FAT (.ci/windows.sh makes U: one)";

  Finished finished = run({L"--list"});
  EXPECT_EQ(finished.status, 0u) << finished.err;
  EXPECT_EQ(finished.out, "");
  finished = run({L"fw.bin"});
  EXPECT_EQ(finished.status, 1u) << finished.err;
  EXPECT_EQ(finished.out,
            "Converting to uf2, output size: 512, start address: 0x2000\nNo drive to deploy.\n");
  EXPECT_FALSE(fs::exists(drive + "/NEW.UF2"));

  const std::wstring named(drive.begin(), drive.end());
  finished = run({L"--list", L"-d", named});
  EXPECT_EQ(finished.status, 0u) << finished.err;
  EXPECT_EQ(finished.out, drive + " LETTER\n");
  finished = run({L"fw.bin", L"-d", named});
  EXPECT_EQ(finished.status, 0u) << finished.err;
  EXPECT_EQ(finished.out, flashed(drive, "LETTER"));
  const Bytes uf2 = convert_to_uf2(Bytes{'f', 'i', 'r', 'm', 'w', 'a', 'r', 'e'}, Uf2Settings{});
  EXPECT_EQ(read_all(drive + "/NEW.UF2"), std::string(uf2.begin(), uf2.end()));
}

// UF2KIT_TEST_FAT_DRIVE names a removable drive letter whose device holds a
// FAT file system (.ci/windows.sh backs V: with a loop device where it can).
// wine's wmic never reports such a drive to the parser, so finding it shows
// the volume list at work.
TEST_F(WithoutWmic, ARemovableFatDriveIsFoundListedAndFlashed) {
  const std::string drive = drive_from("UF2KIT_TEST_FAT_DRIVE", "FAT-BOARD");
  if (drive.empty())
    GTEST_SKIP() << "UF2KIT_TEST_FAT_DRIVE names no FAT drive (it needs a loop device)";
  const auto volume = volume_of(drive);
  ASSERT_TRUE(volume) << drive;
  ASSERT_EQ(volume->first, static_cast<UINT>(DRIVE_REMOVABLE)) << drive;
  ASSERT_EQ(volume->second, L"FAT") << drive;
  // Another removable drive that is no FAT volume stays out.
  drive_from("UF2KIT_TEST_DRIVE", "LETTER");

  Finished finished = run({L"--list"});
  EXPECT_EQ(finished.status, 0u) << finished.err;
  EXPECT_EQ(finished.out, drive + " FAT-BOARD\n");
  finished = run({L"fw.bin"});
  EXPECT_EQ(finished.status, 0u) << finished.err;
  EXPECT_EQ(finished.out, flashed(drive, "FAT-BOARD"));
  const Bytes uf2 = convert_to_uf2(Bytes{'f', 'i', 'r', 'm', 'w', 'a', 'r', 'e'}, Uf2Settings{});
  EXPECT_EQ(read_all(drive + "/NEW.UF2"), std::string(uf2.begin(), uf2.end()));
}

}  // namespace
}  // namespace uf2kit
