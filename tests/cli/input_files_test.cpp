// Inputs read in pieces from their files while the conversion runs: a file
// cut short meanwhile ends the run with a message and no output, never with a
// crash or an output built from bytes that are no longer there.
#include <gtest/gtest.h>

#include <algorithm>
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

// strace stops the program as a read of a file larger than a piece
// returns, and the file is cut short before the program goes on: at its
// second read, before anything is written (a smaller file is read whole at
// once), or at its eighth, the second piece a binary image written as
// records straight from its pieces reads, with the records of the first
// piece written out already.
TEST_F(InputFiles, AFileCutShortWhileReadIsRefused) {
  // The preads of the loader before the program runs (more under the
  // sanitizers) come first: a run that reads no file counts them.
  test::RunOptions traced;
  traced.env["ASAN_OPTIONS"] = "detect_leaks=0";  // LeakSanitizer cannot run under ptrace
  traced.wrapper = {"strace", "-o", file("loader.txt").string(), "-e", "trace=pread64"};
  if (test::run_uf2kit({"--version"}, traced).status != 0) GTEST_SKIP() << "strace cannot run here";
  const Bytes loader = test::read_bytes(file("loader.txt"));
  const auto loader_reads = std::count(loader.begin(), loader.end(), '\n') - 1;  // "+++ exited"
  fs::remove(file("loader.txt"));
  struct Cut {
    std::vector<std::string> args;
    int at_read;
  };
  const std::vector<Cut> cuts = {
      {{"-o", "out.uf2"}, 2},
      {{"-O", "hex", "-o", "out.hex"}, 8},
      {{"-O", "srec", "-o", "out.srec"}, 8},
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(cut.args.back() + " at read " + std::to_string(cut.at_read));
    test::write_bytes(file("big.bin"), test::random_bytes(12 * 1024 * 1024, 5));
    const fs::path trace = file("trace.txt");
    fs::remove(trace);  // the run before's
    test::RunOptions options;
    options.env["ASAN_OPTIONS"] = "detect_leaks=0";  // LeakSanitizer cannot run under ptrace
    options.wrapper = {
        "strace",
        "-qq",
        "-o",
        trace.string(),
        "-e",
        "trace=pread64",
        "-e",
        "inject=pread64:signal=SIGSTOP:when=" + std::to_string(loader_reads + cut.at_read)};
    options.while_running = [&](int wrapper) {
      EXPECT_TRUE(test::while_stopped_by_strace(trace, wrapper,
                                                [&] { fs::resize_file(file("big.bin"), 1000); }));
    };
    std::vector<std::string> args{"-c"};
    args.insert(args.end(), cut.args.begin(), cut.args.end());
    args.push_back("big.bin");
    const RunResult result = run(args, options);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "Cannot read big.bin: it shrank while it was read\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"big.bin", "trace.txt"}));
  }
}

}  // namespace
}  // namespace uf2kit
