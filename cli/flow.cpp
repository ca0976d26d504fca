#include "cli/flow.h"

#include <ostream>

#include "cli/files.h"
#include "cli/integer_syntax.h"
#include "drives/drives.h"
#include "formats/bin_to_uf2.h"
#include "formats/carray.h"
#include "formats/hex_to_uf2.h"
#include "formats/uf2.h"
#include "formats/uf2_to_bin.h"

namespace uf2kit {

namespace {

// A failure reported on standard error with status 1.
class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::int64_t start_address_from(const std::string& base) {
  const auto parsed = parse_integer(base);
  if (!parsed) throw RunError("Invalid base address \"" + base + "\": not an integer");
  if (parsed->out_of_range)
    throw RunError("Invalid base address \"" + base + "\": out of the 64-bit range");
  return parsed->value;
}

std::int64_t family_from(const std::string& family) {
  if (const auto id = family_by_name(family)) return *id;
  // A number beyond 64 bits is kept clamped: like any value outside 32 bits
  // it fails only once a block would carry it.
  if (const auto parsed = parse_integer(family)) return parsed->value;
  std::string names;
  for (const Family& known : families) names += (names.empty() ? "" : ", ") + std::string(known.name);
  error("Family ID needs to be a number or one of: " + names);
}

// The drive named by -d, or every drive discovery finds.
std::vector<std::string> drives_for(const Options& options) {
  if (!options.device_path) return get_drives();
  const std::string& device = *options.device_path;
  if (!has_info_file(device))
    throw RunError("Not a bootloader drive: " + device + " (no " + std::string(INFO_FILE).substr(1) +
                   " there)");
  return {device};
}

void write_file(const std::string& name, ByteView data, std::ostream& out) {
  replace_file(name, data);
  out << "Wrote " << data.size() << " bytes to " << name << ".\n";
}

void write_to_drive(const std::string& drive, ByteView data, std::ostream& out) {
  const std::string name = drive + "/NEW.UF2";
  write_in_place(name, data);
  out << "Wrote " << data.size() << " bytes to " << name << ".\n";
}

}  // namespace

void error(const std::string& message) { throw UserError{message}; }

ByteView Conversion::output() const {
  if (kind == "h") return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  return bytes;
}

Conversion convert(ByteView input, bool carray, RunState& state, std::ostream& out) {
  if (is_uf2(input)) {
    const NoticeSink notice = [&out](std::string_view line) { out << line << '\n'; };
    return {"bin", convert_from_uf2(input, state, notice), {}};
  }
  if (is_hex(input)) {
    // Text that passed the HEX test is plain ASCII, so it reads as UTF-8 unchanged.
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    return {"uf2", convert_from_hex_to_uf2(text, state), {}};
  }
  if (carray) return {"h", {}, convert_to_carray(input)};
  return {"uf2", convert_to_uf2(input, state), {}};
}

void run(const Options& options, std::ostream& out) {
  RunState state;
  state.appstartaddr = start_address_from(options.base);
  state.familyid = family_from(options.family);

  if (options.list) {
    list_drives(out, drives_for(options));
    return;
  }
  if (!options.input || options.input->empty()) error("Need input file");

  const Bytes input = read_file(*options.input);
  const Conversion conversion = convert(input, options.carray, state, out);
  out << "Converting to " << conversion.kind << ", output size: " << conversion.output().size()
      << ", start address: " << format_hex(state.appstartaddr) << '\n';

  std::optional<std::string> output = options.output;
  std::vector<std::string> drives;
  if (options.convert) {
    if (!output) output = "flash." + std::string(conversion.kind);
  } else {
    drives = drives_for(options);
  }

  // A bootloader takes only UF2: a UF2 input goes to the drives as it came,
  // and C text has no place on a drive at all.
  ByteView for_drives = conversion.output();
  if (!drives.empty() && conversion.kind == "bin") for_drives = input;
  if (!drives.empty() && conversion.kind == "h")
    throw RunError("A C array cannot be flashed to a drive; add -c to write it to a file");

  if (output && !output->empty())
    write_file(*output, conversion.output(), out);
  else if (drives.empty())
    error("No drive to deploy.");

  for (const std::string& drive : drives) {
    const std::string id = board_id(drive);
    out << "Flashing " << drive << " (" << id << ")\n";
    write_to_drive(drive, for_drives, out);
  }
}

}  // namespace uf2kit
