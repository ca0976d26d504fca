// What --info prints about an input, as text or as JSON, and the JSON form of
// the drive list.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <uf2kit/bytes.h>
#include <uf2kit/drives.h>
#include <uf2kit/format.h>
#include <uf2kit/image_info.h>

namespace uf2kit {

// An input to describe: its name as given ("-" for standard input), its
// bytes, its format as detect_format gives it, and the --base a binary image
// would be placed at.
struct InfoSubject {
  std::string file;
  ByteView content;
  Format format;
  std::int64_t base;
};

// Lines of "key: value", for a person: each input, a blank line between
// two, then, when given, the image they make (its address ranges and the
// bytes it holds). Throws ConversionError when a HEX input cannot be read
// at all.
std::string info_text(std::span<const InfoSubject> subjects,
                      const std::optional<std::vector<AddressRange>>& image);

// One JSON document with the same facts, on one line: one input's object,
// or with an image {"inputs": [...], "image": {"ranges": [...], "bytes": N}}.
std::string info_json(std::span<const InfoSubject> subjects,
                      const std::optional<std::vector<AddressRange>>& image);

struct DriveListing {
  std::string path;
  std::string board_id;
  BoardFlash flash;  // what its CURRENT.UF2 shows
};

// {"drives": [{"path": ..., "board_id": ..., "family_id": ..., "start_address":
// ...}, ...]} on one line, the last two numbers or null; the list may be empty.
std::string drive_list_json(const std::vector<DriveListing>& drives);

}  // namespace uf2kit
