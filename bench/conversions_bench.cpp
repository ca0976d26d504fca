// The conversions as a library user streams them, into a sink that discards
// every piece, reporting bytes of input per second. Inputs are pseudo-random
// and the same on every run.
#include <benchmark/benchmark.h>

#include <string>

#include "tests/support/images.h"
#include <uf2kit/bin_to_uf2.h>
#include <uf2kit/carray.h>
#include <uf2kit/conversion.h>
#include <uf2kit/hex.h>
#include <uf2kit/pages.h>
#include <uf2kit/uf2_to_bin.h>

namespace uf2kit {
namespace {

constexpr std::size_t MiB = 1024 * 1024;

Bytes random_image(const benchmark::State& state) {
  return test::random_bytes(static_cast<std::size_t>(state.range(0)), 0x5546320A);
}

// Intel HEX text as a linker writes it: 16 data bytes a record, an extended
// linear address record at every 64 KiB, CRLF line ends.
std::string hex_text(const benchmark::State& state) {
  return test::hex_of(random_image(state), 0, {.per_record = 16, .crlf = true});
}

// Takes each piece as a file would, and drops it.
const ByteSink discard = [](ByteView piece) { benchmark::DoNotOptimize(piece.data()); };

void set_throughput(benchmark::State& state, std::size_t input_size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(input_size));
}

void BM_BinaryToUf2(benchmark::State& state) {
  const Bytes image = random_image(state);
  const Uf2Settings settings;
  for (auto _ : state) write_uf2_of_image(image, settings, discard);
  set_throughput(state, image.size());
}
BENCHMARK(BM_BinaryToUf2)->Arg(256 * 1024)->Arg(16 * MiB)->Unit(benchmark::kMillisecond);

void BM_Uf2ToBinary(benchmark::State& state) {
  const Bytes uf2 = convert_to_uf2(random_image(state), Uf2Settings{});
  const NoticeSink ignore = [](std::string_view) {};
  for (auto _ : state) write_image_of_uf2(uf2, read_uf2(uf2, ignore), discard);
  set_throughput(state, uf2.size());
}
BENCHMARK(BM_Uf2ToBinary)->Arg(256 * 1024)->Arg(16 * MiB)->Unit(benchmark::kMillisecond);

void BM_IsHex(benchmark::State& state) {
  const std::string text = hex_text(state);
  for (auto _ : state) benchmark::DoNotOptimize(is_hex(bytes_of(text)));
  set_throughput(state, text.size());
}
BENCHMARK(BM_IsHex)->Arg(256 * 1024)->Arg(16 * MiB)->Unit(benchmark::kMillisecond);

void BM_HexToUf2(benchmark::State& state) {
  const std::string text = hex_text(state);
  for (auto _ : state) write_uf2_of_pages(read_hex(text), std::nullopt, discard);
  set_throughput(state, text.size());
}
BENCHMARK(BM_HexToUf2)->Arg(256 * 1024)->Arg(16 * MiB)->Unit(benchmark::kMillisecond);

void BM_CArray(benchmark::State& state) {
  const Bytes image = random_image(state);
  for (auto _ : state) write_carray(image, discard);
  set_throughput(state, image.size());
}
BENCHMARK(BM_CArray)->Arg(256 * 1024)->Arg(16 * MiB)->Unit(benchmark::kMillisecond);

// A lone binary image written as record text, as `-O hex` and `-O srec`
// plan it: straight from the input's pieces.
void binary_to_records(benchmark::State& state, OutputKind kind) {
  const Bytes image = random_image(state);
  const ConversionInput input{ByteView(image), Format::binary, 0x10000000};
  ConversionSettings settings;
  settings.output = kind;
  const NoticeSink ignore = [](std::string_view) {};
  for (auto _ : state) plan_conversion(std::span(&input, 1), settings, ignore).write(discard);
  set_throughput(state, image.size());
}

void BM_BinaryToHex(benchmark::State& state) { binary_to_records(state, OutputKind::hex); }
BENCHMARK(BM_BinaryToHex)->Arg(256 * 1024)->Arg(16 * MiB)->Unit(benchmark::kMillisecond);

void BM_BinaryToSrec(benchmark::State& state) { binary_to_records(state, OutputKind::srec); }
BENCHMARK(BM_BinaryToSrec)->Arg(256 * 1024)->Arg(16 * MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace uf2kit
