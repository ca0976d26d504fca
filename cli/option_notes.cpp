/*
 * Names, on the stream given, the options that the chosen mode ignores; it changes no option and
 * stops no run. A listing comes first: its unused options are gathered into one sentence and the
 * function returns. Otherwise --info or --convert sets the mode, and each ignored option gets a
 * line of its own.
 */
#include "cli/option_notes.h"

#include <ostream>
#include <string>
#include <vector>

namespace uf2kit {

namespace {

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& items) {
  std::string text;
  // The separator goes before each item, and the first item is tested for before the last, so a
  // lone item gets no " and ".
  for (std::size_t i = 0; i < items.size(); ++i)
    text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
  return text;
}

// The order of these tests is the order of the names in the note. An optional counts by being
// present, not by its value, so --gap-fill 0 is named too. An option the listing starts to use
// must be dropped from here.
std::vector<std::string> unused_by_list(const Options& options) {
  std::vector<std::string> unused;
  if (options.input) unused.push_back("INPUT");
  if (options.base) unused.push_back("--base");
  if (options.output) unused.push_back("--output");
  if (options.convert) unused.push_back("--convert");
  if (options.family) unused.push_back("--family");
  if (options.carray) unused.push_back("--carray");
  if (options.info) unused.push_back("--info");
  if (options.name) unused.push_back("--name");
  if (options.expect_restart) unused.push_back("--expect-restart");
  if (options.as) unused.push_back("--as");
  if (options.gap_fill) unused.push_back("--gap-fill");
  if (options.unchecked) unused.push_back("--unchecked");
  return unused;
}

}  // namespace

void note_options_unused_by_mode(const Options& options, std::ostream& err) {
  if (options.list) {
    const std::vector<std::string> unused = unused_by_list(options);
    if (!unused.empty())
      err << "Note: " << listed(unused) << (unused.size() == 1 ? " has" : " have")
          << " no effect with --list: it only lists the drives\n";
    return;
  }
  // --info wins when both are given, so --convert is then itself reported as unused further down.
  const char* mode = options.info ? "--info" : options.convert ? "--convert" : nullptr;
  if (mode == nullptr) return;
  const auto note = [&err, mode](const char* option) {
    err << "Note: " << option << " has no effect with " << mode << ": nothing is flashed\n";
  };
  if (options.device_path) note("--device");
  if (options.select) note("--select");
  if (options.wait) note("--wait");
  if (options.touch) note("--touch");
  if (options.expect_restart) note("--expect-restart");
  if (options.unchecked) note("--unchecked");
  if (options.info) {
    // --info describes the input as it is: nothing is converted, so nothing
    // that shapes or names an output counts.
    const auto unwritten = [&err](const char* option) {
      err << "Note: " << option << " has no effect with --info: nothing is written\n";
    };
    if (options.output) unwritten("--output");
    if (options.convert) unwritten("--convert");
    if (options.family) unwritten("--family");
    if (options.carray) unwritten("--carray");
    if (options.name) unwritten("--name");
  }
}

}  // namespace uf2kit
