// Inputs read in pieces from their files while the conversion runs: a file
// cut short meanwhile ends the run with a message and no output, never with a
// crash or an output built from bytes that are no longer there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/binary_test.h"
#include "tests/support/images.h"

namespace uf2kit {
namespace {

namespace fs = std::filesystem;
using test::RunResult;

class InputFiles : public test::BinaryTest {};

// strace stops the program as its third read of the file returns; the file
// is cut to 1 MiB before it goes on to read the rest.
TEST_F(InputFiles, AFileCutShortWhileReadIsRefused) {
  test::RunOptions traced;
  traced.wrapper = {"strace", "-o", "/dev/null"};
  if (test::run_uf2kit({"--version"}, traced).status != 0) GTEST_SKIP() << "strace cannot run here";
  test::write_bytes(file("big.bin"), test::random_bytes(24 * 1024 * 1024, 5));
  const fs::path trace = file("trace.txt");
  test::RunOptions options;
  options.env["ASAN_OPTIONS"] = "detect_leaks=0";  // LeakSanitizer cannot run under ptrace
  options.wrapper = {"strace", "-qq",           "-o", trace.string(),
                     "-e",     "trace=pread64", "-e", "inject=pread64:signal=SIGSTOP:when=3"};
  options.while_running = [&](int wrapper) {
    EXPECT_TRUE(test::while_stopped_by_strace(
        trace, wrapper, [&] { fs::resize_file(file("big.bin"), 1024 * 1024); }));
  };
  const RunResult result = run({"-c", "-o", "out.uf2", "big.bin"}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Cannot read big.bin: it shrank while it was read\n");
  EXPECT_EQ(entries(), (std::vector<std::string>{"big.bin", "trace.txt"}));
}

}  // namespace
}  // namespace uf2kit
