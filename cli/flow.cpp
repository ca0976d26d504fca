#include "cli/flow.h"

#include <algorithm>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/drive_choice.h"
#include "cli/failure.h"
#include "cli/files.h"
#include "cli/flash.h"
#include "cli/info.h"
#include "cli/input_notes.h"
#include "cli/integer_syntax.h"
#include "cli/option_notes.h"
#include "cli/serial_port.h"
#include "cli/standard_streams.h"
#include "drives/block_volume.h"
#include "drives/drives.h"
#include "drives/native_path.h"
#include <uf2kit/carray.h>
#include <uf2kit/conversion.h>
#include <uf2kit/drives.h>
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

std::int64_t start_address_from(const std::string& base) {
  const auto parsed = parse_integer(base);
  if (!parsed && is_decimal_with_leading_zero(base))
    fail_on_standard_error(
        "Invalid base address \"" + base +
        "\": a decimal number other than 0 may not begin with 0; write 0o for octal, 0x for "
        "hexadecimal");
  if (!parsed) fail_on_standard_error("Invalid base address \"" + base + "\": not an integer");
  if (parsed->out_of_range)
    fail_on_standard_error("Invalid base address \"" + base + "\": out of the 64-bit range");
  return parsed->value;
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

Producer pieces_of(ByteView bytes) {
  return [bytes](const ByteSink& sink) {
    for (std::size_t at = 0; at < bytes.size(); at += MAX_PIECE_SIZE)
      sink(bytes.subspan(at, std::min(MAX_PIECE_SIZE, bytes.size() - at)));
  };
}

void report_written(std::ostream& out, std::uint64_t size, const std::string& name) {
  out << "Wrote " << size << " bytes to " << name << ".\n";
}

// How long drives are looked for after a touch when --wait does not say: a
// board restarts into its bootloader and shows its drive within seconds.
constexpr std::int64_t TOUCH_WAIT_SECONDS = 10;

DriveRequest drive_request(const Options& options) {
  std::optional<std::int64_t> wait = options.wait;
  if (options.touch && !wait) wait = TOUCH_WAIT_SECONDS;
  return {options.device_path, options.select, wait};
}

// --touch: resets a running board into its bootloader, right before its drive
// is looked for. A port that does not exist is no failure: the board may be
// in its bootloader already, which has no serial port.
void touch_board(const Options& options, std::ostream& err) {
  if (!options.touch) return;
  const std::string& port = *options.touch;
  if (touch_serial_port(port) == TouchResult::no_such_port)
    err << "Note: " << port
        << " does not exist, so no board was touched; looking for one already in its "
           "bootloader\n";
  else
    err << "Touched " << port << " at " << TOUCH_BAUD
        << " baud; waiting for the bootloader drive...\n";
  err.flush();
}

// --list: one line per drive on `out`, or one JSON document with --json;
// when there is none, where discovery looked goes to `err`.
void list(const Options& options, std::ostream& out, std::ostream& err) {
  touch_board(options, err);
  const DriveRequest request = drive_request(options);
  const ChosenDrives chosen = choose_drives(request, err);
  if (chosen.drives.empty()) err << nothing_found(request, chosen.places) << '\n';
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
  settings.carray = options.carray;
  settings.carray_name = options.name.value_or(std::string(DEFAULT_CARRAY_NAME));
  return settings;
}

namespace {

LargeBytes read_input(const std::string& input) {
  return input == STANDARD_STREAM ? read_standard_input() : read_file(input);
}

// Options that this input makes pointless, each named in a note on standard
// error: the run goes on as it would without them.
void note_options_without_effect(const Options& options, Format format, std::ostream& err) {
  const std::string input = std::string(format_name(format)) + " input";
  if (options.base && format != Format::binary)
    err << "Note: --base has no effect on " << input << ": the file gives the addresses\n";
  if (options.carray && format != Format::binary)
    err << "Note: --carray has no effect on " << input
        << ": only a binary image becomes a C array\n";
  if (options.family && format == Format::uf2)
    err << "Note: --family has no effect on UF2 input: it is unpacked to a binary image\n";
  if (options.name && !options.carray) err << "Note: --name has no effect without --carray\n";
}

// What the blocks sent to the drives carry: a UF2 input's own blocks, or
// those the conversion makes, with the family given. Where they start is
// needed only to explain a board that stays in bootloader mode: for Intel
// HEX, ELF and S-record input it takes a pass over the blocks, made only
// when the run waits for the boards.
ImageBlocks blocks_for_drives(const Conversion& conversion, ByteView input,
                              const ConversionSettings& settings, bool waits) {
  if (conversion.input == Format::uf2) return blocks_of_uf2(input);
  ImageBlocks blocks;
  if (conversion.input == Format::binary) {
    blocks.binary_input = true;
    if (!input.empty()) blocks.lowest_address = static_cast<std::uint64_t>(settings.appstartaddr);
  } else if (waits) {
    blocks.lowest_address = blocks_of_uf2_stream(conversion.write).lowest_address;
  }
  if (settings.familyid && *settings.familyid >= 0 && *settings.familyid <= 0xFFFFFFFFll)
    blocks.families.push_back(static_cast<std::uint32_t>(*settings.familyid));
  return blocks;
}

void describe(const Options& options, const ConversionSettings& settings, ByteView input,
              Format format, std::ostream& out, std::ostream& err) {
  const InfoSubject subject{*options.input, input, format, settings.appstartaddr};
  const std::string description = options.json ? info_json(subject) : info_text(subject);
  note_unlikely_input(*options.input, input, format, options.carray, err);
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

// The named output: a file, or standard output for "-".
void write_output(const std::string& output, const Conversion& conversion, std::ostream& progress) {
  refuse_block_device(output);
  if (output == STANDARD_STREAM) {
    write_standard_output(conversion.write);
    report_written(progress, conversion.size, "standard output");
    return;
  }
  replace_file(output, conversion.write);
  report_written(progress, conversion.size, output);
}

// A HEX file that stops without its end-of-file record may have been cut short.
void note_missing_end_of_file(const Options& options, ByteView input, Format format,
                              std::ostream& err) {
  if (format != Format::hex || has_end_of_file_record(text_of(input))) return;
  const std::string name = *options.input == STANDARD_STREAM ? "standard input" : *options.input;
  err << "Note: " << name
      << " has no end-of-file record (:00000001FF); it may have been cut short.\n";
}

[[noreturn]] void refuse_carray_on_drive() {
  fail_on_standard_error("A C array cannot be flashed to a drive; add -c to write it to a file");
}

// Progress lines go to `progress`; what the drive search says goes to `err`.
void convert_and_deliver(const Options& options, const ConversionSettings& settings, ByteView input,
                         Format format, std::ostream& progress, std::ostream& err) {
  const Conversion conversion = plan_conversion(
      input, format, settings, [&progress](std::string_view line) { progress << line << '\n'; });
  note_missing_end_of_file(options, input, format, err);
  // Only for an input the conversion takes: one it refuses says why itself.
  note_unlikely_input(*options.input, input, format, options.carray, err);
  progress << "Converting to " << extension(conversion.output)
           << ", output size: " << conversion.size
           << ", start address: " << format_hex(conversion.start_address) << '\n';

  std::optional<std::string> output = options.output;
  ChosenDrives chosen;
  if (options.convert) {
    if (!output) output = "flash." + std::string(extension(conversion.output));
  } else {
    // Resetting a board whose drive could only be refused would leave it
    // waiting in its bootloader for nothing.
    if (options.touch && conversion.output == OutputKind::carray) refuse_carray_on_drive();
    touch_board(options, err);
    chosen = choose_drives(drive_request(options), err);
  }
  const std::vector<std::string>& drives = chosen.drives;

  // A bootloader takes only UF2: a UF2 input goes to the drives as it came,
  // and C text has no place on a drive at all.
  FlashImage image{conversion.write, conversion.size, {}, options.select};
  if (!drives.empty() && conversion.input == Format::uf2) {
    image.write = pieces_of(input);
    image.size = input.size();
  }
  if (!drives.empty() && conversion.output == OutputKind::carray) refuse_carray_on_drive();
  if (!drives.empty() && image.size == 0)
    err << "Note: the image is empty; the drive gets an empty NEW.UF2.\n";
  if (!drives.empty())
    image.blocks =
        blocks_for_drives(conversion, input, settings, options.expect_restart.has_value());

  if (output && !output->empty()) {
    write_output(*output, conversion, progress);
  } else if (drives.empty()) {
    // With --convert no drive was looked for: only the empty -o is missing.
    fail_on_report_stream(
        "No drive to deploy.",
        options.convert ? "" : no_drive_advice(drive_request(options), chosen.places));
  }

  const DriveAccess access = system_drive_access();
  const FlashOutcome flashed = flash_drives(drives, image, access, progress, err);
  if (options.expect_restart) {
    const std::string not_restarted =
        await_restarts(flashed.flashed, *options.expect_restart, image.blocks, access, progress);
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

  const LargeBytes input = read_input(*options.input);
  const Format format = detect_format(input);
  // Record text saved as UTF-16 would go out byte for byte as an image.
  if (format == Format::binary && is_utf16_record_text(input))
    fail_on_standard_error((*options.input == STANDARD_STREAM ? "standard input" : *options.input) +
                           " is UTF-16 text; save it as ASCII or UTF-8");
  note_options_without_effect(options, format, err);
  if (options.info) return describe(options, settings, input, format, out, err);
  convert_and_deliver(options, settings, input, format,
                      writes_data_to_standard_output(options) ? err : out, err);
}

}  // namespace uf2kit
