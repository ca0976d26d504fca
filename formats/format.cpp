/*
 * Finds an input's format by running the table's detectors in order over its bytes. The
 * InputSource overloads pass only the input's head to their ByteView counterparts.
 */
#include "formats/format_table.h"
#include <uf2kit/format.h>

namespace uf2kit {

Format detect_format(ByteView input) {
  // The first match wins, so row order matters; rows without an input format or detector are
  // skipped.
  for (const FormatEntry& entry : format_table())
    if (entry.input && entry.detect != nullptr && entry.detect(input)) return *entry.input;
  return Format::binary;
}

namespace {

// The first FORMAT_HEAD bytes of an input, viewed where it is in memory.
ByteView format_head(const InputSource& input, Bytes& held) {
  if (input.memory) return *input.memory;
  // The returned view points into held, so the caller's buffer must outlive it.
  held = head_of(input, FORMAT_HEAD);
  return held;
}

}  // namespace

Format detect_format(const InputSource& input) {
  Bytes held;
  return detect_format(format_head(input, held));
}

bool is_utf16_record_text(const InputSource& input) {
  Bytes held;
  return is_utf16_record_text(format_head(input, held));
}

void refuse_utf16_text(const InputSource& input) {
  Bytes held;
  refuse_utf16_text(format_head(input, held));
}

std::string_view format_name(Format format) { return entry_of(format).name; }

}  // namespace uf2kit
