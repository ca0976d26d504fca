// An input read in chunks arrives whole and in order, whatever its size
// beside the chunk's and the size expected.
#include "cli/chunked_input.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/images.h"

namespace uf2kit {
namespace {

TEST(ChunkedInput, EveryByteArrivesInOrderAtAnySize) {
  struct Case {
    std::size_t size;
    std::size_t expected;  // 0: unknown, as for a pipe
    std::size_t piece;     // the most one read gives, as a pipe gives less than asked
  };
  const Case cases[] = {
      {0, 0, 4096},
      {1, 0, 4096},
      {CHUNK - 1, 0, 65536},
      {CHUNK, 0, 65536},
      {CHUNK + 1, 0, 65536},
      {2 * CHUNK + 5, 0, 1 << 20},
      {1000, 1000, 7},          // a file of the size asked for
      {CHUNK + 3, 100, 65536},  // a file that grew since its size was asked for
      {100, CHUNK + 3, 65536},  // one that shrank
      {CHUNK * 2, CHUNK * 2, 1 << 22},
  };
  for (const Case& c : cases) {
    const Bytes input = test::random_bytes(c.size, c.size + 1);
    std::size_t at = 0;
    const LargeBytes read = read_in_chunks(c.expected, [&](std::uint8_t* into, std::size_t size) {
      const std::size_t count = std::min({size, c.piece, input.size() - at});
      std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), count, into);
      at += count;
      return count;
    });
    ASSERT_EQ(read.size(), input.size()) << c.size << " " << c.expected;
    EXPECT_TRUE(std::equal(read.begin(), read.end(), input.begin())) << c.size << " " << c.expected;
  }
}

}  // namespace
}  // namespace uf2kit
