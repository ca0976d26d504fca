// One conversion read from a file through an InputSource that reads it with
// pread, piece by piece, and written with write(2): what the command line
// does once it hands file inputs to the library this way. compare.sh's jobs
// time the command line; hyperfine and /usr/bin/time -f %M time this.
//
//   uf2kit_read_bench uf2 INPUT.uf2 OUTPUT.bin    UF2 -> binary image
//   uf2kit_read_bench elf INPUT.elf OUTPUT.uf2    ELF -> UF2
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include <uf2kit/elf.h>
#include <uf2kit/input.h>
#include <uf2kit/pages.h>
#include <uf2kit/uf2_to_bin.h>

namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {
    if (fd < 0) throw std::runtime_error("cannot open a file");
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(fd_); }
  int get() const { return fd_; }

 private:
  int fd_;
};

uf2kit::InputSource file_input(const Descriptor& file) {
  struct stat status {};
  if (fstat(file.get(), &status) != 0) throw std::runtime_error("cannot stat the input");
  const int fd = file.get();
  return {static_cast<std::uint64_t>(status.st_size),
          [fd](std::uint64_t offset, std::span<std::uint8_t> into) {
            while (!into.empty()) {
              const ssize_t got = pread(fd, into.data(), into.size(), static_cast<off_t>(offset));
              if (got <= 0) throw std::runtime_error("the input shrank");
              into = into.subspan(static_cast<std::size_t>(got));
              offset += static_cast<std::uint64_t>(got);
            }
          }};
}

uf2kit::ByteSink file_output(const Descriptor& file) {
  const int fd = file.get();
  return [fd](uf2kit::ByteView piece) {
    while (!piece.empty()) {
      const ssize_t put = write(fd, piece.data(), piece.size());
      if (put <= 0) throw std::runtime_error("cannot write the output");
      piece = piece.subspan(static_cast<std::size_t>(put));
    }
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: uf2kit_read_bench uf2|elf INPUT OUTPUT\n", stderr);
    return 2;
  }
  try {
    const Descriptor in(open(argv[2], O_RDONLY));
    const Descriptor out(open(argv[3], O_WRONLY | O_CREAT | O_TRUNC, 0644));
    const uf2kit::InputSource input = file_input(in);
    const uf2kit::ByteSink sink = file_output(out);
    if (std::string_view(argv[1]) == "uf2") {
      const uf2kit::Uf2Contents contents = uf2kit::read_uf2(input, [](std::string_view) {});
      uf2kit::write_image_of_uf2(input, contents, sink);
    } else {
      uf2kit::write_uf2_of_pages(uf2kit::read_elf(input), std::nullopt, sink);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "uf2kit_read_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
