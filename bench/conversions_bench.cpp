// The core of each conversion over in-memory buffers, reporting bytes of
// input per second. Inputs are pseudo-random and the same on every run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>

#include "formats/bin_to_uf2.h"
#include "formats/carray.h"
#include "formats/hex_to_uf2.h"
#include "formats/uf2_to_bin.h"

namespace uf2kit {
namespace {

Bytes random_image(std::size_t size) {
  std::mt19937_64 generator(0x5546320A);
  Bytes image(size);
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = generator();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) image[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  return image;
}

// Intel HEX text as a linker writes it: 16 data bytes a record, an extended
// linear address record at every 64 KiB, CRLF line ends.
std::string hex_text_of(const Bytes& image) {
  std::string text;
  text.reserve(image.size() * 3);
  char line[64];
  for (std::size_t offset = 0; offset < image.size(); offset += 16) {
    if (offset % 0x10000 == 0) {
      const unsigned upper = static_cast<unsigned>(offset >> 16);
      const unsigned sum = 2 + 4 + (upper >> 8) + (upper & 0xFF);
      const int length = std::snprintf(line, sizeof line, ":02000004%04X%02X\r\n", upper, (0x100 - (sum & 0xFF)) & 0xFF);
      text.append(line, static_cast<std::size_t>(length));
    }
    const std::size_t count = std::min<std::size_t>(16, image.size() - offset);
    const unsigned address = static_cast<unsigned>(offset & 0xFFFF);
    unsigned sum = static_cast<unsigned>(count) + (address >> 8) + (address & 0xFF);
    int at = std::snprintf(line, sizeof line, ":%02X%04X00", static_cast<unsigned>(count), address);
    for (std::size_t k = 0; k < count; ++k) {
      at += std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), "%02X", image[offset + k]);
      sum += image[offset + k];
    }
    at += std::snprintf(line + at, sizeof line - static_cast<std::size_t>(at), "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    text.append(line, static_cast<std::size_t>(at));
  }
  return text + ":00000001FF\r\n";
}

constexpr std::size_t MiB = 1024 * 1024;

void set_throughput(benchmark::State& state, std::size_t input_size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(input_size));
}

void BM_BinaryToUf2(benchmark::State& state) {
  const Bytes image = random_image(static_cast<std::size_t>(state.range(0)));
  const RunState run_state;
  for (auto _ : state) benchmark::DoNotOptimize(convert_to_uf2(image, run_state));
  set_throughput(state, image.size());
}
BENCHMARK(BM_BinaryToUf2)->Arg(256 * 1024)->Arg(16 * MiB)->Unit(benchmark::kMillisecond);

void BM_Uf2ToBinary(benchmark::State& state) {
  const Bytes uf2 = convert_to_uf2(random_image(static_cast<std::size_t>(state.range(0))), RunState{});
  const NoticeSink ignore = [](std::string_view) {};
  for (auto _ : state) {
    RunState run_state;
    benchmark::DoNotOptimize(convert_from_uf2(uf2, run_state, ignore));
  }
  set_throughput(state, uf2.size());
}
BENCHMARK(BM_Uf2ToBinary)->Arg(256 * 1024)->Arg(16 * MiB)->Unit(benchmark::kMillisecond);

void BM_IsHex(benchmark::State& state) {
  const std::string text = hex_text_of(random_image(static_cast<std::size_t>(state.range(0))));
  const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  for (auto _ : state) benchmark::DoNotOptimize(is_hex(bytes));
  set_throughput(state, text.size());
}
BENCHMARK(BM_IsHex)->Arg(256 * 1024)->Arg(16 * MiB)->Unit(benchmark::kMillisecond);

void BM_HexToUf2(benchmark::State& state) {
  const std::string text = hex_text_of(random_image(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    RunState run_state;
    benchmark::DoNotOptimize(convert_from_hex_to_uf2(text, run_state));
  }
  set_throughput(state, text.size());
}
BENCHMARK(BM_HexToUf2)->Arg(256 * 1024)->Arg(16 * MiB)->Unit(benchmark::kMillisecond);

void BM_CArray(benchmark::State& state) {
  const Bytes image = random_image(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(convert_to_carray(image));
  set_throughput(state, image.size());
}
BENCHMARK(BM_CArray)->Arg(256 * 1024)->Arg(16 * MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace uf2kit
