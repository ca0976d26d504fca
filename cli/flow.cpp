#include "cli/flow.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/drive_choice.h"
#include "cli/failure.h"
#include "cli/files.h"
#include "cli/flash.h"
#include "cli/info.h"
#include "cli/input_files.h"
#include "cli/input_notes.h"
#include "cli/integer_syntax.h"
#include "cli/option_notes.h"
#include "cli/serial_port.h"
#include "cli/standard_streams.h"
#include "drives/block_volume.h"
#include "drives/drives.h"
#include "drives/native_path.h"
#include "formats/uf2_blocks.h"
#include <uf2kit/carray.h>
#include <uf2kit/conversion.h>
#include <uf2kit/drives.h>
#include <uf2kit/error.h>
#include <uf2kit/format.h>
#include <uf2kit/hex.h>
#include <uf2kit/uf2.h>

namespace uf2kit {

namespace {

// True when `text` is a decimal number but for a leading 0 (as in 010 or
// -0_7): a number meant as octal, which the integer syntax writes 0o10.
bool is_decimal_with_leading_zero(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string_view::npos) return false;
  text = text.substr(begin, text.find_last_not_of(" \t\n\r\f\v") - begin + 1);
  if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
  if (text.size() < 2 || text.front() != '0') return false;
  const std::size_t rest = text.find_first_not_of("0_");
  return rest != std::string_view::npos && parse_integer(text.substr(rest)).has_value() &&
         text.substr(rest).find_first_not_of("0123456789_") == std::string_view::npos;
}

// An address typed for --base ("base address") or after an input's @ ("address").
std::int64_t address_from(const std::string& text, const std::string& what) {
  const auto parsed = parse_integer(text);
  const std::string invalid = "Invalid " + what + " \"" + text + "\": ";
  if (!parsed && is_decimal_with_leading_zero(text))
    fail_on_standard_error(invalid +
                           "a decimal number other than 0 may not begin with 0; write 0o for "
                           "octal, 0x for hexadecimal");
  if (!parsed) fail_on_standard_error(invalid + "not an integer");
  if (parsed->out_of_range) fail_on_standard_error(invalid + "out of the 64-bit range");
  return parsed->value;
}

std::int64_t start_address_from(const std::string& base) {
  return address_from(base, "base address");
}

std::int64_t family_from(const std::string& family) {
  if (const auto id = family_by_name(family)) return *id;
  // A number of any size is accepted here (beyond 64 bits it is kept
  // clamped): like any value outside 32 bits it fails only once a block
  // would carry it, and the message shows it as typed.
  if (const auto parsed = parse_integer(family)) return parsed->value;
  std::string names;
  for (const Family& known : families)
    names += (names.empty() ? "" : ", ") + std::string(known.name);
  fail_on_report_stream("Family ID needs to be a number or one of: " + names);
}

// What the numbers the user typed look like in a message: as typed.
std::string as_typed(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string::npos) return text;
  return text.substr(begin, text.find_last_not_of(" \t\n\r\f\v") - begin + 1);
}

void report_written(std::ostream& out, std::uint64_t size, const std::string& name) {
  out << "Wrote " << size << " bytes to " << name << ".\n";
}

DriveRequest drive_request(const Options& options) {
  std::optional<std::int64_t> wait = options.wait;
  if (options.touch && !wait) wait = TOUCH_WAIT_SECONDS;
  return {options.device_path, options.select, wait};
}

// --touch: resets a running board into its bootloader, right before its drive
// is looked for. A port that does not exist is no failure: the board may be
// in its bootloader already, which has no serial port. Returns the port
// when it was touched.
std::optional<std::string> touch_board(const Options& options, std::ostream& err) {
  if (!options.touch) return std::nullopt;
  const std::string& port = *options.touch;
  const bool touched = touch_serial_port(port) != TouchResult::no_such_port;
  if (!touched)
    err << "Note: " << port
        << " does not exist, so no board was touched; looking for one already in its "
           "bootloader\n";
  else
    err << "Touched " << port << " at " << TOUCH_BAUD
        << " baud; waiting for the bootloader drive...\n";
  err.flush();
  return touched ? options.touch : std::nullopt;
}

// --list: one line per drive on `out`, or one JSON document with --json;
// when there is none, where discovery looked goes to `err`.
void list(const Options& options, std::ostream& out, std::ostream& err) {
  DriveRequest request = drive_request(options);
  request.touched = touch_board(options, err);
  const ChosenDrives chosen = choose_drives(request, err);
  if (chosen.drives.empty()) err << nothing_found(request, chosen) << '\n';
  if (!options.json) return list_drives(out, chosen.drives);
  std::vector<DriveListing> listing;
  for (const std::string& drive : chosen.drives)
    listing.push_back({drive, board_id(drive), board_flash(drive)});
  out << drive_list_json(listing);
}

}  // namespace

ConversionSettings settings_from(const Options& options) {
  ConversionSettings settings;
  if (options.base) {
    settings.appstartaddr = start_address_from(*options.base);
    settings.base_text = as_typed(*options.base);
  }
  if (options.family) {
    // Family 0 is no family.
    if (const std::int64_t id = family_from(*options.family); id != 0) settings.familyid = id;
    settings.family_text = as_typed(*options.family);
  }
  // -O names the output; --carray beside it has no effect.
  if (options.as) settings.output = output_kind_named(*options.as);
  settings.carray = options.carray && !options.as;
  settings.gap_fill = options.gap_fill.value_or(0);
  settings.carray_name = options.name.value_or(std::string(DEFAULT_CARRAY_NAME));
  return settings;
}

namespace {

InputSource open_input_named(const std::string& input) {
  return input == STANDARD_STREAM ? open_standard_input() : open_input(input);
}

// One INPUT argument, read: the file and, for FILE@ADDRESS, the address.
struct InputFile {
  std::string argument;  // as typed
  std::string path;      // the file read, or "-"
  std::optional<std::int64_t> address;
  InputSource source;  // read in pieces as the conversion asks
  Format format = Format::binary;

  // How messages name the input: as typed, standard input by its name.
  std::string name() const { return argument == STANDARD_STREAM ? "standard input" : argument; }
};

bool file_exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(native_path(path), error);
}

// The file an argument names exactly when there is one (names may hold @);
// else the argument up to its last @, with the address after it.
InputFile read_input_file(const std::string& argument) {
  InputFile input{argument, argument, std::nullopt, {}, Format::binary};
  const std::size_t at = argument.rfind('@');
  if (at != std::string::npos && argument != STANDARD_STREAM && !file_exists(argument)) {
    input.path = argument.substr(0, at);
    input.address = address_from(argument.substr(at + 1), "address");
  }
  input.source = open_input_named(input.path);
  input.format = detect_format(input.source);
  // Record text saved as UTF-16 would go out byte for byte as an image.
  if (input.format == Format::binary && is_utf16_record_text(input.source))
    fail_on_standard_error(input.name() + " is UTF-16 text; save it as ASCII or UTF-8");
  return input;
}

std::vector<InputFile> read_inputs(const Options& options) {
  std::vector<InputFile> inputs;
  inputs.push_back(read_input_file(*options.input));
  for (const std::string& more : options.more_inputs) inputs.push_back(read_input_file(more));
  return inputs;
}

std::vector<ConversionInput> conversion_inputs(const std::vector<InputFile>& inputs) {
  std::vector<ConversionInput> list;
  for (const InputFile& input : inputs)
    list.push_back({input.source, input.format, input.address, input.name()});
  return list;
}

// Options that these inputs make pointless, each named in a note on standard
// error: the run goes on as it would without them.
void note_options_without_effect(const Options& options, const std::vector<InputFile>& inputs,
                                 std::ostream& err) {
  std::vector<std::string> lines;
  const auto note = [&lines](const std::string& line) {
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  };
  bool base_places = false;
  for (const InputFile& input : inputs)
    base_places = base_places || (input.format == Format::binary && !input.address);
  for (const InputFile& input : inputs) {
    const Format format = input.format;
    const std::string name = std::string(format_name(format)) + " input";
    if (options.base && !base_places && format != Format::binary)
      note("Note: --base has no effect on " + name + ": the file gives the addresses");
    if (options.carray && !options.as && !options.info && format != Format::binary)
      note("Note: --carray has no effect on " + name + ": only a binary image becomes a C array");
    // -f picks a family among several, and names the family of UF2 written.
    if (options.family && format == Format::uf2 && inputs.size() == 1 && !options.as &&
        !options.info &&
        families_of(good_blocks(input.source, [](std::string_view) {})).size() <= 1)
      note("Note: --family has no effect on UF2 input: it is unpacked to a binary image");
  }
  if (options.base && !base_places && inputs.size() > 1 &&
      std::any_of(inputs.begin(), inputs.end(),
                  [](const InputFile& input) { return input.format == Format::binary; }))
    note("Note: --base has no effect: every binary image has its @ADDRESS");
  if (options.carray && options.as && !options.info)
    note("Note: --carray has no effect with --as: it chooses the output");
  if (options.name && !options.carray && !(options.as && *options.as == "c") && !options.info)
    note("Note: --name has no effect without --carray");
  for (const std::string& line : lines) err << line << '\n';
}

// What the blocks sent to the drives carry: a UF2 input's own blocks, or
// those the conversion makes (one more pass over them: each drive's
// CURRENT.UF2 is held against their families and addresses).
ImageBlocks blocks_for_drives(const Conversion& conversion, const InputSource& input,
                              bool single_input) {
  if (conversion.blocks_as_input) return blocks_of_uf2(input);
  ImageBlocks blocks = blocks_of_uf2_stream(conversion.blocks);
  blocks.binary_input = single_input && conversion.input == Format::binary;
  return blocks;
}

// Whether the progress line is shown: --progress, or by default when
// standard error is a terminal.
bool shows_progress(ProgressWhen when) {
  switch (when) {
    case ProgressWhen::always: return true;
    case ProgressWhen::never: return false;
    case ProgressWhen::automatic: break;
  }
  return standard_error_is_terminal();
}

// A HEX file that stops without its end-of-file record may have been cut short.
// Writers put that record last: the last lines are where it is looked for.
void note_missing_end_of_file(const InputFile& input, std::ostream& err) {
  if (input.format != Format::hex) return;
  const std::uint64_t size = input.source.size;
  const std::uint64_t from = size > FORMAT_HEAD ? size - FORMAT_HEAD : 0;
  Bytes tail(static_cast<std::size_t>(size - from));
  input.source.read_at(from, tail);
  std::string_view lines = text_of(tail);
  // The first line of a tail that begins inside a line is not a whole one.
  if (from > 0) lines.remove_prefix(std::min(lines.size(), lines.find('\n') + 1));
  if (has_end_of_file_record(lines)) return;
  err << "Note: " << display_name(input.path)
      << " has no end-of-file record (:00000001FF); it may have been cut short.\n";
}

void describe(const Options& options, const ConversionSettings& settings,
              const std::vector<InputFile>& inputs, std::ostream& out, std::ostream& err) {
  // Described whole, as --info reads every record of an input.
  std::vector<Bytes> contents;
  for (const InputFile& input : inputs)
    contents.push_back(head_of(input.source, input.source.size));
  std::vector<InfoSubject> subjects;
  for (std::size_t i = 0; i < inputs.size(); ++i)
    subjects.push_back({inputs[i].argument, contents[i], inputs[i].format,
                        inputs[i].address.value_or(settings.appstartaddr)});
  std::optional<std::vector<AddressRange>> image;
  if (inputs.size() > 1) {
    ConversionSettings gather = settings;
    gather.output = OutputKind::hex;  // the output that refuses no image
    const std::vector<ConversionInput> list = conversion_inputs(inputs);
    image = plan_conversion(list, gather, [](std::string_view) {}).ranges;
  }
  const std::string description =
      options.json ? info_json(subjects, image) : info_text(subjects, image);
  for (const InputFile& input : inputs) note_missing_end_of_file(input, err);
  for (std::size_t i = 0; i < inputs.size(); ++i)
    note_unlikely_input(inputs[i].argument, contents[i], inputs[i].format, options.carray, err);
  out << description;
}

// -o never writes onto a disk: its partition table, boot sector and FATs
// would go. Where the device holds a bootloader volume, -d was meant.
void refuse_block_device(const std::string& output) {
  const std::string path = output == STANDARD_STREAM ? "/dev/stdout" : output;
  if (!is_block_device(path)) return;
  const std::string named = output == STANDARD_STREAM ? "standard output" : output;
  std::string message = "Not writing " + named + ": it is a block device";
  if (output != STANDARD_STREAM && look_into_volume(path).bootloader)
    message += "; to flash a board's volume, use -d " + output;
  fail_on_standard_error(message);
}

// The named output: a file, or standard output for "-". Returns its name as
// the lines name it.
std::string write_output(const std::string& output, const Conversion& conversion,
                         std::ostream& progress) {
  refuse_block_device(output);
  if (output == STANDARD_STREAM) {
    write_standard_output(conversion.write);
    report_written(progress, conversion.size, "standard output");
    return "standard output";
  }
  replace_file(output, conversion.write);
  report_written(progress, conversion.size, output);
  return output;
}

// A refusal of the input's own content, led by the input's name and the
// faulty line as compilers give them ("bad.hex:3: checksum ..."), which
// editors and IDEs turn into a link to the line.
[[noreturn]] void refuse_input(const std::string& input, const InputError& fault) {
  std::string place = display_name(input);
  if (fault.line()) place += ":" + std::to_string(*fault.line());
  fail_on_standard_error(place + ": " + fault.reason());
}

[[noreturn]] void refuse_carray_on_drive() {
  fail_on_standard_error("A C array cannot be flashed to a drive; add -c to write it to a file");
}

// Progress lines go to `progress`; what the drive search says goes to `err`.
void convert_and_deliver(const Options& options, const ConversionSettings& settings,
                         const std::vector<InputFile>& inputs, std::ostream& progress,
                         std::ostream& err) {
  const std::vector<ConversionInput> list = conversion_inputs(inputs);
  const Conversion conversion = plan_conversion(
      list, settings, [&progress](std::string_view line) { progress << line << '\n'; });
  for (const InputFile& input : inputs) {
    note_missing_end_of_file(input, err);
    // Only for an input the conversion takes: one it refuses says why itself.
    note_unlikely_input(input.argument, input.source, input.format, options.carray, err);
  }
  progress << "Converting to " << extension(conversion.output)
           << ", output size: " << conversion.size
           << ", start address: " << format_hex(conversion.start_address) << '\n';

  // C text from --carray has no place on a board; any other output's image
  // goes to the boards as UF2 blocks.
  const bool flashable = static_cast<bool>(conversion.blocks);
  std::optional<std::string> output = options.output;
  DriveRequest request = drive_request(options);
  ChosenDrives chosen;
  if (options.convert) {
    if (!output) output = "flash." + std::string(extension(conversion.output));
  } else {
    // Resetting a board whose drive could only be refused would leave it
    // waiting in its bootloader for nothing.
    if (options.touch && !flashable) refuse_carray_on_drive();
    // Nor one whose output cannot be written.
    if (options.touch && output && !output->empty() && *output != STANDARD_STREAM)
      check_output_path(*output);
    request.touched = touch_board(options, err);
    chosen = choose_drives(request, err);
  }
  const std::vector<std::string>& drives = chosen.drives;

  if (!drives.empty() && !flashable) refuse_carray_on_drive();
  const FlashImage image{
      conversion.blocks, conversion.blocks_size,
      drives.empty() ? ImageBlocks{}
                     : blocks_for_drives(conversion, inputs.front().source, inputs.size() == 1),
      options.select};
  if (!drives.empty() && image.size == 0)
    err << "Note: the image is empty; the drive gets an empty NEW.UF2.\n";
  const bool uf2_file = output && !output->empty() && conversion.output == OutputKind::uf2;
  if (conversion.runs_note && (uf2_file || !drives.empty())) err << *conversion.runs_note << '\n';

  if (output && !output->empty()) {
    const std::string written = write_output(*output, conversion, progress);
    // The file alone is no failure, but a user who expected a board flashed
    // is told.
    if (!options.convert && drives.empty()) {
      progress.flush();
      err << only_file_written(request, chosen, written) << '\n' << std::flush;
    }
  } else if (drives.empty()) {
    // With --convert no drive was looked for: only the empty -o is missing.
    fail_on_report_stream("No drive to deploy.",
                          options.convert ? "" : no_drive_advice(request, chosen));
  }

  std::vector<Drive> targets;
  for (const std::string& drive : drives) targets.push_back(drive_at(drive));
  const FlashClock clock = system_clock();
  const FlashOutcome flashed = flash_drives(
      targets, image, {!options.unchecked, shows_progress(options.progress)}, clock, progress, err);
  if (flashed.failure) fail_on_standard_error(*flashed.failure);
  if (options.expect_restart) {
    const std::string not_restarted =
        await_restarts(flashed.flashed, *options.expect_restart, image.blocks, clock, progress);
    if (!not_restarted.empty()) fail_on_standard_error(not_restarted);
  }
  // Each drive skipped was named when it was.
  if (flashed.skipped) fail_quietly();
}

}  // namespace

bool writes_data_to_standard_output(const Options& options) {
  return !options.list && !options.info && options.output &&
         (*options.output == STANDARD_STREAM || names_standard_output(*options.output));
}

void run(const Options& options, std::ostream& out, std::ostream& err) {
  const ConversionSettings settings = settings_from(options);

  note_options_unused_by_mode(options, err);
  if (options.list) return list(options, out, err);
  if (!options.input || options.input->empty()) fail_on_report_stream("Need input file");

  const std::vector<InputFile> inputs = read_inputs(options);
  note_options_without_effect(options, inputs, err);
  try {
    if (options.info) return describe(options, settings, inputs, out, err);
    convert_and_deliver(options, settings, inputs,
                        writes_data_to_standard_output(options) ? err : out, err);
  } catch (const InputError& fault) {
    // Named by the one input there is, or among several by the one the
    // library found at fault.
    if (!fault.input().empty()) refuse_input(fault.input(), fault);
    if (inputs.size() != 1) throw;
    refuse_input(inputs.front().argument, fault);
  }
}

}  // namespace uf2kit
