// How long the command line waits and how often it looks: for a drive to
// appear, for a board to restart after its last block, and after a touch.
#pragma once

#include <chrono>
#include <cstdint>

namespace uf2kit {

// How long a wait sleeps between two looks: about four looks a second.
inline constexpr std::chrono::milliseconds POLL_INTERVAL{250};

// A wait longer than this is a wait without end in practice; the bound keeps
// the clock's arithmetic within range for any number of seconds accepted.
inline constexpr std::int64_t LONGEST_WAIT_SECONDS = 10LL * 366 * 24 * 60 * 60;

// How long drives are looked for after a touch when --wait does not say: a
// board restarts into its bootloader and shows its drive within seconds.
inline constexpr std::int64_t TOUCH_WAIT_SECONDS = 10;

// How long a drive whose last piece could not be flushed, or whose file
// could not be closed, is given to vanish, restarting, before that counts as
// a failure; and how often it is looked at meanwhile.
inline constexpr std::chrono::milliseconds RESTART_GRACE{1000};
inline constexpr std::chrono::milliseconds GRACE_POLL{50};

}  // namespace uf2kit
