// The Windows disk query's output, decoded and parsed on every platform from
// recordings of the kinds of output the query gives.
#include "drives/wmic_output.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace uf2kit {
namespace {

std::string recording(const std::string& name) {
  std::ifstream in(std::string(UF2KIT_WMIC_RECORDINGS) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string utf16le(std::string_view ascii) {
  std::string out;
  for (const char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST(WmicOutput, RecordingsGiveTheRemovableFatDisksOnly) {
  // C: NTFS type 3, D: FAT32 type 2, G: FAT type 3, H: CDFS, I: exFAT are all
  // left out; F: has no volume name, so its line ends in "FAT" and the CR.
  for (const char* name : {"utf16_bom_crlf.txt", "oem_crlf.txt"})
    EXPECT_EQ(removable_fat_disks(decode_wmic_output(recording(name))),
              (std::vector<std::string>{"E:", "F:"}))
        << name;
}

TEST(WmicOutput, DecodesUtf16WithOrWithoutByteOrderMarkAnd8BitText) {
  const std::string line = "E:  2  FAT  BOOT\r\n";
  EXPECT_EQ(decode_wmic_output("\xFF\xFE" + utf16le(line)), line);
  EXPECT_EQ(decode_wmic_output(utf16le(line)), line);
  EXPECT_EQ(decode_wmic_output(line), line);
  EXPECT_EQ(decode_wmic_output("\xEF\xBB\xBF" + line), line);
  EXPECT_EQ(decode_wmic_output(""), "");
  EXPECT_EQ(decode_wmic_output("\xFF\xFE"), "");
  // Volume names beyond ASCII: é, €, a character outside the basic plane,
  // a lone surrogate and an odd last byte.
  EXPECT_EQ(
      decode_wmic_output(std::string("\xFF\xFE\xE9\x00\xAC\x20\x3D\xD8\x00\xDE\x00\xD8!\x00X", 15)),
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD!\xEF\xBF\xBD");
  // 8-bit text keeps its bytes.
  EXPECT_EQ(decode_wmic_output("E: 2 FAT \x81\x82\r\n"), "E: 2 FAT \x81\x82\r\n");
}

TEST(WmicOutput, LinesAreSplitAtRunsOfWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string> disks;
  };
  const Case cases[] = {
      {"DeviceID  DriveType  FileSystem  VolumeName\r\n", {}},
      {"E:\t2\tFAT\tX\r\r\nF: 2 FAT\r\r\n", {"E:", "F:"}},
      {"E: 2 FAT", {"E:"}},
      {"E: 2 FAT\n", {"E:"}},
      {"E: 2\r\nFAT\r\n", {}},
      {"E: 2 fat\r\nE: 02 FAT\r\nE: 2 FAT12\r\nE: 2 FAT,\r\n", {}},
      {"E: 2 FAT BOOT\nK: 2 FAT\n", {"E:", "K:"}},
      // A line that begins with white space has an empty first word, so its
      // second word is the type.
      {"  E: 2 FAT\r\n", {}},
      {" 2 FAT\r\n", {""}},
      {"", {}},
      {"\r\n\r\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(removable_fat_disks(c.text), c.disks) << c.text;
}

TEST(WmicOutput, ArgumentsAreQuotedForTheWindowsCommandLine) {
  struct Case {
    std::wstring argument;
    std::wstring quoted;
  };
  const Case cases[] = {
      {L"DeviceID,", L"DeviceID,"},
      {L"", L"\"\""},
      {L"a b", L"\"a b\""},
      {L"tab\there", L"\"tab\there\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"C:\\dir\\", L"C:\\dir\\"},
      {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
      {L"a\\\"b", L"\"a\\\\\\\"b\""},
      {L"a\\\\b c", L"\"a\\\\b c\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_windows_argument(c.argument), c.quoted);
  EXPECT_EQ(windows_command_line(WMIC_ARGUMENTS),
            L"wmic PATH Win32_LogicalDisk get DeviceID, VolumeName, FileSystem, DriveType");
}

}  // namespace
}  // namespace uf2kit
