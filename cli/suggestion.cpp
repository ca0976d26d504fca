/*
 * Finds the likeliest known name for a mistyped word with a table of edit distances. closest_name
 * scores the typed word against each name in full and against its longer beginnings, and keeps the
 * lowest score within the limit. Nothing is kept between calls.
 */
#include "cli/suggestion.h"

#include <algorithm>
#include <vector>

namespace uf2kit {

namespace {

// Edits between a and b: insertions, deletions, substitutions and swaps of
// two neighbouring letters, the typist's usual slip ("famliy").
std::size_t edits_between(std::string_view a, std::string_view b) {
  const std::size_t columns = b.size() + 1;
  std::vector<std::size_t> d((a.size() + 1) * columns);
  const auto at = [&d, columns](std::size_t i, std::size_t j) -> std::size_t& {
    return d[i * columns + j];
  };
  for (std::size_t i = 0; i <= a.size(); ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= b.size(); ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t changed = a[i - 1] == b[j - 1] ? 0 : 1;
      at(i, j) = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + changed});
      // A swap costs one edit on top of the cell two back both ways: for "ab" and "ba", at(2, 2)
      // drops from 2 to 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        at(i, j) = std::min(at(i, j), at(i - 2, j - 2) + 1);
    }
  }
  return at(a.size(), b.size());
}

constexpr std::size_t SHORTEST_BEGINNING = 3;

// The fewest edits from `typed` to `name` or a beginning of it.
std::size_t edits_to_name_or_beginning(std::string_view typed, std::string_view name) {
  std::size_t fewest = edits_between(typed, name);
  for (std::size_t length = SHORTEST_BEGINNING; length < name.size(); ++length)
    fewest = std::min(fewest, edits_between(typed, name.substr(0, length)));
  return fewest;
}

}  // namespace

std::optional<std::string_view> closest_name(std::string_view typed,
                                             std::span<const std::string_view> known) {
  const std::size_t allowed = typed.size() <= 4 ? 1 : 2;
  std::optional<std::string_view> closest;
  // Starting one past the limit lets the strict comparison below reject names too far off and keep
  // the first of equals.
  std::size_t fewest = allowed + 1;
  for (const std::string_view name : known) {
    const std::size_t edits = edits_to_name_or_beginning(typed, name);
    if (edits < fewest) {
      fewest = edits;
      closest = name;
    }
  }
  return closest;
}

}  // namespace uf2kit
