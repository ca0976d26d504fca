// Waiting for a board (--wait), choosing boards by identifier (--select),
// --list that finds nothing, and NEW.UF2 written only as a regular file: the
// real binary on drive directories under /media/<user> and /run/media/<user>
// for a user name of the test's own, removed afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/binary_test.h"
#include "tests/support/images.h"
#include <uf2kit/bin_to_uf2.h>

namespace uf2kit {
namespace {

namespace fs = std::filesystem;
using test::RunOptions;
using test::RunResult;
using Env = std::map<std::string, std::optional<std::string>>;

// The two lines that a flashed drive adds to the output. `size` is the size of the UF2 data, not
// of the image it was made from.
std::string flashing(const std::string& drive, const std::string& id, std::size_t size) {
  return "Flashing " + drive + " (" + id + ")\nWrote " + std::to_string(size) + " bytes to " +
         drive + "/NEW.UF2.\n";
}

// Writes the information file under another name and renames it into place,
// so that a run looking meanwhile sees no drive or a whole one.
void make_drive(const std::string& dir, const std::string& info) {
  // Creates the parents too and accepts a directory that is already there.
  fs::create_directories(dir);
  test::write_text(dir + "/INFO.tmp", info);
  // A rename within one directory happens in a single step. Writing INFO_UF2.TXT directly could
  // show a running search an information file whose Board-ID line is not there yet.
  fs::rename(dir + "/INFO.tmp", dir + "/INFO_UF2.TXT");
}

// Runs as a user of its own with both mount roots, /media/<user> and
// /run/media/<user>, empty at the start.
class DriveChoice : public test::BinaryTest {
 protected:
  void SetUp() override {
    std::random_device entropy;
    // The process id and a random number keep test processes that run side by side, and
    // directories left by an earlier run, out of each other's way. Drive paths and expected
    // messages are built from this name, so it has to be set before anything else.
    user = "uf2kit-choice-" + std::to_string(getpid()) + "-" + std::to_string(entropy());
    for (const char* top : {"/media", "/run/media"}) {
      std::error_code error;
      // create_directories returns true only when it made something, so a mount root that was
      // already there is not recorded and will not be removed.
      if (fs::create_directories(top, error)) made_tops_.push_back(top);
      fs::create_directory(std::string(top) + "/" + user, error);
      // If the root could not be made, making the user's directory in it fails as well, so
      // checking the second error covers both. The skip leaves SetUp at once; googletest still
      // calls TearDown, which removes what had been made until then.
      if (error)
        GTEST_SKIP() << "cannot make " << top << "/" << user << " (" << error.message()
                     << "); run as root";
    }
    test::write_bytes(dir / "fw.bin", image);
  }

  void TearDown() override {
    // The forms that take an error code do not throw, so a directory that was not made, as after a
    // skip, does not stop the rest of the cleanup.
    std::error_code ignored;
    fs::remove_all(media(), ignored);
    fs::remove_all(run_media(), ignored);
    // Only when empty: another test may have made its own directory there since.
    for (auto top = made_tops_.rbegin(); top != made_tops_.rend(); ++top) fs::remove(*top, ignored);
  }

  std::string media() const { return "/media/" + user; }
  std::string run_media() const { return "/run/media/" + user; }
  // The order in which messages name the roots, which is also the order in which they are
  // searched.
  std::string places() const { return media() + ", " + run_media(); }

  // What follows "No drive to deploy." on standard error.
  std::string advice(const std::optional<std::string>& pattern = std::nullopt) const {
    // The test is whether a pattern was given, not whether it is empty: an empty pattern is a real
    // one that matches drives without an identifier, and it is quoted in the message too.
    return "No bootloader drive" +
           (pattern ? " with a board identifier matching \"" + *pattern + "\"" : "") +
           " in: " + places() +
           ". Put the board in bootloader mode, or use -w SECONDS to wait for it, -d PATH to name "
           "its drive, or -c to only convert.\n";
  }

  // A drive directory whose information file names `id`.
  std::string drive(const std::string& dir, const std::string& id) const {
    // Returns the path so that a test can create a drive and keep its name in one statement.
    make_drive(dir, "UF2 Bootloader v3.0\r\nModel: Test\r\nBoard-ID: " + id + "\r\n");
    return dir;
  }

  // The drives among `paths` in discovery order: /media/<user> first, then
  // /run/media/<user>, each in the order its directory lists them.
  std::vector<std::string> in_discovery_order(const std::vector<std::string>& paths) const {
    // A directory lists its entries in no promised order, so a sorted list would not match the
    // program's output reliably. Reading the same directories here gives the order that a run will
    // see, as long as nothing is added or removed in between.
    std::vector<std::string> ordered;
    for (const std::string& root : {media(), run_media()})
      for (const auto& entry : fs::directory_iterator(root)) {
        const std::string path = root + "/" + entry.path().filename().string();
        // Entries that were not asked for are dropped, so the result holds those of `paths` that
        // exist, in the order found.
        if (std::find(paths.begin(), paths.end(), path) != paths.end()) ordered.push_back(path);
      }
    return ordered;
  }

  // Compares the contents as well, so a NEW.UF2 cut short or holding something else does not count
  // as flashed.
  bool flashed(const std::string& drive) const {
    return fs::exists(drive + "/NEW.UF2") && test::read_bytes(drive + "/NEW.UF2") == uf2;
  }

  // These three members are initialised in the order they are declared, and each later one uses
  // the one before it, so they must not be reordered. The 700 bytes make 3 blocks, 1536 bytes of
  // UF2.
  const Bytes image = test::random_bytes(700, 9);
  const Bytes uf2 = convert_to_uf2(image, Uf2Settings{});
  const std::string summary =
      "Converting to uf2, output size: " + std::to_string(uf2.size()) + ", start address: 0x2000\n";

 private:
  // In the order of creation; TearDown walks it backwards.
  std::vector<std::string> made_tops_;
};

TEST_F(DriveChoice, DrivesUnderRunMediaAndTheSudoUsersDirectoriesAreFlashed) {
  // There is one drive under each root, so a run that searched just one of them would miss a line
  // of the expected output.
  const std::string a = drive(media() + "/CPLAYBOOT", "SAMD21G18A-CPlay-v0");
  const std::string b = drive(run_media() + "/RPI-RP2", "RPI-RP2");
  const std::string expected =
      flashing(a, "SAMD21G18A-CPlay-v0", uf2.size()) + flashing(b, "RPI-RP2", uf2.size());
  struct Case {
    const char* what;
    Env env;
  };
  // A name that ends in a slash must give the same paths as one without, because the expected text
  // is the same for every case. In the last two cases USER does not name the drives' owner, and
  // the directories are found through SUDO_USER.
  const Case cases[] = {
      {"the user's own", {{"USER", user}, {"SUDO_USER", std::nullopt}}},
      {"the user's own, typed with a slash", {{"USER", user + "/"}, {"SUDO_USER", std::nullopt}}},
      {"root under sudo", {{"USER", "root"}, {"SUDO_USER", user}}},
      {"no USER under sudo", {{"USER", std::nullopt}, {"SUDO_USER", user}}},
  };
  for (const Case& c : cases) {
    // Files left by the previous case would make flashed() true even if this run wrote nothing.
    fs::remove(a + "/NEW.UF2");
    fs::remove(b + "/NEW.UF2");
    RunOptions options;
    options.env = c.env;
    const RunResult result = run({"fw.bin"}, options);
    EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
    // As root, root's own directories come first; only this test's drives count.
    EXPECT_EQ(test::lines_with(result.out, user), expected) << c.what;
    EXPECT_TRUE(flashed(a)) << c.what;
    EXPECT_TRUE(flashed(b)) << c.what;
  }
}

TEST_F(DriveChoice, WaitFlashesADriveThatAppearsAfterTheRunStarts) {
  const std::string later = run_media() + "/RPI-RP2";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string waiting;
  };
  // The second case attaches the value to -w and writes it in hexadecimal; the message still shows
  // 5 in decimal. With -d the run waits for that drive's information file and not for a search
  // result.
  const Case cases[] = {
      {"found by discovery",
       {"fw.bin", "--wait", "5", "-o", "out.uf2"},
       "Waiting up to 5 s for a bootloader drive...\n"},
      {"named by -d",
       {"fw.bin", "-w0x5", "-o", "out.uf2", "-d", later},
       "Waiting up to 5 s for " + later + "/INFO_UF2.TXT...\n"},
  };
  for (const Case& c : cases) {
    // The drive made by the previous case must be gone, or the run would find it at once and print
    // no waiting line.
    fs::remove_all(later);
    fs::remove(dir / "out.uf2");
    RunOptions options;
    // Called while the program runs. The drive appears about one second into a wait of up to five,
    // so the program has to look again after its first search.
    options.while_running = [&](int) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      drive(later, "RPI-RP2");
    };
    const RunResult result = run(c.args, options);
    EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
    EXPECT_EQ(result.err, c.waiting) << c.what;
    // The summary comes before the wait and out.uf2 is written before the drive. The next test
    // adds that out.uf2 is not written at all when no drive turns up.
    EXPECT_EQ(result.out, summary + "Wrote " + std::to_string(uf2.size()) + " bytes to out.uf2.\n" +
                              flashing(later, "RPI-RP2", uf2.size()))
        << c.what;
    EXPECT_TRUE(flashed(later)) << c.what;
    EXPECT_EQ(test::read_bytes(dir / "out.uf2"), uf2) << c.what;
  }
}

TEST_F(DriveChoice, AWaitThatRunsOutWritesNothing) {
  const std::string absent = run_media() + "/RPI-RP2";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::string gave_up = "Gave up after 1 s: no bootloader drive";
  // The last case names its drive, so the final line gives that path and not the two roots. --list
  // prints no summary, and here finding nothing has status 1, where --list without a wait ends
  // with 0.
  const Case cases[] = {
      {{"fw.bin", "--wait", "1"},
       summary,
       "Waiting up to 1 s for a bootloader drive...\n" + gave_up + " in: " + places() + "\n"},
      {{"fw.bin", "-w", "1", "-o", "out.uf2"},
       summary,
       "Waiting up to 1 s for a bootloader drive...\n" + gave_up + " in: " + places() + "\n"},
      {{"--list", "--wait=1"},
       "",
       "Waiting up to 1 s for a bootloader drive...\n" + gave_up + " in: " + places() + "\n"},
      {{"fw.bin", "-o", "out.uf2", "-d", absent, "-w", "1"},
       summary,
       "Waiting up to 1 s for " + absent + "/INFO_UF2.TXT...\n" + gave_up + " at " + absent + "\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, 1) << c.args[1];
    EXPECT_EQ(result.out, c.out) << c.args[1];
    EXPECT_EQ(result.err, c.err) << c.args[1];
    // Two of the cases name out.uf2, and it must not exist afterwards: the file is held back until
    // a drive has been found.
    EXPECT_EQ(entries(), std::vector<std::string>{"fw.bin"}) << c.args[1];
  }
  // Waiting for a drive must not create its directory.
  EXPECT_FALSE(fs::exists(absent));
}

TEST_F(DriveChoice, WaitValuesThatAreNoWholeNumberOfAtLeastOneAreUsageErrors) {
  // The values are zero, negative numbers, a fraction, a word, nothing at all, and a number too
  // large for 64 bits. The negative ones must be taken as the value of --wait and refused there,
  // not read as options.
  for (const std::string value : {"0", "-1", "-0x5", "1.5", "five", "", "99999999999999999999"}) {
    const RunResult result = run({"fw.bin", "--wait", value});
    EXPECT_EQ(result.status, 2) << value;
    EXPECT_EQ(result.out, "") << value;
    EXPECT_NE(result.err.find("usage: uf2kit"), std::string::npos) << result.err;
    // Only the start of the error is matched, since the reason differs between the values.
    EXPECT_NE(result.err.find("argument -w/--wait: "), std::string::npos) << result.err;
  }
  EXPECT_EQ(entries(), std::vector<std::string>{"fw.bin"});
}

// "No drive to deploy." stays on standard output; standard error then says
// where discovery looked and what to try, after it where both streams meet.
TEST_F(DriveChoice, NoDriveToDeploySaysWhereItLookedAndWhatToTry) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"fw.bin"}, {"fw.bin", "-o", ""}}) {
    const RunResult result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, summary + "No drive to deploy.\n");
    EXPECT_EQ(result.err, advice());
  }
  // run() returns the two streams apart, which cannot show their order, so a shell sends both to
  // one file. The binary's path is made absolute because the command changes directory first.
  const std::string command = "cd '" + dir.path().string() + "' && USER='" + user + "' '" +
                              fs::absolute(test::uf2kit_binary()).string() +
                              "' fw.bin > both.txt 2>&1";
  EXPECT_NE(std::system(command.c_str()), 0);
  const Bytes both = test::read_bytes(dir / "both.txt");
  // Standard output to a file is usually buffered while standard error is not, so the advice would
  // come first in the file unless the program flushed its output before writing it.
  EXPECT_EQ(std::string(both.begin(), both.end()), summary + "No drive to deploy.\n" + advice());
  // With -c no drive was looked for: there is nothing to advise but the file.
  const RunResult converted = run({"-c", "fw.bin", "-o", ""});
  // The failure is the same as without -c, but the advice about bootloader mode would be beside
  // the point, so standard error stays empty.
  EXPECT_EQ(converted.status, 1);
  EXPECT_EQ(converted.out, summary + "No drive to deploy.\n");
  EXPECT_EQ(converted.err, "");
}

// An empty image is flashed as before, with a note once a drive is found.
TEST_F(DriveChoice, AnEmptyImageIsFlashedWithANote) {
  const std::string board = drive(media() + "/RPI-RP2", "RPI-RP2");
  test::write_bytes(dir / "empty.bin", {});
  const RunResult result = run({"empty.bin"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The drive is treated like any other: it gets its two lines, with a size of 0, and the run
  // succeeds.
  EXPECT_EQ(result.out, "Converting to uf2, output size: 0, start address: 0x2000\n" +
                            flashing(board, "RPI-RP2", 0));
  EXPECT_EQ(result.err, "Note: the image is empty; the drive gets an empty NEW.UF2.\n");
  EXPECT_TRUE(fs::exists(board + "/NEW.UF2"));
  // The file has to exist and be empty, which shows that an image without blocks still reaches the
  // drive.
  EXPECT_EQ(fs::file_size(board + "/NEW.UF2"), 0u);
  // Converted only, or flashed with data, there is nothing to note.
  EXPECT_EQ(run({"-c", "empty.bin", "-o", "out.uf2"}).err, "");
  // The same drive is still there and this run flashes it, so it is the image's size that decides
  // about the note.
  EXPECT_EQ(run({"fw.bin"}).err, "");
}

TEST_F(DriveChoice, ListThatFindsNothingSaysWhereItLooked) {
  const RunResult result = run({"--list"});
  // An empty list is a valid answer and ends with 0, while having nowhere to flash to ends with 1.
  // The explanation goes to standard error so that the list itself stays empty.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "No bootloader drive found in: " + places() + "\n");
}

// Drives of four boards, one without an identifier, under both roots.
class DriveSelection : public DriveChoice {
 protected:
  void SetUp() override {
    DriveChoice::SetUp();
    // The skip in the base class leaves only that function, not this one. Without this check the
    // drives would be made although their roots could not be.
    if (IsSkipped()) return;
    for (const auto& [path, id] : std::vector<std::pair<std::string, std::string>>{
             {media() + "/RPI-RP2", "RPI-RP2"},
             {run_media() + "/RP2350", "RPI-RP2350"},
             {media() + "/CPLAYBOOT", "SAMD21G18A-CPlay-v0"},
             {run_media() + "/NOID", ""}}) {
      ids[path] = id;
      // This information file has no Board-ID line at all, which the program is expected to treat
      // as an empty identifier.
      if (id.empty())
        make_drive(path, "UF2 Bootloader v1.0\n");
      else
        drive(path, id);
    }
  }

  std::vector<std::string> all() const {
    std::vector<std::string> paths;
    // The map is sorted by path, which need not be the order of discovery, so the paths are put in
    // order before they are returned.
    for (const auto& [path, id] : ids) paths.push_back(path);
    return in_discovery_order(paths);
  }

  std::string skipped(const std::string& path, const std::string& pattern) const {
    // Uses at(), so a path that SetUp did not record throws instead of adding an empty identifier
    // to the map.
    return "Skipping " + path + ": its board identifier \"" + ids.at(path) +
           "\" does not match \"" + pattern + "\"\n";
  }

  // The identifier of each drive by its path, with an empty one for the drive that names none.
  std::map<std::string, std::string> ids;
};

TEST_F(DriveSelection, OnlyDrivesWhoseWholeIdentifierMatchesAreListedAndFlashed) {
  struct Case {
    std::string pattern;
    std::vector<std::string> names;  // of the matching drives
  };
  const Case cases[] = {
      {"RPI-RP2", {"RPI-RP2"}},  // the whole identifier: RPI-RP2350 does not match
      {"RPI-*", {"RPI-RP2", "RP2350"}},
      {"RPI-RP2???", {"RP2350"}},
      {"S?MD21*-v0", {"CPLAYBOOT"}},
      {"*", {"RPI-RP2", "RP2350", "CPLAYBOOT", "NOID"}},
      {"", {"NOID"}},
      {"rpi-*", {}},  // letter case counts
      {"RPI", {}},
  };
  for (const Case& c : cases) {
    std::string listing;
    std::string flashes;
    std::string skips;
    std::vector<std::string> chosen;
    // One pass in discovery order builds the expected text of both commands: a drive either gives
    // a skip line or is listed and flashed.
    for (const std::string& path : all()) {
      if (std::find(c.names.begin(), c.names.end(), fs::path(path).filename()) == c.names.end()) {
        skips += skipped(path, c.pattern);
        continue;
      }
      chosen.push_back(path);
      listing += path + " " + ids.at(path) + "\n";
      flashes += flashing(path, ids.at(path), uf2.size());
    }
    const std::string nothing =
        "No bootloader drive with a board identifier matching \"" + c.pattern + "\" found in: ";

    RunResult result = run({"--list", "--select", c.pattern});
    EXPECT_EQ(result.status, 0) << c.pattern;
    EXPECT_EQ(result.out, listing) << c.pattern;
    // The skip lines come first even when nothing is left, so the reader sees which drives were
    // there before being told that none matched.
    EXPECT_EQ(result.err, skips + (chosen.empty() ? nothing + places() + "\n" : "")) << c.pattern;

    result = run({"fw.bin", "-s", c.pattern});
    // When flashing, the closing message is the advice with the pattern in it, not the shorter one
    // that --list prints.
    EXPECT_EQ(result.err, skips + (chosen.empty() ? advice(c.pattern) : "")) << c.pattern;
    if (chosen.empty()) {
      EXPECT_EQ(result.status, 1) << c.pattern;
      EXPECT_EQ(result.out, summary + "No drive to deploy.\n") << c.pattern;
    } else {
      EXPECT_EQ(result.status, 0) << c.pattern;
      EXPECT_EQ(result.out, summary + flashes) << c.pattern;
    }
    // Drives that were left out are checked too. Each NEW.UF2 is then removed, so that the next
    // pattern starts from clean drives.
    for (const std::string& path : all()) {
      const bool wanted = std::find(chosen.begin(), chosen.end(), path) != chosen.end();
      EXPECT_EQ(flashed(path), wanted) << c.pattern << ": " << path;
      fs::remove(path + "/NEW.UF2");
    }
  }
}

TEST_F(DriveSelection, ADeviceThatDoesNotMatchEndsTheRunBeforeAnythingIsWritten) {
  const std::string device = media() + "/RPI-RP2";
  const std::string refused =
      "Not using " + device + ": its board identifier \"RPI-RP2\" does not match \"SAMD*\"\n";
  // A search passes over a drive that does not match, but a drive named with -d is what the user
  // asked for, so a mismatch ends the run. The check comes before out.uf2 is written, though after
  // the summary.
  RunResult result = run({"fw.bin", "-o", "out.uf2", "-d", device, "-s", "SAMD*"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, summary);
  EXPECT_EQ(result.err, refused);
  result = run({"--list", "-d", device, "-s", "SAMD*"});
  // --list refuses a named drive that does not match in the same way, unlike a search that finds
  // nothing, which ends with 0.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, refused);
  EXPECT_EQ(entries(), std::vector<std::string>{"fw.bin"});
  for (const std::string& path : all()) EXPECT_FALSE(fs::exists(path + "/NEW.UF2")) << path;

  result = run({"fw.bin", "-d", device, "-s", "RPI-*"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, summary + flashing(device, "RPI-RP2", uf2.size()));
  // The pattern also matches the RP2350 board, but -d limits the run to the one drive.
  for (const std::string& path : all()) EXPECT_EQ(flashed(path), path == device) << path;
}

TEST_F(DriveSelection, AWaitForAMatchGoesOnUntilOneAppears) {
  const std::string later = run_media() + "/FEATHERBOOT";
  RunOptions options;
  // Four drives are present from the start and none matches, so the wait must go on past them
  // until this one appears.
  options.while_running = [&](int) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    drive(later, "SAMD51J19A-Feather-v0");
  };
  const RunResult result = run({"fw.bin", "--wait", "5", "--select", "SAMD51*"}, options);
  EXPECT_EQ(result.status, 0) << result.err;
  std::string skips;
  // Taken after the run, when the new drive is there too; all() leaves it out because it is not in
  // `ids`.
  for (const std::string& path : all()) skips += skipped(path, "SAMD51*");
  // Each drive left out is named once, however often it is seen.
  EXPECT_EQ(result.err, skips +
                            "Waiting up to 5 s for a bootloader drive with a board identifier "
                            "matching \"SAMD51*\"...\n");
  EXPECT_EQ(result.out, summary + flashing(later, "SAMD51J19A-Feather-v0", uf2.size()));
  EXPECT_TRUE(flashed(later));
  for (const std::string& path : all()) EXPECT_FALSE(fs::exists(path + "/NEW.UF2")) << path;
}

// What every file in `dir` holds, by name.
std::map<std::string, Bytes> contents_of(const fs::path& dir) {
  // Comparing two such maps shows files that were added or removed as well as changed contents.
  std::map<std::string, Bytes> contents;
  for (const std::string& name : test::entries(dir)) contents[name] = test::read_bytes(dir / name);
  return contents;
}

// What may stand where NEW.UF2 goes, other than a regular file; `elsewhere`
// is a directory away from the drive.
struct Obstacle {
  const char* kind;  // as the message names it
  // Puts the obstacle at `path`. A plain function pointer is enough because the lambdas below
  // capture nothing.
  void (*make)(const std::string& path, const fs::path& elsewhere);
};

// One link leads to an existing file and one to a name that does not exist, since writing through
// them would do different things: overwrite the first, create the second. Opening a FIFO for
// writing normally blocks until something reads from it, so a run that opened it before checking
// would hang.
const Obstacle obstacles[] = {
    {"a symbolic link",
     [](const std::string& path, const fs::path& elsewhere) {
       test::write_text(elsewhere / "precious", "keep me");
       fs::create_symlink(elsewhere / "precious", path);
     }},
    {"a symbolic link",
     [](const std::string& path, const fs::path& elsewhere) {
       fs::create_symlink(elsewhere / "created-through-the-link", path);
     }},
    {"a FIFO", [](const std::string& path,
                  const fs::path&) { ASSERT_EQ(mkfifo(path.c_str(), 0666), 0) << path; }},
    {"a directory", [](const std::string& path, const fs::path&) { fs::create_directory(path); }},
};

TEST_F(DriveChoice, ANewUf2ThatIsNoRegularFileEndsTheRunNamingItsPath) {
  // This drive is under /media, which is searched first, so it is flashed before the blocked one
  // is reached.
  const std::string first = drive(media() + "/FIRST", "FIRST");
  for (const Obstacle& obstacle : obstacles) {
    // A new directory for each obstacle, so that files put there for one cannot be mistaken for
    // the effect of another.
    test::TempDir elsewhere;
    const std::string blocked = drive(run_media() + "/BLOCKED", "BLOCKED");
    const std::string path = blocked + "/NEW.UF2";
    obstacle.make(path, elsewhere.path());
    // Taken after the obstacle is in place, so the file behind the first link belongs to the state
    // that must stay unchanged.
    const std::map<std::string, Bytes> before = contents_of(elsewhere.path());
    const RunResult result = run({"fw.bin"});
    EXPECT_EQ(result.status, 1) << obstacle.kind;
    // Drives before it are flashed; its own line comes, then the run ends.
    EXPECT_EQ(result.out, summary + flashing(first, "FIRST", uf2.size()) + "Flashing " + blocked +
                              " (BLOCKED)\n");
    EXPECT_EQ(result.err,
              "Not writing " + path + ": it is " + obstacle.kind + ", not a regular file\n");
    // Nothing was written through a link.
    EXPECT_EQ(contents_of(elsewhere.path()), before) << obstacle.kind;
    // Clears the path for the next obstacle. The links are removed themselves, not what they point
    // to.
    fs::remove_all(blocked);
  }
}

// -o without -c writes the file whether or not a drive is found; when none
// is, a note says that no board was flashed, after the file's line, and the
// status stays 0.
TEST_F(DriveChoice, AnOutputFileWithoutADriveSaysThatOnlyTheFileWasWritten) {
  const std::string wrote = "Wrote " + std::to_string(uf2.size()) + " bytes to ";
  const std::string note = "Note: no bootloader drive found, so only ";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  // With -o - the note speaks of standard output where it would otherwise name the file. The first
  // three cases differ from the last in lacking -c: a board could have been flashed there, so the
  // user is told that none was.
  const Case cases[] = {
      {{"fw.bin", "-o", "out.uf2"},
       summary + wrote + "out.uf2.\n",
       note + "out.uf2 was written.\n"},
      {{"fw.bin", "-o", "out.uf2", "-s", "RPI-*"},
       summary + wrote + "out.uf2.\n",
       "Note: no bootloader drive with a board identifier matching \"RPI-*\" found, so only "
       "out.uf2 was written.\n"},
      // The data on standard output: every line on standard error.
      {{"fw.bin", "-o", "-"},
       std::string(uf2.begin(), uf2.end()),
       summary + wrote + "standard output.\n" + note + "standard output was written.\n"},
      // Converting only, no board was meant to be flashed.
      {{"fw.bin", "-c", "-o", "out.uf2"}, summary + wrote + "out.uf2.\n", ""},
  };
  for (const Case& c : cases) {
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, 0) << c.args[2] << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.args[2];
    EXPECT_EQ(result.err, c.err) << c.args[2];
  }
  // The data is the same whether the file was written with or without -c.
  EXPECT_EQ(test::read_bytes(dir / "out.uf2"), uf2);

  // Where both streams meet, the note follows the file's line.
  const std::string command = "cd '" + dir.path().string() + "' && USER='" + user + "' '" +
                              fs::absolute(test::uf2kit_binary()).string() +
                              "' fw.bin -o out.uf2 > both.txt 2>&1";
  // The status is 0 here, so the note is information and not an error, even though it goes to
  // standard error.
  EXPECT_EQ(std::system(command.c_str()), 0);
  const Bytes both = test::read_bytes(dir / "both.txt");
  EXPECT_EQ(std::string(both.begin(), both.end()),
            summary + wrote + "out.uf2.\n" + note + "out.uf2 was written.\n");

  // With a drive flashed there is nothing to note.
  const std::string board = drive(media() + "/RPI-RP2", "RPI-RP2");
  // The drive is made only now, because the runs above depend on finding none.
  const RunResult flashed_too = run({"fw.bin", "-o", "out.uf2"});
  EXPECT_EQ(flashed_too.status, 0) << flashed_too.err;
  EXPECT_EQ(flashed_too.err, "");
  // The file comes first and the drive after it, the same order as after a wait.
  EXPECT_EQ(flashed_too.out,
            summary + wrote + "out.uf2.\n" + flashing(board, "RPI-RP2", uf2.size()));
}

// A -d path typed with slashes at its end is named with none in every line,
// and its files with one.
using DrivePath = test::BinaryTest;

// The drive is named with -d and lies in the test's own directory, so this test needs no mount
// roots and is not skipped when /media cannot be written.
TEST_F(DrivePath, ASlashAtTheEndOfTheDevicePathIsNotDoubled) {
  const Bytes image = test::random_bytes(300, 4);
  const Bytes uf2 = convert_to_uf2(image, Uf2Settings{});
  test::write_bytes(file("fw.bin"), image);
  const std::string summary =
      "Converting to uf2, output size: " + std::to_string(uf2.size()) + ", start address: 0x2000\n";
  const std::string board = file("BOOT").string();
  make_drive(board, "UF2 Bootloader v3.0\r\nBoard-ID: RPI-RP2\r\n");
  const std::string missing = file("GONE").string();
  // A directory that exists but has no information file, as opposed to GONE, which is not there at
  // all.
  fs::create_directory(file("EMPTY"));
  const std::string empty = file("EMPTY").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // With -w and the drive already present, no waiting line is printed. Without -w an existing
  // directory that is no drive is refused at once. For "///" the trailing slashes cannot all go,
  // as nothing would be left, so it is shown as "/" and its file as /INFO_UF2.TXT.
  const Case cases[] = {
      {{"fw.bin", "-d", board + "/"}, 0, summary + flashing(board, "RPI-RP2", uf2.size()), ""},
      {{"fw.bin", "-d", board + "///", "-w", "1"},
       0,
       summary + flashing(board, "RPI-RP2", uf2.size()),
       ""},
      {{"--list", "-d", board + "/"}, 0, board + " RPI-RP2\n", ""},
      {{"fw.bin", "-d", empty + "/"},
       1,
       summary,
       "Not a bootloader drive: " + empty + " (no INFO_UF2.TXT there)\n"},
      {{"fw.bin", "-d", missing + "//", "-w", "1"},
       1,
       summary,
       "Waiting up to 1 s for " + missing +
           "/INFO_UF2.TXT...\nGave up after 1 s: no bootloader "
           "drive at " +
           missing + "\n"},
      // The root keeps its one slash, and its files get no second.
      {{"--list", "-d", "///", "-w", "1"},
       1,
       "",
       "Waiting up to 1 s for /INFO_UF2.TXT...\nGave up after 1 s: no bootloader drive at /\n"},
  };
  for (const Case& c : cases) {
    // Removes what an earlier case wrote, so that the check for the file tells about this run.
    fs::remove(board + "/NEW.UF2");
    const RunResult result = run(c.args);
    EXPECT_EQ(result.status, c.status) << c.args[2] << ": " << result.err;
    EXPECT_EQ(result.out, c.out) << c.args[2];
    EXPECT_EQ(result.err, c.err) << c.args[2];
    // A status of 0 is not enough to expect a file: --list also succeeds on this drive, and it
    // must not write to it.
    const bool flashed = c.args[0] == "fw.bin" && c.status == 0;
    EXPECT_EQ(fs::exists(board + "/NEW.UF2"), flashed) << c.args[2];
    if (flashed) {
      EXPECT_EQ(test::read_bytes(board + "/NEW.UF2"), uf2) << c.args[2];
    }
  }
}

}  // namespace
}  // namespace uf2kit
