/*
 * Describes inputs as text for people or as JSON for programs, and writes the list of drives as
 * JSON. For each subject the format is settled first; that format's table entry then reads the
 * content and returns a variant, which std::visit hands to the writer for UF2 blocks, for data
 * records or segments, or for a plain binary image. Text and JSON have parallel writers fed by the
 * same data, so a new field usually needs adding to both. Text gives the last address of a range,
 * JSON the address after it. The result is a returned string, so a refusal part way leaves nothing
 * half written.
 */
#include "cli/info.h"

#include <cstdint>
#include <optional>
#include <variant>

#include "cli/failure.h"
#include "cli/input_notes.h"
#include "cli/json.h"
#include "cli/options.h"
#include "formats/format_table.h"
#include <uf2kit/format.h>
#include <uf2kit/hex.h>
#include <uf2kit/image_info.h>
#include <uf2kit/uf2.h>
#include <uf2kit/uf2_info.h>

namespace uf2kit {

namespace {

// The format the conversion would read the input as; a text that only looks
// like Intel HEX is refused as the conversion refuses it.
Format format_of(const InfoSubject& subject) {
  if (subject.format == Format::binary) refuse_broken_hex(subject.content);
  return subject.format;
}

// Calls the overload of `describe` that fits what the format's entry tells of the input.
template <typename... Describe>
struct Overloads : Describe... {
  using Describe::operator()...;
};
// Deduces the lambda types, which have no names to write out, when Overloads{...} is built from
// them.
template <typename... Describe>
Overloads(Describe...) -> Overloads<Describe...>;

// A header word as the block holds it: all eight digits.
std::string hex32(std::uint32_t value) { return format_hex(value, 8); }

// One alone takes the singular: 0 gives "0 bytes", 1 gives "1 byte".
std::string plural(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// ---- text ------------------------------------------------------------------

// "key: none", "key: item", or the key alone with one indented line per item.
std::string field(const std::string& key, const std::vector<std::string>& items) {
  if (items.empty()) return key + ": none\n";
  if (items.size() == 1) return key + ": " + items.front() + "\n";
  std::string text = key + ":\n";
  for (const std::string& item : items) text += "  " + item + "\n";
  return text;
}

// Inclusive, as a person names a range: 0x2000-0x27ff (2048 bytes).
std::string range_text(std::int64_t first, std::int64_t end) {
  // `end` is one past the last byte, so first 0x2000 and end 0x2800 give 0x27ff and 2048 bytes.
  // The range must hold at least one byte, or the last address would come before the first.
  return format_hex(first) + "-" + format_hex(end - 1) + " (" +
         plural(end - first, "byte", "bytes") + ")";
}

std::vector<std::string> ranges_text(const std::vector<AddressRange>& ranges) {
  std::vector<std::string> items;
  for (const AddressRange& range : ranges)
    items.push_back(range_text(range.first, static_cast<std::int64_t>(range.end)));
  return items;
}

// The names in parentheses with a leading space, or nothing at all, so that it can follow the hex
// word directly. Both bits set give " (not main flash, family ID present)". Other bits get no
// name, but stay visible in the word uf2_text prints before this.
std::string flag_names(std::uint32_t flags) {
  std::string names;
  if (flags & UF2_FLAG_NOT_MAIN_FLASH) names += "not main flash";
  if (flags & UF2_FLAG_FAMILY_ID_PRESENT)
    names += names.empty() ? "family ID present" : ", family ID present";
  return names.empty() ? "" : " (" + names + ")";
}

// No id means blocks without the family flag, which is not the same as an id that has no known
// name: that one is shown as its number.
std::string family_text(std::optional<std::uint32_t> id) {
  if (!id) return "no family flag";
  if (const auto name = family_name(*id)) return std::string(*name) + " (" + hex32(*id) + ")";
  return hex32(*id);
}

std::string uf2_text(const Uf2Info& info) {
  std::string text = "blocks: " + std::to_string(info.blocks) + ", " +
                     std::to_string(info.taken_blocks) + " taken\n";
  std::vector<std::string> items;
  for (const Uf2ValueCount& size : info.payload_sizes)
    items.push_back(plural(size.value, "byte", "bytes") + " in " +
                    plural(size.blocks, "block", "blocks"));
  text += field("payload sizes", items);
  // The same list serves each field in turn; without clearing it the flags would repeat the
  // payload sizes.
  items.clear();
  for (const Uf2ValueCount& flags : info.flags)
    items.push_back(hex32(flags.value) + flag_names(flags.value) + " in " +
                    plural(flags.blocks, "block", "blocks"));
  text += field("flags", items);
  items.clear();
  for (const Uf2FamilyCount& family : info.families)
    items.push_back(family_text(family.id) + " in " + plural(family.blocks, "block", "blocks"));
  text += field("families", items);
  text += field("address ranges", ranges_text(info.ranges));
  text +=
      "start address: " + (info.start_address ? format_hex(*info.start_address) : "none") + "\n";
  // A refusal takes precedence over any image size. With neither, the line reads "0 bytes".
  text += "unpacks to: " +
          (info.refusal ? "nothing, refused: " + *info.refusal
                        : plural(info.image_size.value_or(0), "byte", "bytes")) +
          "\n";
  items.clear();
  for (const Uf2Oddity& oddity : info.oddities) items.push_back(oddity.message);
  return text + field("oddities", items);
}

// What DataImageInfo::records counts: the loaded segments of an ELF file, the
// data records of the text formats.
const char* records_label(Format format, bool json) {
  // The JSON key has an underscore where the text label has a space; "segments" serves both.
  if (format == Format::elf) return "segments";
  return json ? "data_records" : "data records";
}

std::string data_text(const DataImageInfo& info, Format format) {
  std::string text =
      std::string(records_label(format, false)) + ": " + std::to_string(info.records) + "\n";
  text += "data bytes: " + std::to_string(info.data_bytes) + "\n";
  text += field("address ranges", ranges_text(info.ranges));
  // Text leaves the line out when there is no entry point, whereas data_json writes its "entry"
  // key either way.
  if (info.entry) text += "entry point: " + format_hex(*info.entry) + "\n";
  return text;
}

// The addresses a binary image of `size` bytes would occupy at `base`: its
// last byte must stay within the 64-bit range the base is given in.
struct BinaryRange {
  std::int64_t first;
  std::int64_t last;
  std::string end;  // one past the last byte, in decimal: it may be 2^63
};

std::optional<BinaryRange> binary_range(std::uint64_t size, std::int64_t base) {
  // An empty image occupies no address, and size - 1 below would wrap around to the largest 64-bit
  // number.
  if (size == 0) return std::nullopt;
  // A negative base needs only the first test, since adding at most INT64_MAX to it cannot pass
  // the top. The second test casts the base to unsigned, which is right only because it is reached
  // with a base of 0 or more.
  constexpr auto top = static_cast<std::uint64_t>(INT64_MAX);
  // base + (size - 1) <= INT64_MAX, worked out without leaving the 64-bit range.
  const bool fits =
      size - 1 <= top && (base < 0 || size - 1 <= top - static_cast<std::uint64_t>(base));
  if (!fits)
    fail_on_standard_error("The image's " + std::to_string(size) + " bytes at base " +
                           format_hex(base) + " run past the top of the 64-bit address range");
  // With base INT64_MAX - 3, a size of 4 fits: last is INT64_MAX exactly. A size of 5 was refused
  // above.
  const std::int64_t last = base + static_cast<std::int64_t>(size - 1);
  // last + 1 would overflow the signed type when last is INT64_MAX, so that one end, 2^63, is
  // worked out unsigned. This is why the end is kept as text.
  const std::string end = last == INT64_MAX ? std::to_string(top + 1) : std::to_string(last + 1);
  return BinaryRange{base, last, end};
}

// "machine: ARM (32-bit, little-endian)", for an ELF file whose header says.
std::string elf_target_line(ByteView file) {
  const std::optional<ElfTarget> target = elf_target(file);
  // Without a target the whole line drops out; elf_target_json writes null in its place.
  return target ? "machine: " + elf_target_text(*target) + "\n" : "";
}

std::string binary_text(std::uint64_t size, std::int64_t base) {
  std::vector<std::string> ranges;
  // Built from the inclusive last address and not through range_text, whose signed `end` could not
  // hold 2^63.
  if (const auto range = binary_range(size, base))
    ranges.push_back(format_hex(range->first) + "-" + format_hex(range->last) + " (" +
                     plural(size, "byte", "bytes") + ")");
  return "base: " + format_hex(base) + "\n" + field("address ranges", ranges);
}

// ---- JSON ------------------------------------------------------------------

std::string json_ranges(const std::vector<AddressRange>& ranges) {
  std::string json = "[";
  for (const AddressRange& range : ranges) {
    // Anything beyond the opening bracket means an entry is already there, so a comma is due. The
    // other list writers below use the same test.
    if (json.size() > 1) json += ", ";
    // Here "end" is exclusive and the numbers are decimal: what text shows as 0x2000-0x27ff is
    // first 8192, end 10240, bytes 2048.
    json += "{\"first\": " + std::to_string(range.first) +
            ", \"end\": " + std::to_string(range.end) +
            ", \"bytes\": " + std::to_string(range.end - range.first) + "}";
  }
  return json + "]";
}

// `key` names the counted value in each entry, "size" or "flags", so one writer serves both lists.
std::string json_counts(const std::vector<Uf2ValueCount>& counts, const char* key) {
  std::string json = "[";
  for (const Uf2ValueCount& count : counts) {
    if (json.size() > 1) json += ", ";
    json += "{\"" + std::string(key) + "\": " + std::to_string(count.value) +
            ", \"blocks\": " + std::to_string(count.blocks) + "}";
  }
  return json + "]";
}

std::string json_families(const std::vector<Uf2FamilyCount>& counts) {
  std::string json = "[";
  for (const Uf2FamilyCount& family : counts) {
    if (json.size() > 1) json += ", ";
    // The name is null both for blocks without a family and for an id that family_name does not
    // know.
    const auto name = family.id ? family_name(*family.id) : std::nullopt;
    json += "{\"id\": " + json_number(family.id) +
            ", \"name\": " + (name ? json_string(*name) : "null") +
            ", \"blocks\": " + std::to_string(family.blocks) + "}";
  }
  return json + "]";
}

// These keys are part of the JSON output, so renaming one breaks programs that read it. The switch
// has no default, which lets a compiler warn when a new Kind is given no key; until then it comes
// out as "other".
std::string_view oddity_key(Uf2Oddity::Kind kind) {
  using Kind = Uf2Oddity::Kind;
  switch (kind) {
    case Kind::short_tail: return "short_tail";
    case Kind::bad_magic: return "bad_magic";
    case Kind::not_main_flash: return "not_main_flash";
    case Kind::oversized_payload: return "oversized_payload";
    case Kind::repeated: return "repeated";
    case Kind::out_of_order: return "out_of_order";
    case Kind::padding_over_limit: return "padding_over_limit";
    case Kind::non_word_padding: return "non_word_padding";
    case Kind::gap: return "gap";
    case Kind::block_number: return "block_number";
    case Kind::block_total: return "block_total";
  }
  return "other";
}

std::string json_oddities(const std::vector<Uf2Oddity>& oddities) {
  std::string json = "[";
  for (const Uf2Oddity& oddity : oddities) {
    if (json.size() > 1) json += ", ";
    json += "{\"kind\": " + json_string(oddity_key(oddity.kind)) +
            ", \"offset\": " + json_number(oddity.offset) +
            ", \"message\": " + json_string(oddity.message) + "}";
  }
  return json + "]";
}

std::string uf2_json(const Uf2Info& info) {
  // Starts with a comma and closes no brace: info_json has already opened the object and written
  // its first fields, and closes it afterwards. data_json, elf_target_json and binary_json return
  // fragments of the same shape.
  return ", \"blocks\": " + std::to_string(info.blocks) +
         ", \"trailing_bytes\": " + std::to_string(info.trailing_bytes) +
         ", \"taken_blocks\": " + std::to_string(info.taken_blocks) +
         ", \"payload_sizes\": " + json_counts(info.payload_sizes, "size") +
         ", \"flags\": " + json_counts(info.flags, "flags") +
         ", \"families\": " + json_families(info.families) +
         ", \"ranges\": " + json_ranges(info.ranges) +
         ", \"start_address\": " + json_number(info.start_address) +
         ", \"image_size\": " + json_number(info.image_size) +
         ", \"refusal\": " + (info.refusal ? json_string(*info.refusal) : "null") +
         ", \"oddities\": " + json_oddities(info.oddities);
}

std::string data_json(const DataImageInfo& info, Format format) {
  return ", \"" + std::string(records_label(format, true)) + "\": " + std::to_string(info.records) +
         ", \"data_bytes\": " + std::to_string(info.data_bytes) +
         ", \"ranges\": " + json_ranges(info.ranges) + ", \"entry\": " + json_number(info.entry);
}

// "machine": {"number": 40, "name": "ARM", "bits": 32, "byte_order": "little"}
std::string elf_target_json(ByteView file) {
  const std::optional<ElfTarget> target = elf_target(file);
  if (!target) return ", \"machine\": null";
  const std::string name = elf_machine_name(target->machine);
  // A name that begins with 0x is taken for a number written out and becomes null; "number"
  // carries the value in any case.
  return ", \"machine\": {\"number\": " + std::to_string(target->machine) +
         ", \"name\": " + (name.starts_with("0x") ? "null" : json_string(name)) +
         ", \"bits\": " + std::to_string(target->bits) +
         ", \"byte_order\": " + json_string(target->big_endian ? "big" : "little") + "}";
}

std::string binary_json(std::uint64_t size, std::int64_t base) {
  std::string ranges = "[]";
  // The end goes in as the text binary_range made, since it may be 2^63. An empty file keeps the
  // empty list.
  if (const auto range = binary_range(size, base))
    ranges = "[{\"first\": " + std::to_string(range->first) + ", \"end\": " + range->end +
             ", \"bytes\": " + std::to_string(size) + "}]";
  return ", \"base\": " + std::to_string(base) + ", \"ranges\": " + ranges;
}

}  // namespace

namespace {

std::string info_text(const InfoSubject& subject) {
  // Comes first, so that broken HEX text is refused before it can be described as a binary image.
  const Format format = format_of(subject);
  const FormatEntry& entry = entry_of(format);
  std::string text = "file: " + display_name(subject.file) +
                     "\nformat: " + std::string(entry.name) +
                     "\nsize: " + plural(subject.content.size(), "byte", "bytes") + "\n";
  if (format == Format::elf) text += elf_target_line(subject.content);
  // The overloads must cover each type the variant can hold, or this does not compile.
  // std::monostate means the content itself tells nothing more, so the size and the base address
  // have to do.
  return text +
         std::visit(Overloads{
                        [](const Uf2Info& info) { return uf2_text(info); },
                        [format](const DataImageInfo& info) { return data_text(info, format); },
                        [&subject](std::monostate) {
                          return binary_text(subject.content.size(), subject.base);
                        },
                    },
                    entry.describe(subject.content));
}

std::string info_json(const InfoSubject& subject) {
  const Format format = format_of(subject);
  const FormatEntry& entry = entry_of(format);
  // The brace opened here is closed only after the visit, once the format's own fields are in.
  std::string json = "{\"file\": " + json_string(subject.file) +
                     ", \"format\": " + json_string(entry.key) +
                     ", \"size\": " + std::to_string(subject.content.size());
  if (format == Format::elf) json += elf_target_json(subject.content);
  return json +
         std::visit(Overloads{
                        [](const Uf2Info& info) { return uf2_json(info); },
                        [format](const DataImageInfo& info) { return data_json(info, format); },
                        [&subject](std::monostate) {
                          return binary_json(subject.content.size(), subject.base);
                        },
                    },
                    entry.describe(subject.content)) +
         "}";
}

// Counts the bytes in the ranges and not the gaps between them: 0x0-0xff and 0x200-0x2ff make 512,
// not 768. Ranges that overlapped would be counted twice.
std::uint64_t bytes_in(const std::vector<AddressRange>& ranges) {
  std::uint64_t bytes = 0;
  for (const AddressRange& range : ranges) bytes += range.end - range.first;
  return bytes;
}

}  // namespace

std::string info_text(std::span<const InfoSubject> subjects,
                      const std::optional<std::vector<AddressRange>>& image) {
  // Each description ends in a newline, so the one put before the next leaves a blank line between
  // them.
  std::string text;
  for (const InfoSubject& subject : subjects)
    text += (text.empty() ? "" : "\n") + info_text(subject);
  if (!image) return text;
  return text + "\nimage of " + std::to_string(subjects.size()) + " inputs\n" +
         field("address ranges", ranges_text(*image)) +
         "size: " + plural(bytes_in(*image), "byte", "bytes") + "\n";
}

std::string info_json(std::span<const InfoSubject> subjects,
                      const std::optional<std::vector<AddressRange>>& image) {
  // Without an image the document is the bare object of the first subject, so there must be at
  // least one, and further ones would be left out. With an image the objects move into an "inputs"
  // array beside "image", so readers meet two shapes.
  if (!image) return info_json(subjects.front()) + "\n";
  std::string json = "{\"inputs\": [";
  for (std::size_t i = 0; i < subjects.size(); ++i)
    json += (i == 0 ? "" : ", ") + info_json(subjects[i]);
  return json + "], \"image\": {\"ranges\": " + json_ranges(*image) +
         ", \"bytes\": " + std::to_string(bytes_in(*image)) + "}}\n";
}

// No drives still give a whole document, {"drives": []}, so a reader needs no special case.
std::string drive_list_json(const std::vector<DriveListing>& drives) {
  std::string json = "{\"drives\": [";
  for (std::size_t i = 0; i < drives.size(); ++i)
    json += std::string(i == 0 ? "" : ", ") + "{\"path\": " + json_string(drives[i].path) +
            ", \"board_id\": " + json_string(drives[i].board_id) +
            ", \"family_id\": " + json_number(drives[i].flash.family_id) +
            ", \"start_address\": " + json_number(drives[i].flash.start_address) + "}";
  return json + "]}\n";
}

}  // namespace uf2kit
