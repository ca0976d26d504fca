// Reads an Intel HEX or S-record file into pages through an input read with
// pread piece by piece, as the command line reads a large file, and writes
// their UF2 to OUTPUT when one is named: compare.sh's text rows through the
// library alone, with their peak memory (run it under /usr/bin/time -f %M).
// It prints the wall and CPU time of the read alone: both readers decode a
// large text on a thread per core (at most 8), so the CPU time is a multiple
// of the wall time where they do.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string_view>

#include <uf2kit/hex.h>
#include <uf2kit/input.h>
#include <uf2kit/pages.h>
#include <uf2kit/srec.h>

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 ||
      (std::string_view(argv[1]) != "hex" && std::string_view(argv[1]) != "srec")) {
    std::fprintf(stderr, "usage: uf2kit_text_read_bench hex|srec FILE [OUTPUT]\n");
    return 2;
  }
  const int fd = open(argv[2], O_RDONLY);
  if (fd < 0) {
    std::perror(argv[2]);
    return 1;
  }
  const off_t size = lseek(fd, 0, SEEK_END);
  const uf2kit::InputSource input(
      static_cast<std::uint64_t>(size), [fd](std::uint64_t offset, std::span<std::uint8_t> into) {
        std::size_t done = 0;
        while (done < into.size()) {
          const ssize_t got =
              pread(fd, into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
          if (got <= 0) throw std::runtime_error("the file shrank while it was read");
          done += static_cast<std::size_t>(got);
        }
      });
  try {
    const auto wall_start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();  // of all the process's threads
    const uf2kit::PageImage image =
        std::string_view(argv[1]) == "hex" ? uf2kit::read_hex(input) : uf2kit::read_srec(input);
    const double cpu_ms = 1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    const double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start)
            .count();
    std::printf("%zu pages, read in %.1f ms (%.1f ms of CPU time)\n", image.pages().size(), wall_ms,
                cpu_ms);
    if (argc == 4) {
      std::FILE* output = std::fopen(argv[3], "wb");
      if (output == nullptr) throw std::runtime_error("cannot write the output");
      // Large writes, as the command line's output makes them.
      std::setvbuf(output, nullptr, _IOFBF, std::size_t{1} << 20);
      uf2kit::write_uf2_of_pages(image, std::nullopt, [output](uf2kit::ByteView piece) {
        if (std::fwrite(piece.data(), 1, piece.size(), output) != piece.size())
          throw std::runtime_error("cannot write the output");
      });
      if (std::fclose(output) != 0) throw std::runtime_error("cannot write the output");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  close(fd);
  return 0;
}
