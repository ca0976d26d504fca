// uf2kit as a library: the firmware image conversions and the discovery of
// UF2 bootloader drives, for programs that want them without running the
// uf2kit command.
//
// Link the CMake target uf2kit::uf2kit (find_package(uf2kit)) and include
// <uf2kit/uf2kit.h>, or only the headers below that you use. Everything is
// in namespace uf2kit.
//
//   <uf2kit/bytes.h>       Bytes, ByteView, and ByteSink: a function that
//                          receives an output piece by piece, so that a large
//                          output streams to a file without being held whole.
//   <uf2kit/error.h>       ConversionError: malformed input, or an address
//                          that does not fit a UF2 header word. what() is the
//                          whole message; nothing reached the sink. A fault
//                          of the input itself is an InputError, with the
//                          record's line and the reason apart.
//   <uf2kit/uf2.h>         block constants, the family table (family_by_name),
//                          Uf2Settings { appstartaddr = 0x2000, familyid }
//                          and is_uf2.
//   <uf2kit/input.h>       InputSource: an input of known size, a buffer or
//                          a file read piece by piece, as
//                          plan_conversion and the readers take it, so that
//                          a conversion holds no more of a large file than a
//                          piece; PieceReader.
//   <uf2kit/format.h>      detect_format: UF2, ELF, Intel HEX, S-record or a
//                          raw binary image.
//   <uf2kit/conversion.h>  plan_conversion: the conversion any input gets
//                          (by its format, with ConversionSettings), or
//                          several inputs gathered into one image and written
//                          as UF2, binary, Intel HEX, S-record or C array; its
//                          output's kind, size and start address, checked
//                          whole, and its output streamed to a ByteSink;
//                          convert_from_hex_to_uf2.
//   <uf2kit/bin_to_uf2.h>  convert_to_uf2 / write_uf2_of_image: binary -> UF2.
//   <uf2kit/uf2_to_bin.h>  convert_from_uf2 / read_uf2 + write_image_of_uf2:
//                          UF2 -> flat binary image and its start address.
//   <uf2kit/uf2_info.h>    describe_uf2: a UF2 file's blocks, families,
//                          address ranges and oddities, and what the unpack
//                          makes of it, without unpacking it.
//   <uf2kit/hex.h>         is_hex, refuse_broken_hex, has_end_of_file_record,
//                          read_hex: Intel HEX -> pages.
//   <uf2kit/srec.h>        is_srec, read_srec: Motorola S-record -> pages.
//   <uf2kit/elf.h>         is_elf, read_elf: what an ELF executable loads -> pages.
//   <uf2kit/image_info.h>  describe_hex, describe_srec, describe_elf: the
//                          address ranges, data bytes, records and start
//                          address of a data-record image.
//   <uf2kit/pages.h>       PageImage: memory gathered by 256-byte pages, and
//                          write_uf2_of_pages.
//   <uf2kit/carray.h>      convert_to_carray / write_carray: C source text.
//   <uf2kit/drives.h>      get_drives / search_drives, has_info_file, board_id,
//                          board_id_matches, board_flash, check_flash_target:
//                          bootloader drives and the family and flash start
//                          their CURRENT.UF2 shows; flash one by writing UF2
//                          to its NEW.UF2.
//   <uf2kit/version.h>     uf2kit::VERSION.
//
// plan_conversion does what the uf2kit command does with an input. Each
// conversion is also offered alone, twice: a write_... function that streams
// the output to a ByteSink in pieces of at most 1 MiB, checking everything
// before the first piece, and a convert_... function that returns it whole.
//
// Example:
//   uf2kit::ConversionSettings settings;
//   settings.appstartaddr = 0x10000000;  // where a binary image goes
//   settings.familyid = uf2kit::family_by_name("NRF52");
//   const uf2kit::Conversion plan = uf2kit::plan_conversion(input, settings, notices);
//   plan.write(sink);  // plan.size bytes of UF2, or of a binary image for UF2 input
#pragma once

#include <uf2kit/bin_to_uf2.h>
#include <uf2kit/bytes.h>
#include <uf2kit/carray.h>
#include <uf2kit/conversion.h>
#include <uf2kit/drives.h>
#include <uf2kit/elf.h>
#include <uf2kit/error.h>
#include <uf2kit/format.h>
#include <uf2kit/hex.h>
#include <uf2kit/image_info.h>
#include <uf2kit/input.h>
#include <uf2kit/pages.h>
#include <uf2kit/srec.h>
#include <uf2kit/uf2.h>
#include <uf2kit/uf2_info.h>
#include <uf2kit/uf2_to_bin.h>
#include <uf2kit/version.h>
