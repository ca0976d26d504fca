#include "formats/format_table.h"
#include <uf2kit/format.h>

namespace uf2kit {

Format detect_format(ByteView input) {
  for (const FormatEntry& entry : format_table())
    if (entry.input && entry.detect != nullptr && entry.detect(input)) return *entry.input;
  return Format::binary;
}

Format detect_format(const InputSource& input) {
  if (input.memory) return detect_format(*input.memory);
  return detect_format(ByteView(head_of(input, FORMAT_HEAD)));
}

void refuse_utf16_text(const InputSource& input) {
  if (input.memory) return refuse_utf16_text(*input.memory);
  refuse_utf16_text(ByteView(head_of(input, FORMAT_HEAD)));
}

std::string_view format_name(Format format) { return entry_of(format).name; }

}  // namespace uf2kit
