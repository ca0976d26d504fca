// Discovery on Windows decided from the answers of the system calls, on every
// platform: which drives the volume list gives, and when it is asked at all.
#include "drives/windows_search.h"

#include <gtest/gtest.h>

#include <map>

namespace uf2kit {
namespace {

// GetDriveTypeW's answers besides REMOVABLE_DRIVE_TYPE.
constexpr unsigned FIXED = 3;
constexpr unsigned REMOTE = 4;
constexpr unsigned CDROM = 5;

// One drive letter as Windows describes it; no volume information is what
// GetVolumeInformationW gives for a card reader without a card.
struct Answer {
  unsigned type;
  std::optional<VolumeInformation> volume;
};

// Calls that answer from a table, recording which roots were asked for
// their volume information. The wmic output and failures are given.
struct Recorded {
  std::wstring drive_strings;
  std::map<std::wstring, Answer> answers;
  std::vector<std::wstring> asked;
  std::optional<std::string> wmic_output;  // none: wmic fails
  bool wmic_hangs = false;
  std::vector<std::chrono::milliseconds> wmic_times;  // the time wmic was given, each run
  bool list_fails = false;

  WindowsCalls calls() {
    return {[this](std::chrono::milliseconds time_given) -> std::string {
              wmic_times.push_back(time_given);
              if (wmic_hangs) throw DriveError(wmic_gave_no_answer(time_given));
              if (!wmic_output) throw DriveError("wmic cannot be started (Windows error 2)");
              return *wmic_output;
            },
            [this]() -> std::wstring {
              if (list_fails)
                throw DriveError("the list of drive letters cannot be read (Windows error 5)");
              return drive_strings;
            },
            [this](const std::wstring& root) { return answers.at(root).type; },
            [this](const std::wstring& root) {
              asked.push_back(root);
              return answers.at(root).volume;
            }};
  }
};

// A machine with a drive of every kind, listed as GetLogicalDriveStringsW
// lists them: in letter order, each root ended by a NUL, and one more NUL.
Recorded machine() {
  Recorded recorded;
  recorded.answers = {
      {L"C:\\", {FIXED, VolumeInformation{L"Windows", L"NTFS"}}},
      {L"D:\\", {REMOVABLE_DRIVE_TYPE, VolumeInformation{L"STICK", L"FAT32"}}},
      {L"E:\\", {REMOVABLE_DRIVE_TYPE, VolumeInformation{L"RPI-RP2", L"FAT"}}},
      {L"F:\\", {REMOVABLE_DRIVE_TYPE, VolumeInformation{L"", L"FAT"}}},
      {L"G:\\", {FIXED, VolumeInformation{L"OLDDISK", L"FAT"}}},
      {L"H:\\", {REMOVABLE_DRIVE_TYPE, std::nullopt}},
      {L"I:\\", {REMOVABLE_DRIVE_TYPE, VolumeInformation{L"BIG", L"exFAT"}}},
      {L"J:\\", {REMOVABLE_DRIVE_TYPE, VolumeInformation{L"CAMERA", L"NTFS"}}},
      {L"K:\\", {CDROM, VolumeInformation{L"DVD", L"CDFS"}}},
      {L"L:\\", {REMOTE, VolumeInformation{L"share", L"FAT"}}},
      {L"M:\\", {REMOVABLE_DRIVE_TYPE, VolumeInformation{L"lower", L"fat"}}},
  };
  for (const auto& [root, answer] : recorded.answers) recorded.drive_strings += root + L'\0';
  recorded.drive_strings += L'\0';
  return recorded;
}

TEST(VolumeList, RemovableDrivesWithTheFileSystemExactlyFat) {
  Recorded recorded = machine();
  // E: has a name and F: none; D: is FAT32, G: fixed, H: a card reader with
  // no card, I: exFAT, J: NTFS, L: a network share and M: says "fat".
  EXPECT_EQ(removable_fat_volumes(recorded.calls()), (std::vector<std::string>{"E:", "F:"}));
  // Only the removable drives were asked for their volume, each once.
  EXPECT_EQ(recorded.asked, (std::vector<std::wstring>{L"D:\\", L"E:\\", L"F:\\", L"H:\\", L"I:\\",
                                                       L"J:\\", L"M:\\"}));
}

TEST(VolumeList, DrivesComeInLetterOrderWhateverTheListsOrder) {
  Recorded recorded = machine();
  recorded.drive_strings = std::wstring(L"F:\\\0C:\\\0E:\\\0\0", 13);
  EXPECT_EQ(removable_fat_volumes(recorded.calls()), (std::vector<std::string>{"E:", "F:"}));
  // Without the final empty string the buffer's end still ends the list.
  recorded.drive_strings = std::wstring(L"F:\\\0E:\\", 7);
  EXPECT_EQ(removable_fat_volumes(recorded.calls()), (std::vector<std::string>{"E:", "F:"}));
  recorded.drive_strings = L"";
  EXPECT_EQ(removable_fat_volumes(recorded.calls()), std::vector<std::string>{});
}

TEST(VolumeList, ALetterListedTwiceIsAskedAboutAndFoundOnce) {
  Recorded recorded = machine();
  recorded.answers.emplace(L"e:\\", recorded.answers.at(L"E:\\"));
  recorded.answers.emplace(L"c:\\", recorded.answers.at(L"C:\\"));
  recorded.drive_strings = std::wstring(L"E:\\\0C:\\\0e:\\\0E:\\\0c:\\\0F:\\\0\0", 25);
  EXPECT_EQ(removable_fat_volumes(recorded.calls()), (std::vector<std::string>{"E:", "F:"}));
  EXPECT_EQ(recorded.asked, (std::vector<std::wstring>{L"E:\\", L"F:\\"}));
}

TEST(WindowsCandidates, EachDriveLetterOnceInTheOrderFirstReported) {
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{"U:", "U:", "u:"}, {"U:"}},
      {{"u:", "E:", "U:", "e:"}, {"u:", "E:"}},
      {{"F:", "E:"}, {"F:", "E:"}},
      {{}, {}},
  };
  for (const auto& [drives, once] : cases) EXPECT_EQ(one_per_letter(drives), once);

  Recorded recorded = machine();
  recorded.wmic_output =
      "DeviceID  DriveType  FileSystem  VolumeName\r\nU:        2          FAT\r\n"
      "U:        2          FAT\r\nu:        2          FAT\r\n";
  EXPECT_EQ(windows_candidates(recorded.calls(), WMIC_TIME_LIMIT).drives,
            std::vector<std::string>{"U:"});
}

TEST(WindowsCandidates, WmicGetsAFewSecondsAndNoMoreThanTheCallerHasLeft) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::pair<std::chrono::steady_clock::duration, milliseconds> cases[] = {
      {std::chrono::steady_clock::duration::max(), WMIC_TIME_LIMIT},
      {std::chrono::hours(24 * 365), WMIC_TIME_LIMIT},
      {seconds(5), seconds(5)},
      {milliseconds(2500), milliseconds(2500)},
      {std::chrono::microseconds(1999001), milliseconds(2000)},
      // A wait whose time is up still hears a wmic that works.
      {milliseconds(300), WMIC_SHORTEST_TIME},
      {seconds(0), WMIC_SHORTEST_TIME},
      {seconds(-3), WMIC_SHORTEST_TIME},
  };
  for (const auto& [left, given] : cases) EXPECT_EQ(wmic_time_limit(left), given);
  EXPECT_EQ(WMIC_TIME_LIMIT, seconds(5));

  const std::pair<milliseconds, const char*> reasons[] = {
      {seconds(5), "wmic gave no answer within 5 s"},
      {milliseconds(1999), "wmic gave no answer within 2 s"},
      {milliseconds(1750), "wmic gave no answer within 1.8 s"},
      {milliseconds(1000), "wmic gave no answer within 1 s"},
  };
  for (const auto& [given, reason] : reasons) EXPECT_EQ(wmic_gave_no_answer(given), reason);
}

TEST(WindowsCandidates, AWmicThatGivesNoAnswerInTimeIsAnsweredByTheVolumeList) {
  Recorded recorded = machine();
  recorded.wmic_hangs = true;
  const DriveSearch search = windows_candidates(recorded.calls(), std::chrono::milliseconds(1750));
  EXPECT_EQ(recorded.wmic_times,
            std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1750)});
  EXPECT_EQ(search.drives, (std::vector<std::string>{"E:", "F:"}));
  EXPECT_EQ(search.places,
            std::vector<std::string>{"the removable FAT volumes that Windows lists, asked "
                                     "because wmic gave no answer within 1.8 s"});
}

TEST(WindowsCandidates, WmicWhenItWorksAndTheVolumeListIsNotAsked) {
  Recorded recorded = machine();
  recorded.list_fails = true;
  recorded.wmic_output =
      "DeviceID  DriveType  FileSystem  VolumeName\r\nD:        2          FAT         BOOT\r\n"
      "E:        3          FAT\r\n";
  const DriveSearch search = windows_candidates(recorded.calls(), WMIC_TIME_LIMIT);
  EXPECT_EQ(search.drives, std::vector<std::string>{"D:"});
  EXPECT_EQ(search.places, std::vector<std::string>{"the removable FAT disks that wmic reports"});
  EXPECT_TRUE(recorded.asked.empty());

  // A list of disks without a removable FAT one is an answer too.
  recorded.wmic_output =
      "DeviceID  DriveType  FileSystem  VolumeName\r\nC:        3          NTFS        Windows\r\n";
  EXPECT_EQ(windows_candidates(recorded.calls(), WMIC_TIME_LIMIT).drives,
            std::vector<std::string>{});
}

// A wmic that ends well but answers with no list of disks fails as one that
// cannot be started: wine's own wmic (only a DeviceId column, UTF-16 with
// its byte-order mark), nothing at all, an error message on standard output,
// a header with no row.
TEST(WindowsCandidates, AWmicAnswerThatListsNoDisksIsAnsweredByTheVolumeList) {
  const std::string volumes = "the removable FAT volumes that Windows lists, asked because ";
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\xFF\xFE"
                   "D\0e\0v\0i\0c\0e\0I\0d\0\r\0\n\0C\0:\0 \0 \0\r\0\n\0E\0:\0 \0 \0\r\0\n\0",
                   46),
       "wmic printed no list of disks"},
      {"", "wmic printed nothing"},
      {"\r\n\r\n  \r\n", "wmic printed nothing"},
      {"ERROR:\r\nDescription = Access denied\r\n", "wmic printed no list of disks"},
      {"DeviceID  DriveType  FileSystem  VolumeName\r\n\r\n", "wmic printed no list of disks"},
  };
  for (const auto& [output, reason] : cases) {
    Recorded recorded = machine();
    recorded.wmic_output = output;
    const DriveSearch search = windows_candidates(recorded.calls(), WMIC_TIME_LIMIT);
    EXPECT_EQ(search.drives, (std::vector<std::string>{"E:", "F:"})) << reason;
    EXPECT_EQ(search.places, std::vector<std::string>{volumes + reason});
  }
}

TEST(WindowsCandidates, TheVolumeListWhenWmicFails) {
  Recorded recorded = machine();
  const DriveSearch search = windows_candidates(recorded.calls(), WMIC_TIME_LIMIT);
  EXPECT_EQ(search.drives, (std::vector<std::string>{"E:", "F:"}));
  EXPECT_EQ(search.places,
            std::vector<std::string>{"the removable FAT volumes that Windows lists, asked "
                                     "because wmic cannot be started (Windows error 2)"});
}

TEST(WindowsCandidates, BothWaysFailingSaysWhatWasTriedAndThatDashDStillWorks) {
  Recorded recorded = machine();
  recorded.list_fails = true;
  try {
    windows_candidates(recorded.calls(), WMIC_TIME_LIMIT);
    ADD_FAILURE() << "no error";
  } catch (const DriveError& error) {
    EXPECT_EQ(
        std::string(error.what()),
        "Cannot look for drives: wmic cannot be started (Windows error 2), and the list of drive "
        "letters cannot be read (Windows error 5). A drive named with -d DRIVE, such as -d E:, can "
        "still be listed or flashed.");
  }
}

}  // namespace
}  // namespace uf2kit
