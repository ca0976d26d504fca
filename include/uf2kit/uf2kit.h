// uf2kit as a library: the firmware image conversions on byte buffers and the
// discovery of UF2 bootloader drives, for programs that want them without
// running the uf2kit command.
//
// Link the CMake target uf2kit::uf2kit (find_package(uf2kit)) and include
// <uf2kit/uf2kit.h>. Everything is in namespace uf2kit.
//
// Byte buffers
//   Bytes      std::vector<std::uint8_t>, an output built whole.
//   ByteView   std::span<const std::uint8_t>, an input read whole.
//
// The run state
//   RunState   { appstartaddr = 0x2000, familyid = 0 }: the start address of
//              a binary image and the UF2 family ID (0 for none). The
//              conversions that read it take it by const reference; the UF2
//              reader and the HEX converter replace appstartaddr with the
//              first address they take. Look family IDs up by name with
//              family_by_name("samd51"), in any letter case.
//
// The conversions, one function each, choosing none by themselves:
//   is_uf2(input)                               true when input starts with the UF2 start magics
//   is_hex(input)                               true when input is Intel HEX text
//   convert_to_uf2(image, state)                binary image -> UF2, 256-byte pages at
//                                               state.appstartaddr, one 512-byte block each
//   convert_from_uf2(uf2, state, notice)        UF2 -> flat binary image, gaps zero-filled;
//                                               notice receives each skipped-block line
//   convert_from_hex_to_uf2(text, state)        Intel HEX text -> UF2, one block per page
//   convert_to_carray(image)                    binary image -> C source defining `bindata`
//
// Failures
//   ConversionError (a std::runtime_error) is thrown when the input is
//   malformed or an address or the family ID does not fit a UF2 header word.
//   what() is the whole message a user should see. Nothing is returned then.
//
// Drive discovery
//   get_drives()         paths of the attached drives holding INFO_UF2.TXT:
//                        /Volumes/* on macOS, /media/$USER/* (else /media/*)
//                        on Linux, removable FAT disks reported by wmic on
//                        Windows. Throws DriveError when wmic fails.
//   has_info_file(path)  true when path + "/INFO_UF2.TXT" is a regular file.
//   board_id(path)       the text after "Board-ID: " in that file, or empty.
//   Flash a board by writing UF2 bytes to path + "/NEW.UF2".
//
// Example:
//   uf2kit::RunState state;
//   state.appstartaddr = 0x10000000;
//   state.familyid = *uf2kit::family_by_name("NRF52");
//   const uf2kit::Bytes uf2 = uf2kit::convert_to_uf2(image, state);
//   std::size_t blocks = uf2.size() / uf2kit::UF2_BLOCK_SIZE;
#pragma once

#include "formats/bytes.h"
#include "formats/run_state.h"
#include "formats/uf2.h"
#include "formats/notice.h"
#include "formats/bin_to_uf2.h"
#include "formats/uf2_to_bin.h"
#include "formats/hex_to_uf2.h"
#include "formats/carray.h"
#include "drives/drives.h"
