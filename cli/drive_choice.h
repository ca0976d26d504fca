// Which bootloader drives a run lists or flashes: the one -d names or those
// discovery finds, kept only when their board identifier matches --select,
// and waited for with --wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/timing.h"

namespace uf2kit {

struct DriveRequest {
  std::optional<std::string> device_path;  // -d: this drive alone
  std::optional<std::string> pattern;      // --select: board identifiers kept
  std::optional<std::int64_t> wait;        // --wait: seconds, at least 1
};

struct ChosenDrives {
  std::vector<std::string> drives;  // in discovery order
  std::vector<std::string> places;  // where discovery looked; empty with -d
};

// Looks for the drives the request asks for. Each drive left out for its
// board identifier is named on `err` once. When none is found and `wait` is
// set, `err` gets one line saying so and the search is repeated every
// POLL_INTERVAL until a drive is found or the time is up.
//
// Throws Failure (status 1) when -d names no bootloader drive or one whose
// identifier does not match (without a wait), and when a wait ends with no
// drive. Without a wait and without -d, finding none is no failure: the
// result is empty.
ChosenDrives choose_drives(const DriveRequest& request, std::ostream& err);

// What a run that found no drive to flash says on standard error after "No
// drive to deploy.": where discovery looked and what to try.
std::string no_drive_advice(const DriveRequest& request, const std::vector<std::string>& places);

// "No bootloader drive found in: " and the places, or with a pattern "No
// bootloader drive with a board identifier matching ..." and so on: what a
// --list that found nothing says on standard error.
std::string nothing_found(const DriveRequest& request, const std::vector<std::string>& places);

}  // namespace uf2kit
