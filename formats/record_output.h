// Intel HEX and S-record text of runs of bytes at their addresses: one
// encoder for the image gathered from several inputs and for a lone binary
// image written straight from its pieces, so that both write the same text.
// A run is cut at every 256-byte page, as the image holds it, and each part
// gives records of at most 16 bytes from its first address; upper-case, LF
// line ends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <uf2kit/bytes.h>
#include <uf2kit/input.h>

namespace uf2kit {

// Hands runs of bytes to `visit(address, bytes)` in ascending address order.
using RunVisitor = std::function<void(std::uint64_t address, ByteView bytes)>;
using ForEachRun = std::function<void(const RunVisitor& visit)>;

// The upper 16 bits of the address the last extended linear address record
// gave; none before the first.
using HexUpper = std::optional<std::uint64_t>;

// The size of the Intel HEX records of `size` bytes at `address`: data
// records, with an extended linear address record first wherever the upper
// 16 bits change.
std::uint64_t hex_run_size(HexUpper& upper, std::uint64_t address, std::uint64_t size);

inline constexpr std::uint64_t HEX_END_SIZE = 12;  // ":00000001FF\n"

// The Intel HEX text of `runs`, ended by the end-of-file record; `size` is
// its size, as hex_run_size adds it up.
void write_hex_of_runs(std::uint64_t size, const ForEachRun& runs, const ByteSink& sink);

// The size of the S-records of `size` bytes at `address`: S3 records, with
// 32-bit addresses.
std::uint64_t srec_run_size(std::uint64_t address, std::uint64_t size);

// The S0 header and the S7 termination.
inline constexpr std::uint64_t SREC_FRAME_SIZE = 11 + 15;

// The S-record text of `runs` between an S0 header and an S7 termination
// naming `start`; `size` is its size, as srec_run_size adds it up.
void write_srec_of_runs(std::uint64_t size, std::uint32_t start, const ForEachRun& runs,
                        const ByteSink& sink);

// A lone binary image placed at `address` (its end at most 4 GiB), written
// straight from its input in pieces of INPUT_PIECE_SIZE: the same text as
// the image it makes gives, in bounded memory whatever its size.
std::uint64_t hex_size_of_binary(std::uint64_t address, std::uint64_t size);
void write_hex_of_binary(const InputSource& input, std::uint64_t address, const ByteSink& sink);
std::uint64_t srec_size_of_binary(std::uint64_t address, std::uint64_t size);
void write_srec_of_binary(const InputSource& input, std::uint64_t address, std::uint32_t start,
                          const ByteSink& sink);

}  // namespace uf2kit
