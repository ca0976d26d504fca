// The Windows disk query's output, decoded and parsed on every platform from
// recordings of the kinds of output the query gives.
#include "drives/wmic_output.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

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
  struct Case {
    const char* recording;
    std::vector<std::string> disks;
  };
  const Case cases[] = {
      // C: NTFS type 3, D: FAT32 type 2, G: FAT type 3, H: CDFS, I: exFAT are
      // all left out; F: has no volume name, so its line ends in "FAT" and the CR.
      {"utf16_bom_crlf.txt", {"E:", "F:"}},
      {"oem_crlf.txt", {"E:", "F:"}},
      // D: and H: have an empty FileSystem column beside a volume named "FAT"
      // (and "FAT BOOT"); G: has neither.
      {"empty_file_system.txt", {"E:", "F:"}},
      // Every row is a disk: repeats are dropped later, by the search.
      {"repeated_rows.txt", {"E:", "F:", "E:", "e:", "F:"}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(removable_fat_disks(decode_wmic_output(recording(c.recording))), c.disks)
        << c.recording;
  // wine's own wmic: UTF-16 with its byte-order mark, and only the DeviceId
  // column whatever is asked for. No answer to the query.
  EXPECT_EQ(decode_wmic_output(recording("wine_deviceid_only.txt")),
            "DeviceId\r\nC:  \r\nZ:  \r\n");
  EXPECT_EQ(removable_fat_disks(decode_wmic_output(recording("wine_deviceid_only.txt"))),
            std::nullopt);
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
  // 8-bit text keeps its bytes, also a NUL byte in it: only a first line
  // made wholly of UTF-16LE's pattern makes the text UTF-16.
  EXPECT_EQ(decode_wmic_output("E: 2 FAT \x81\x82\r\n"), "E: 2 FAT \x81\x82\r\n");
  const std::string with_nul("DeviceID  DriveType  FileSystem\r\nE:        2          FAT\0\r\n",
                             53);
  EXPECT_EQ(decode_wmic_output(with_nul), with_nul);
  EXPECT_EQ(decode_wmic_output(std::string("D\0e\0v\0\xE9 \0\r\0\n\0", 14)),
            std::string("D\0e\0v\0\xE9 \0\r\0\n\0", 14));
  EXPECT_EQ(decode_wmic_output(utf16le("DeviceID") + "\r\n"), utf16le("DeviceID") + "\r\n");
  EXPECT_EQ(decode_wmic_output(utf16le("DeviceID")), "DeviceID");
  EXPECT_EQ(decode_wmic_output(utf16le("\r\n")), utf16le("\r\n"));
}

// Columns as wmic lays them out: each as wide as its longest entry and two
// spaces, the names in the header line where the values begin.
TEST(WmicOutput, ColumnsAreReadWhereTheHeaderPutsThem) {
  const std::string header = "DeviceID  DriveType  FileSystem  VolumeName  \r\n";
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> disks;  // none: no answer to the query
  };
  using Disks = std::vector<std::string>;
  const Case cases[] = {
      {header + "C:        3          NTFS\r\n", Disks{}},
      {header + "E:        2          FAT         X           \r\n", {{"E:"}}},
      // Nothing behind FAT but the line end, with or without the CR.
      {header + "E:        2          FAT\r\nF:        2          FAT\n", {{"E:", "F:"}}},
      {header + "E:        2          FAT", {{"E:"}}},
      // An empty FileSystem column: the volume name beside it is no file system.
      {header + "U:        2                      FAT         \r\n", Disks{}},
      {header + "U:        2                      FAT\r\n", Disks{}},
      // An empty DriveType column, and a drive type in the wrong column.
      {header + "E:                   FAT         2           \r\n", Disks{}},
      {header + "E:        2\r\nFAT\r\n", Disks{}},
      {header + "E:        fat\r\n", Disks{}},
      {header +
           "E:        2          fat\r\nE:        02         FAT\r\nE:        2          FAT12\r\n"
           "E:        2          FAT,\r\n",
       Disks{}},
      // No device ID: nothing to name the drive by.
      {header + "          2          FAT         X\r\n", Disks{}},
      // Blank lines before the header and between rows, as wmic ends its output.
      {"\r\n" + header + "\r\nE:        2          FAT\r\n\r\n", {{"E:"}}},
      // Other widths, other letter case in the header (wine writes
      // "DeviceId"), the columns in another order.
      {"DeviceId drivetype FILESYSTEM\r\nE:       2         FAT\r\n", {{"E:"}}},
      {"FileSystem  DeviceID  DriveType\r\nFAT         E:        2\r\nFAT32       F:        2\r\n",
       {{"E:"}}},
      // Rows that end in a CR alone, or in a CR before the CR LF.
      {header + "C:        3          NTFS\rE:        2          FAT\rF:        2          FAT\r",
       {{"E:", "F:"}}},
      {header + "E:        2          FAT\r\r\nF:        2          FAT\r\r\n", {{"E:", "F:"}}},
      {"DeviceID  DriveType  FileSystem\rE:        2          FAT", {{"E:"}}},
      // Columns counted in characters: a volume name beyond ASCII before the
      // three read, "\u00e9" two bytes and "\u20ac" three in UTF-8 as
      // decoded from UTF-16, or bytes of an 8-bit code page, one each.
      {"VolumeName  DeviceID  DriveType  FileSystem\r\n"
       "\u00e9\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u20ac\u00e9  E:        2          FAT\r\n",
       {{"E:"}}},
      {"VolumeName  DeviceID  DriveType  FileSystem\r\n"
       "\x82\x80\x80\x80\x80\x80\x80\x80\x80\xE9  E:        2          FAT\r\n",
       {{"E:"}}},
      // Output that is no answer to this query: no header naming the three
      // columns (an error message, wine's wmic), no row under it, nothing.
      {"E: 2 FAT\r\n", std::nullopt},
      {"ERROR:\r\nDescription = Invalid query\r\n", std::nullopt},
      {"DeviceId\r\nC:  \r\nE:  \r\n", std::nullopt},
      {"DeviceId DriveTypeFileSystemVolumeName\r\nE:       2        FAT      BOOT\r\n",
       std::nullopt},
      {header, std::nullopt},
      {header + "\r\n\r\n", std::nullopt},
      {"", std::nullopt},
      {"\r\n\r\n", std::nullopt},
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
