// Which bootloader drives a run lists or flashes: the one -d names or those
// discovery finds, kept only when their board identifier matches --select,
// and waited for with --wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace uf2kit {

// How long a wait sleeps between two looks: about four looks a second.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{250};

// A wait longer than this is a wait without end in practice; the bound keeps
// the clock's arithmetic within range for any number of seconds accepted.
inline constexpr std::int64_t LONGEST_WAIT_SECONDS = 10LL * 366 * 24 * 60 * 60;

// How many block devices passed over are named when no drive is found; the
// rest are counted.
inline constexpr std::size_t MOST_PASSED_OVER_NAMED = 10;

struct DriveRequest {
  std::optional<std::string> device_path;   // -d: this drive alone
  std::optional<std::string> pattern;       // --select: board identifiers kept
  std::optional<std::int64_t> wait;         // --wait: seconds, at least 1
  std::optional<std::string> touched = {};  // --touch: the port reset right before
};

struct ChosenDrives {
  std::vector<std::string> drives;  // in discovery order
  std::vector<std::string> places;  // where discovery looked; empty with -d
  // Why each block device discovery looked into was not taken (see
  // DriveSearch::passed_over); empty with -d.
  std::vector<std::string> passed_over = {};
};

// Looks for the drives the request asks for. Each drive left out for its
// board identifier is named on `err` once. When none is found and `wait` is
// set, `err` gets one line saying so and the search is repeated every
// POLL_INTERVAL until a drive is found or the time is up.
//
// Throws Failure (status 1) when -d names no bootloader drive or one whose
// identifier does not match (without a wait), and when a wait ends with no
// drive: then the block devices passed over follow the time-out line, and
// after a touch the last line says what to try. Without a wait and without
// -d, finding none is no failure: the result is empty.
ChosenDrives choose_drives(const DriveRequest& request, std::ostream& err);

// What a run that found no drive to flash says on standard error after "No
// drive to deploy.": where discovery looked, what to try, and the block
// devices passed over.
std::string no_drive_advice(const DriveRequest& request, const ChosenDrives& chosen);

// "No bootloader drive found in: " and the places, or with a pattern "No
// bootloader drive with a board identifier matching ..." and so on, then the
// block devices passed over: what a --list that found nothing says on
// standard error.
std::string nothing_found(const DriveRequest& request, const ChosenDrives& chosen);

// "Note: no bootloader drive found, so only NAME was written.", then the
// block devices passed over: what a run that wrote its -o file and found no
// drive says on standard error.
std::string only_file_written(const DriveRequest& request, const ChosenDrives& chosen,
                              const std::string& name);

}  // namespace uf2kit
