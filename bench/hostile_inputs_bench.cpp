// Inputs shaped to cost more than their size: ELF files whose segments load
// the same bytes many times or lie far apart, and UF2 files whose every block
// names a family of its own. Each runs at growing sizes, so that the time
// per item shows whether the cost grows faster than the input.
#include <benchmark/benchmark.h>

#include "tests/support/elf_files.h"
#include "tests/support/uf2_model.h"
#include <uf2kit/elf.h>
#include <uf2kit/image_info.h>
#include <uf2kit/uf2_info.h>

namespace uf2kit {
namespace {

void set_items(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// N program headers that each load the whole file at one address.
void BM_ElfOverlappingSegments(benchmark::State& state) {
  const Bytes elf = test::elf_overlapping(static_cast<std::size_t>(state.range(0)), 0x10000000);
  for (auto _ : state) benchmark::DoNotOptimize(read_elf(elf).pages().size());
  set_items(state);
}
BENCHMARK(BM_ElfOverlappingSegments)
    ->RangeMultiplier(4)
    ->Range(2048, 131072)
    ->Unit(benchmark::kMillisecond);

// The same files described by --info.
void BM_ElfOverlappingSegmentsInfo(benchmark::State& state) {
  const Bytes elf = test::elf_overlapping(static_cast<std::size_t>(state.range(0)), 0x10000000);
  for (auto _ : state) benchmark::DoNotOptimize(describe_elf(elf).ranges.size());
  set_items(state);
}
BENCHMARK(BM_ElfOverlappingSegmentsInfo)
    ->RangeMultiplier(4)
    ->Range(2048, 131072)
    ->Unit(benchmark::kMillisecond);

// N segments of 256 bytes, 64 KiB apart, in descending address order.
void BM_ElfSegmentsFarApart(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  std::vector<test::LoadSegment> segments;
  const Bytes far_apart = test::elf_far_apart(count, 256, 1 << 16);
  // The same segments, listed from the highest address down.
  for (std::size_t n = 0; n < count; ++n)
    segments.push_back({static_cast<std::uint32_t>(far_apart.size() - (n + 1) * 256),
                        static_cast<std::uint32_t>(count - 1 - n) << 16, 256});
  const Bytes elf = test::elf_of(segments, far_apart.size());
  for (auto _ : state) benchmark::DoNotOptimize(read_elf(elf).pages().size());
  set_items(state);
}
BENCHMARK(BM_ElfSegmentsFarApart)
    ->RangeMultiplier(4)
    ->Range(1024, 65536)
    ->Unit(benchmark::kMillisecond);

// N blocks, each of a family no other block names.
void BM_Uf2InfoManyFamilies(benchmark::State& state) {
  std::vector<test::HandMadeBlock> blocks(static_cast<std::size_t>(state.range(0)));
  for (std::size_t n = 0; n < blocks.size(); ++n) {
    blocks[n].address = 0x2000 + static_cast<std::uint32_t>(n) * UF2_PAGE_SIZE;
    blocks[n].flags = UF2_FLAG_FAMILY_ID_PRESENT;
    blocks[n].family = 0x10000000 + static_cast<std::uint32_t>(n);
  }
  const Bytes uf2 = test::uf2_of(blocks);
  for (auto _ : state) benchmark::DoNotOptimize(describe_uf2(uf2).families.size());
  set_items(state);
}
BENCHMARK(BM_Uf2InfoManyFamilies)
    ->RangeMultiplier(4)
    ->Range(2048, 131072)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace uf2kit
