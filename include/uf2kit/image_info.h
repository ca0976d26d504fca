// What an image of data records holds, without converting it: for a look
// inside Intel HEX, S-record and ELF files.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <uf2kit/bytes.h>

namespace uf2kit {

// The addresses from `first` up to, not including, `end`. `end` is 64-bit: a
// run may end exactly at the top of the 32-bit range, or past it.
struct AddressRange {
  std::uint32_t first = 0;
  std::uint64_t end = 0;
};

struct DataImageInfo {
  // The addresses that receive data, in ascending order, with contiguous and
  // overlapping runs merged.
  std::vector<AddressRange> ranges;
  // The data bytes the records or segments carry, added up (a byte written
  // twice counts twice).
  std::uint64_t data_bytes = 0;
  // Data records (Intel HEX type 00, S-record S1/S2/S3), or for ELF the
  // loaded segments (PT_LOAD with file bytes).
  std::uint64_t records = 0;
  // The start (entry) address the file gives: Intel HEX type 05, or type 03 as
  // the linear address segment * 16 + offset; S7, S8 or S9; ELF e_entry. None
  // when the file gives none, or (ELF only) when it does not fit 32 bits.
  std::optional<std::uint32_t> entry;
};

// Each reads its input as read_hex, read_srec and read_elf do, and refuses
// what they refuse with the same ConversionError.
DataImageInfo describe_hex(std::string_view text);
DataImageInfo describe_srec(std::string_view text);
DataImageInfo describe_elf(ByteView file);

}  // namespace uf2kit
