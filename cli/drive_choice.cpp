#include "cli/drive_choice.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <ostream>
#include <thread>
#include <utility>

#include "cli/failure.h"
#include "drives/block_volume.h"
#include "drives/drives.h"
#include "drives/native_path.h"

namespace uf2kit {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A drive left out because its board identifier does not match.
struct Skipped {
  std::string drive;
  std::string id;
  bool operator==(const Skipped&) const = default;
};

// What one look found.
struct Look {
  std::vector<std::string> matching;
  std::vector<Skipped> skipped;
  std::vector<std::string> places;
  bool device_missing = false;                // -d names no bootloader drive (yet)
  std::vector<std::string> unreadable = {};   // -d names a device that cannot be looked into
  std::vector<std::string> passed_over = {};  // block devices discovery did not take
};

std::string quoted(const std::string& text) { return "\"" + printable(text) + "\""; }

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// Named as discovery names it, with the separator the drive path uses.
std::string information_file_of(const std::string& drive) {
  return drive_file(drive, INFO_FILE.substr(1));
}

// " with a board identifier matching "PATTERN"", or nothing without one.
std::string matching_clause(const DriveRequest& request) {
  return request.pattern ? " with a board identifier matching " + quoted(*request.pattern) : "";
}

// The drives among `drives` that the pattern keeps, and those it does not.
Look filtered(const DriveRequest& request, const std::vector<std::string>& drives) {
  Look look;
  for (const std::string& drive : drives) {
    if (!request.pattern) {
      look.matching.push_back(drive);
      continue;
    }
    const std::string id = board_id(drive);
    if (board_id_matches(*request.pattern, id))
      look.matching.push_back(drive);
    else
      look.skipped.push_back({drive, id});
  }
  return look;
}

// One look, done by `deadline` as far as discovery can be bounded (a slow
// wmic on Windows is ended then).
Look look_once(const DriveRequest& request, Clock::time_point deadline) {
  if (request.device_path) {
    if (!has_info_file(*request.device_path)) {
      // A block device the user may not read says so, with what to do.
      Look missing;
      missing.device_missing = true;
      if (const auto hint = unreadable_block_device(*request.device_path))
        missing.unreadable.push_back(*hint);
      return missing;
    }
    return filtered(request, {*request.device_path});
  }
  const DriveSearch search = search_drives(deadline);
  Look look = filtered(request, search.drives);
  look.places = search.places;
  look.passed_over = search.passed_over;
  return look;
}

// When -d names a device that cannot be looked into, that may be why it
// holds no drive: it is named, with what to do.
void report_unreadable(const Look& look, std::ostream& err) {
  if (!look.matching.empty()) return;
  for (const std::string& line : look.unreadable) err << line << '\n';
  err.flush();
}

std::string skip_line(const DriveRequest& request, const Skipped& skipped) {
  return "Skipping " + skipped.drive + ": its board identifier " + quoted(skipped.id) +
         " does not match " + quoted(*request.pattern) + "\n";
}

// Names the skipped drives not in `reported` yet, and returns all named so far.
std::vector<Skipped> report_skipped(const DriveRequest& request, const Look& look,
                                    std::vector<Skipped> reported, std::ostream& err) {
  for (const Skipped& skipped : look.skipped) {
    if (std::find(reported.begin(), reported.end(), skipped) != reported.end()) continue;
    err << skip_line(request, skipped);
    reported.push_back(skipped);
  }
  err.flush();
  return reported;
}

// What is wrong with the path -d names: it is missing, neither a directory
// nor a block device, or one without the information file.
std::string why_no_drive(const std::string& device) {
  std::error_code error;
  const fs::file_status status = fs::status(native_path(device), error);
  if (status.type() == fs::file_type::not_found) return " does not exist";
  if (!error && status.type() != fs::file_type::directory && status.type() != fs::file_type::block)
    return " is not a directory";
  return " (no " + std::string(INFO_FILE).substr(1) + " there)";
}

// Without a wait, -d must name a bootloader drive that matches, now: one that
// does not ends the run.
void check_device_at_once(const DriveRequest& request, const Look& look) {
  const std::string& device = *request.device_path;
  if (look.device_missing && !look.unreadable.empty())
    fail_on_standard_error(look.unreadable.front());
  if (look.device_missing)
    fail_on_standard_error("Not a bootloader drive: " + device + why_no_drive(device));
  if (look.matching.empty())
    fail_on_standard_error("Not using " + device + ": its board identifier " +
                           quoted(look.skipped.front().id) + " does not match " +
                           quoted(*request.pattern));
}

// True when -d names a device node, which holds a volume rather than files:
// a block device, or on Linux a path in /dev that may become one.
bool names_device_node(const std::string& path) {
#if defined(__linux__)
  if (path.starts_with("/dev/")) return true;
#endif
  return is_block_device(path);
}

std::string waiting_line(const DriveRequest& request, std::int64_t seconds) {
  std::string what = "a bootloader drive";
  if (request.device_path)
    what = names_device_node(*request.device_path)
               ? "a bootloader volume on " + *request.device_path
               : information_file_of(*request.device_path);
  return "Waiting up to " + std::to_string(seconds) + " s for " + what + matching_clause(request) +
         "...\n";
}

// The lines that name the block devices passed over, at most
// MOST_PASSED_OVER_NAMED, each after a line end.
std::string passed_over_lines(const std::vector<std::string>& passed_over) {
  std::string lines;
  const std::size_t named = std::min(passed_over.size(), MOST_PASSED_OVER_NAMED);
  for (std::size_t i = 0; i < named; ++i) lines += "\n" + passed_over[i];
  if (passed_over.size() > named)
    lines += "\nand " + std::to_string(passed_over.size() - named) + " more";
  return lines;
}

// After a touch, the drive that did not come may be a board whose program
// does not reset on the open at 1200 baud: what to do then.
std::string touch_hint(const DriveRequest& request) {
  if (!request.touched) return "";
  return "\nNo bootloader drive appeared after touching " + *request.touched +
         ": its program may not reset on a 1200-baud open; put the board in bootloader mode by "
         "hand and run again without -t.";
}

std::string time_out_message(const DriveRequest& request, std::int64_t seconds, const Look& last) {
  const std::string where = request.device_path
                                ? " at " + *request.device_path
                                : (last.places.empty() ? "" : " in: " + joined(last.places));
  return "Gave up after " + std::to_string(seconds) + " s: no bootloader drive" +
         matching_clause(request) + where + passed_over_lines(last.passed_over) +
         touch_hint(request);
}

ChosenDrives chosen(Look look) {
  return {std::move(look.matching), std::move(look.places), std::move(look.passed_over)};
}

// Looks again every POLL_INTERVAL until `deadline`, the last time when the
// time is up; `last` is the look before, which may have taken all the time.
ChosenDrives wait_for_drive(const DriveRequest& request, Clock::time_point deadline, Look last,
                            std::vector<Skipped> reported, std::ostream& err) {
  const std::int64_t seconds = *request.wait;
  err << waiting_line(request, seconds) << std::flush;
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::min<Clock::duration>(POLL_INTERVAL, deadline - Clock::now()));
    last = look_once(request, deadline);
    reported = report_skipped(request, last, std::move(reported), err);
    if (!last.matching.empty()) return chosen(std::move(last));
  }
  report_unreadable(last, err);
  fail_on_standard_error(time_out_message(request, seconds, last));
}

}  // namespace

ChosenDrives choose_drives(const DriveRequest& request, std::ostream& err) {
  // A wait's time counts from the first look.
  const Clock::time_point deadline =
      request.wait
          ? Clock::now() + std::chrono::seconds(std::min(*request.wait, LONGEST_WAIT_SECONDS))
          : Clock::time_point::max();
  Look first = look_once(request, deadline);
  if (request.device_path && !request.wait) {
    check_device_at_once(request, first);
    return chosen(std::move(first));
  }
  std::vector<Skipped> reported = report_skipped(request, first, {}, err);
  if (!first.matching.empty()) return chosen(std::move(first));
  if (!request.wait) return chosen(std::move(first));
  return wait_for_drive(request, deadline, std::move(first), std::move(reported), err);
}

std::string no_drive_advice(const DriveRequest& request, const ChosenDrives& chosen) {
  const std::string where = chosen.places.empty() ? "" : " in: " + joined(chosen.places);
  return "No bootloader drive" + matching_clause(request) + where +
         ". Put the board in bootloader mode, or use -w SECONDS to wait for it, -d PATH to name "
         "its drive, or -c to only convert." +
         passed_over_lines(chosen.passed_over);
}

std::string nothing_found(const DriveRequest& request, const ChosenDrives& chosen) {
  return "No bootloader drive" + matching_clause(request) + " found in: " + joined(chosen.places) +
         passed_over_lines(chosen.passed_over);
}

std::string only_file_written(const DriveRequest& request, const ChosenDrives& chosen,
                              const std::string& name) {
  return "Note: no bootloader drive" + matching_clause(request) + " found, so only " + name +
         " was written." + passed_over_lines(chosen.passed_over);
}

}  // namespace uf2kit
