#include "cli/flow.h"

#include <memory>
#include <ostream>
#include <vector>

#include "cli/drive_choice.h"
#include "cli/failure.h"
#include "cli/files.h"
#include "cli/info.h"
#include "cli/integer_syntax.h"
#include "cli/serial_port.h"
#include "cli/standard_streams.h"
#include "drives/drives.h"
#include "drives/native_path.h"
#include <uf2kit/bin_to_uf2.h>
#include <uf2kit/carray.h>
#include <uf2kit/elf.h>
#include <uf2kit/error.h>
#include <uf2kit/hex.h>
#include <uf2kit/srec.h>
#include <uf2kit/uf2.h>
#include <uf2kit/uf2_to_bin.h>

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
    fail("Invalid base address \"" + base +
         "\": a decimal number other than 0 may not begin with 0; write 0o for octal, 0x for "
         "hexadecimal");
  if (!parsed) fail("Invalid base address \"" + base + "\": not an integer");
  if (parsed->out_of_range) fail("Invalid base address \"" + base + "\": out of the 64-bit range");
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
  error("Family ID needs to be a number or one of: " + names);
}

bool fits_u32(std::int64_t value) { return value >= 0 && value <= 0xFFFFFFFFll; }

// What the numbers the user typed look like in a message: as typed.
std::string as_typed(const std::string& text) {
  const std::size_t begin = text.find_first_not_of(" \t\n\r\f\v");
  if (begin == std::string::npos) return text;
  return text.substr(begin, text.find_last_not_of(" \t\n\r\f\v") - begin + 1);
}

// The family for the blocks about to be encoded; only then must it fit.
std::optional<std::uint32_t> family_for_blocks(const CommandSettings& settings) {
  if (settings.familyid == 0) return std::nullopt;
  if (!fits_u32(settings.familyid))
    throw ConversionError("Family ID " + as_typed(settings.family_text) +
                          " does not fit in 32 bits");
  return static_cast<std::uint32_t>(settings.familyid);
}

Producer pieces_of(ByteView bytes) {
  return [bytes](const ByteSink& sink) {
    for (std::size_t at = 0; at < bytes.size(); at += MAX_PIECE_SIZE)
      sink(bytes.subspan(at, std::min(MAX_PIECE_SIZE, bytes.size() - at)));
  };
}

Conversion from_uf2(ByteView input, const CommandSettings& settings, std::ostream& notices) {
  auto contents = std::make_shared<const Uf2Contents>(
      read_uf2(input, [&notices](std::string_view line) { notices << line << '\n'; }));
  return {Format::uf2, OutputKind::binary, contents->image_size,
          contents->start_address ? std::int64_t{*contents->start_address} : settings.appstartaddr,
          [input, contents](const ByteSink& sink) { write_image_of_uf2(input, *contents, sink); }};
}

// HEX, ELF and S-record data, gathered into pages, become UF2. The checks
// come as the first block's header is written: its address, then the family,
// then the other pages.
Conversion from_pages(Format format, PageImage read, const CommandSettings& settings) {
  auto pages = std::make_shared<const PageImage>(std::move(read));
  std::optional<std::uint32_t> familyid;
  if (!pages->pages().empty()) {
    if (pages->pages().front().addr <= 0xFFFFFFFFu) familyid = family_for_blocks(settings);
    check_uf2_of_pages(*pages);
  }
  return {format, OutputKind::uf2, uf2_size_of_pages(*pages),
          pages->start_address ? std::int64_t{*pages->start_address} : settings.appstartaddr,
          [pages, familyid](const ByteSink& sink) { write_uf2_of_pages(*pages, familyid, sink); }};
}

Conversion from_hex(ByteView input, const CommandSettings& settings) {
  return from_pages(Format::hex, read_hex(text_of(input)), settings);
}

Conversion from_elf(ByteView input, const CommandSettings& settings) {
  return from_pages(Format::elf, read_elf(input), settings);
}

Conversion from_srec(ByteView input, const CommandSettings& settings) {
  return from_pages(Format::srec, read_srec(text_of(input)), settings);
}

Conversion from_binary(ByteView input, const CommandSettings& settings) {
  if (settings.carray)
    return {Format::binary, OutputKind::carray, carray_size(input.size(), settings.carray_name),
            settings.appstartaddr, [input, name = settings.carray_name](const ByteSink& sink) {
              write_carray(input, sink, name);
            }};

  Uf2Settings uf2;
  if (!input.empty()) {
    if (!fits_u32(settings.appstartaddr))
      throw ConversionError("Target address " + as_typed(settings.base_text) +
                            " does not fit in 32 bits");
    uf2.appstartaddr = static_cast<std::uint32_t>(settings.appstartaddr);
    uf2.familyid = family_for_blocks(settings);
  }
  check_uf2_of_image(input.size(), uf2);
  return {Format::binary, OutputKind::uf2, uf2_size_of_image(input.size()), settings.appstartaddr,
          [input, uf2](const ByteSink& sink) { write_uf2_of_image(input, uf2, sink); }};
}

CommandSettings settings_from(const Options& options) {
  CommandSettings settings;
  settings.base_text = options.base.value_or("");
  settings.appstartaddr = options.base ? start_address_from(*options.base) : DEFAULT_APPSTARTADDR;
  settings.family_text = options.family.value_or("");
  settings.familyid = options.family ? family_from(*options.family) : 0;
  settings.carray = options.carray;
  settings.carray_name = options.name.value_or(std::string(DEFAULT_CARRAY_NAME));
  return settings;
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
  for (const std::string& drive : chosen.drives) listing.push_back({drive, board_id(drive)});
  out << drive_list_json(listing);
}

// Writes each drive's NEW.UF2 in turn, after its "Flashing" line, and only as
// a regular file.
void flash(const std::vector<std::string>& drives, const Producer& write, std::uint64_t size,
           std::ostream& out) {
  for (const std::string& drive : drives) {
    const std::string id = board_id(drive);
    out << "Flashing " << drive << " (" << id << ")\n";
    check_flash_target(drive);
    const std::string name = drive_file(drive, FLASH_FILE.substr(1));
    write_flash_file(name, write);
    report_written(out, size, name);
  }
}

}  // namespace

std::string_view extension(OutputKind kind) {
  switch (kind) {
    case OutputKind::uf2: return "uf2";
    case OutputKind::binary: return "bin";
    case OutputKind::carray: return "h";
  }
  return "uf2";
}

Conversion plan_conversion(ByteView input, Format format, const CommandSettings& settings,
                           std::ostream& notices) {
  switch (format) {
    case Format::uf2: return from_uf2(input, settings, notices);
    case Format::elf: return from_elf(input, settings);
    case Format::hex: return from_hex(input, settings);
    case Format::srec: return from_srec(input, settings);
    case Format::binary: refuse_broken_hex(input); return from_binary(input, settings);
  }
  return from_binary(input, settings);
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
  if (options.touch && (options.info || options.convert))
    err << "Note: --touch has no effect with " << (options.info ? "--info" : "--convert")
        << ": no board is flashed, so none is reset\n";
}

void describe(const Options& options, const CommandSettings& settings, ByteView input,
              Format format, std::ostream& out) {
  const InfoSubject subject{*options.input, input, format, settings.appstartaddr};
  out << (options.json ? info_json(subject) : info_text(subject));
}

// The named output: a file, or standard output for "-".
void write_output(const std::string& output, const Conversion& conversion, std::ostream& progress) {
  if (output == STANDARD_STREAM) {
    write_standard_output(conversion.write);
    report_written(progress, conversion.size, "standard output");
    return;
  }
  replace_file(output, conversion.write);
  report_written(progress, conversion.size, output);
}

[[noreturn]] void refuse_carray_on_drive() {
  fail("A C array cannot be flashed to a drive; add -c to write it to a file");
}

// Progress lines go to `progress`; what the drive search says goes to `err`.
void convert_and_deliver(const Options& options, const CommandSettings& settings, ByteView input,
                         Format format, std::ostream& progress, std::ostream& err) {
  const Conversion conversion = plan_conversion(input, format, settings, progress);
  progress << "Converting to " << extension(conversion.output)
           << ", output size: " << conversion.size
           << ", start address: " << format_hex(conversion.start_address) << '\n';

  std::optional<std::string> output = options.output;
  std::vector<std::string> drives;
  if (options.convert) {
    if (!output) output = "flash." + std::string(extension(conversion.output));
  } else {
    // Resetting a board whose drive could only be refused would leave it
    // waiting in its bootloader for nothing.
    if (options.touch && conversion.output == OutputKind::carray) refuse_carray_on_drive();
    touch_board(options, err);
    drives = choose_drives(drive_request(options), err).drives;
  }

  // A bootloader takes only UF2: a UF2 input goes to the drives as it came,
  // and C text has no place on a drive at all.
  Producer for_drives = conversion.write;
  std::uint64_t size_for_drives = conversion.size;
  if (!drives.empty() && conversion.input == Format::uf2) {
    for_drives = pieces_of(input);
    size_for_drives = input.size();
  }
  if (!drives.empty() && conversion.output == OutputKind::carray) refuse_carray_on_drive();

  if (output && !output->empty()) {
    write_output(*output, conversion, progress);
  } else if (drives.empty()) {
    error("No drive to deploy.");
  }

  flash(drives, for_drives, size_for_drives, progress);
}

}  // namespace

bool writes_data_to_standard_output(const Options& options) {
  return !options.list && !options.info && options.output == STANDARD_STREAM;
}

void run(const Options& options, std::ostream& out, std::ostream& err) {
  const CommandSettings settings = settings_from(options);

  if (options.list) return list(options, out, err);
  if (!options.input || options.input->empty()) error("Need input file");

  const LargeBytes input = read_input(*options.input);
  const Format format = detect_format(input);
  note_options_without_effect(options, format, err);
  if (options.info) return describe(options, settings, input, format, out);
  convert_and_deliver(options, settings, input, format,
                      writes_data_to_standard_output(options) ? err : out, err);
}

}  // namespace uf2kit
