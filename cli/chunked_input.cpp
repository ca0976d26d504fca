#include "cli/chunked_input.h"

#include <cstring>
#include <utility>
#include <vector>

namespace uf2kit {

namespace {

// Fills `chunk` as far as the input goes; returns the bytes it got.
std::size_t fill(LargeBytes& chunk, const ReadSome& read_some) {
  std::size_t filled = 0;
  while (filled < chunk.size()) {
    const std::size_t got = read_some(chunk.data() + filled, chunk.size() - filled);
    if (got == 0) break;
    filled += got;
  }
  return filled;
}

}  // namespace

LargeBytes read_in_chunks(std::size_t expected, const ReadSome& read_some) {
  std::vector<LargeBytes> chunks;
  std::size_t total = 0;
  // One byte more than expected: the end shows without a second chunk.
  std::size_t next = expected > 0 && expected < SIZE_MAX ? expected + 1 : CHUNK;
  for (;;) {
    LargeBytes chunk;
    chunk.resize(next);  // not filled with zeros: only the bytes read are touched
    const std::size_t filled = fill(chunk, read_some);
    chunk.resize(filled);
    total += filled;
    if (filled > 0) chunks.push_back(std::move(chunk));
    if (filled < next) break;
    next = CHUNK;
  }
  if (chunks.empty()) return {};
  if (chunks.size() == 1) return std::move(chunks.front());

  LargeBytes whole;
  whole.resize(total);
  std::size_t at = 0;
  for (LargeBytes& chunk : chunks) {
    std::memcpy(whole.data() + at, chunk.data(), chunk.size());
    at += chunk.size();
    LargeBytes().swap(chunk);  // its memory goes back before the next is copied
  }
  return whole;
}

}  // namespace uf2kit
