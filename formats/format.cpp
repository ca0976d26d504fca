#include "formats/format_table.h"
#include <uf2kit/format.h>

namespace uf2kit {

Format detect_format(ByteView input) {
  for (const FormatEntry& entry : format_table())
    if (entry.input && entry.detect != nullptr && entry.detect(input)) return *entry.input;
  return Format::binary;
}

std::string_view format_name(Format format) { return entry_of(format).name; }

}  // namespace uf2kit
