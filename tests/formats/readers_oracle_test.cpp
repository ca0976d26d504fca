// ELF, S-record and Intel HEX inputs through the built binary, checked
// against independent tools: firmware built by Debian's cross compilers and
// written out by their objcopy, and files written by srec_cat and objcopy.
// What counts is what a bootloader would write: each block's payload at its
// target address, in file order.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <uf2kit/bytes.h>
#include <uf2kit/uf2.h>

namespace uf2kit {
namespace {

namespace fs = std::filesystem;

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

struct Command {
  int status;
  std::string output;  // standard output and error together
};

// A temporary directory where the tools and the binary run, removed with all in it.
class ReadersOracle : public ::testing::Test {
 protected:
  ReadersOracle() {
    std::string pattern = (fs::temp_directory_path() / "uf2kit-readers.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
  }
  ~ReadersOracle() override { fs::remove_all(dir_); }

  Command shell(const std::string& command) const {
    const std::string line = "cd '" + dir_.string() + "' && { " + command + " ; } 2>&1";
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed"};
    std::string output;
    char chunk[4096];
    for (std::size_t n; (n = fread(chunk, 1, sizeof chunk, pipe)) > 0;) output.append(chunk, n);
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128, output};
  }

  // Runs a tool that must succeed.
  void tool(const std::string& command) const {
    const Command run = shell(command);
    ASSERT_EQ(run.status, 0) << command << "\n" << run.output;
  }

  Command uf2kit(const std::string& arguments) const {
    return shell(std::string("'") + UF2KIT_BINARY + "' " + arguments);
  }

  static bool have(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
  }

  fs::path file(const std::string& name) const { return dir_ / name; }

  void write(const std::string& name, const std::string& text) const {
    std::ofstream(file(name), std::ios::binary) << text;
  }

  void write(const std::string& name, const Bytes& data) const {
    std::ofstream(file(name), std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }

  Bytes read(const std::string& name) const {
    std::ifstream in(file(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  // Converts `input` with `uf2kit -c`, returning the summary line.
  std::string convert(const std::string& input, const std::string& output) const {
    const Command run = uf2kit("-c -o " + output + " " + input);
    EXPECT_EQ(run.status, 0) << input << "\n" << run.output;
    return run.output.substr(0, run.output.find('\n'));
  }

  // The memory a bootloader ends up with after taking the blocks of `name` in
  // file order: each 256-byte payload at its target address. Every block
  // must be well formed.
  std::map<std::uint64_t, std::uint8_t> flashed(const std::string& name) const {
    const Bytes uf2 = read(name);
    EXPECT_EQ(uf2.size() % UF2_BLOCK_SIZE, 0u) << name;
    std::map<std::uint64_t, std::uint8_t> memory;
    const std::size_t count = uf2.size() / UF2_BLOCK_SIZE;
    for (std::size_t n = 0; n < count; ++n) {
      const std::uint8_t* block = uf2.data() + n * UF2_BLOCK_SIZE;
      EXPECT_EQ(le32(block), UF2_MAGIC_START0);
      EXPECT_EQ(le32(block + 4), UF2_MAGIC_START1);
      EXPECT_EQ(le32(block + 16), UF2_PAGE_SIZE);
      EXPECT_EQ(le32(block + 20), n);
      EXPECT_EQ(le32(block + 24), count);
      EXPECT_EQ(le32(block + UF2_BLOCK_SIZE - 4), UF2_MAGIC_END);
      for (std::size_t i = 0; i < UF2_PAGE_SIZE; ++i)
        memory[std::uint64_t{le32(block + 12)} + i] = block[UF2_HEADER_SIZE + i];
    }
    return memory;
  }

  // The target addresses of the blocks of `name`, in file order.
  std::vector<std::uint32_t> block_addresses(const std::string& name) const {
    const Bytes uf2 = read(name);
    std::vector<std::uint32_t> addresses;
    for (std::size_t at = 0; at + UF2_BLOCK_SIZE <= uf2.size(); at += UF2_BLOCK_SIZE)
      addresses.push_back(le32(uf2.data() + at + 12));
    return addresses;
  }

 private:
  fs::path dir_;
};

// --- ELF firmware ---------------------------------------------------------

// A Cortex-M image as vendors lay it out: vectors and code in flash, .data run
// in RAM and loaded into flash behind the code, .bss in RAM. The start-up code
// copies .data with newlib's memcpy.
constexpr const char* CORTEX_M_SOURCE = R"(
#include <stdint.h>
#include <string.h>
extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _estack;
volatile uint32_t counter = 0x12345678;
char message[] = "initialised data copied at start-up";
volatile uint32_t scratch[64];
int main(void) {
  for (int i = 0; i < 64; ++i) scratch[i] = counter + (uint32_t)strlen(message);
  return (int)scratch[3];
}
void reset(void) {
  memcpy(&_sdata, &_sidata, (size_t)((char*)&_edata - (char*)&_sdata));
  memset(&_sbss, 0, (size_t)((char*)&_ebss - (char*)&_sbss));
  main();
  for (;;) {}
}
__attribute__((section(".isr_vector"), used)) const void* const vectors[] = {&_estack, (void*)reset};
)";

// Flash and RAM for the ARM and RISC-V images; .data is loaded into flash.
constexpr const char* LINKER_SCRIPT = R"(
MEMORY { FLASH (rx) : ORIGIN = FLASH_ORIGIN, LENGTH = 256K
         RAM (rwx) : ORIGIN = RAM_ORIGIN, LENGTH = 64K }
ENTRY(reset)
_estack = ORIGIN(RAM) + LENGTH(RAM);
SECTIONS {
  .isr_vector : { KEEP(*(.isr_vector)) } > FLASH
  .text : { *(.text.init) *(.text*) *(.rodata*) *(.srodata*) } > FLASH
  _sidata = LOADADDR(.data);
  .data : { _sdata = .; *(.data*) *(.sdata*) _edata = .; } > RAM AT > FLASH
  .bss : { _sbss = .; *(.bss*) *(.sbss*) *(COMMON) _ebss = .; } > RAM
}
)";

// The same idea without a C library, for targets that have none here.
constexpr const char* FREESTANDING_SOURCE = R"(
extern unsigned _sidata[], _sdata[], _edata[], _sbss[], _ebss[], _estack[];
volatile unsigned counter = 0x12345678u;
volatile unsigned table[8] = {1, 2, 3, 4, 5, 6, 7, 8};
volatile unsigned scratch[32];
__attribute__((section(".text.init"))) void reset(void) {
  for (unsigned* d = _sdata, *s = _sidata; d < _edata;) *d++ = *s++;
  for (unsigned* b = _sbss; b < _ebss;) *b++ = 0;
  for (;;) scratch[counter & 31] = table[counter++ & 7];
}
__attribute__((section(".isr_vector"), used)) const void* const vectors[] = {_estack, (void*)reset};
)";

constexpr const char* AVR_SOURCE = R"(
#include <avr/eeprom.h>
#include <avr/io.h>
volatile unsigned char counter = 42;
volatile unsigned int table[4] = {0x1111, 0x2222, 0x3333, 0x4444};
volatile unsigned char zeroed[16];
uint8_t EEMEM calibration[4] = {0xCA, 0x1B, 0x0A, 0x7E};
int main(void) {
  DDRB = 0xFF;
  for (;;) PORTB = counter++ + table[counter & 3] + zeroed[3] + eeprom_read_byte(&calibration[1]);
}
)";

struct Firmware {
  std::string id;  // names the test case
  std::string name;
  std::string compiler;
  std::string objcopy;
  std::string build;  // the compiler's arguments after its name
  std::string source;
  std::uint64_t flash;  // where the image and .data's load image go
  std::uint64_t ram;    // where .data runs: nothing may be flashed there
};

void PrintTo(const Firmware& fw, std::ostream* out) { *out << fw.name; }

std::vector<Firmware> firmware_cases() {
  const std::string script = " -T fw.ld -Wl,--defsym=FLASH_ORIGIN=";
  return {
      {"CortexM4Newlib", "Cortex-M4 with newlib", "arm-none-eabi-gcc", "arm-none-eabi-objcopy",
       "-mcpu=cortex-m4 -mthumb -Os -nostartfiles -specs=nano.specs" + script +
           "0x08000000 -Wl,--defsym=RAM_ORIGIN=0x20000000 fw.c -o fw.elf",
       CORTEX_M_SOURCE, 0x08000000, 0x20000000},
      {"BigEndianCortexR4", "big-endian Cortex-R4", "arm-none-eabi-gcc", "arm-none-eabi-objcopy",
       "-mcpu=cortex-r4 -mbig-endian -Os -nostdlib -ffreestanding" + script +
           "0x00010000 -Wl,--defsym=RAM_ORIGIN=0x08000000 fw.c -o fw.elf",
       FREESTANDING_SOURCE, 0x00010000, 0x08000000},
      {"AvrWithEeprom", "AVR ATmega328P with EEPROM data", "avr-gcc", "avr-objcopy",
       "-mmcu=atmega328p -Os fw.c -o fw.elf", AVR_SOURCE, 0, 0x800100},
      {"RiscV32", "RISC-V 32-bit", "riscv64-unknown-elf-gcc", "riscv64-unknown-elf-objcopy",
       "-march=rv32imac -mabi=ilp32 -Os -nostdlib -ffreestanding" + script +
           "0x20000000 -Wl,--defsym=RAM_ORIGIN=0x80000000 fw.c -o fw.elf",
       FREESTANDING_SOURCE, 0x20000000, 0x80000000},
      {"RiscV64Elf64", "RISC-V 64-bit (ELF64)", "riscv64-unknown-elf-gcc",
       "riscv64-unknown-elf-objcopy",
       "-march=rv64imac -mabi=lp64 -mcmodel=medany -Os -nostdlib -ffreestanding" + script +
           "0x20000000 -Wl,--defsym=RAM_ORIGIN=0x80000000 fw.c -o fw.elf",
       FREESTANDING_SOURCE, 0x20000000, 0x80000000},
  };
}

class FirmwareOracle : public ReadersOracle, public ::testing::WithParamInterface<Firmware> {};

TEST_P(FirmwareOracle, ElfFlashesWhatItsObjcopyHexAndSrecFlash) {
  const Firmware& fw = GetParam();
  if (!have(fw.compiler) || !have(fw.objcopy)) GTEST_SKIP() << fw.compiler << " is missing";
  write("fw.c", fw.source);
  write("fw.ld", LINKER_SCRIPT);
  tool(fw.compiler + " " + fw.build);
  tool(fw.objcopy + " -O ihex fw.elf fw.hex");
  tool(fw.objcopy + " -O srec fw.elf fw.srec");

  const std::string summary = convert("fw.elf", "elf.uf2");
  EXPECT_EQ(convert("fw.hex", "hex.uf2"), summary);
  EXPECT_EQ(convert("fw.srec", "srec.uf2"), summary);
  const auto memory = flashed("elf.uf2");
  EXPECT_TRUE(memory == flashed("hex.uf2"));
  EXPECT_TRUE(memory == flashed("srec.uf2"));

  // Pages ascend from the lowest loaded address, which the summary shows;
  // initialised data was flashed where start-up code copies it from, and
  // nothing where it runs.
  const std::vector<std::uint32_t> addresses = block_addresses("elf.uf2");
  ASSERT_FALSE(addresses.empty());
  EXPECT_TRUE(std::is_sorted(addresses.begin(), addresses.end()));
  EXPECT_EQ(addresses.front(), fw.flash);
  EXPECT_EQ(summary, "Converting to uf2, output size: " + std::to_string(addresses.size() * 512) +
                         ", start address: " + format_hex(static_cast<std::int64_t>(fw.flash)));
  EXPECT_EQ(memory.lower_bound(fw.ram), memory.lower_bound(fw.ram + 0x800));
}

INSTANTIATE_TEST_SUITE_P(CrossCompilers, FirmwareOracle, ::testing::ValuesIn(firmware_cases()),
                         [](const ::testing::TestParamInfo<Firmware>& info) {
                           return info.param.id;
                         });

// The counter's initial value, as the big-endian and little-endian targets
// store it, is found in flash: .data went to its load address.
TEST_F(ReadersOracle, InitialisedDataIsFlashedAtItsLoadAddress) {
  if (!have("arm-none-eabi-gcc")) GTEST_SKIP() << "arm-none-eabi-gcc is missing";
  const Firmware fw = firmware_cases()[0];
  write("fw.c", fw.source);
  write("fw.ld", LINKER_SCRIPT);
  tool(fw.compiler + " " + fw.build);
  convert("fw.elf", "elf.uf2");
  const auto memory = flashed("elf.uf2");
  std::string flash;
  for (const auto& [address, value] : memory) flash += static_cast<char>(value);
  EXPECT_NE(flash.find("initialised data copied at start-up"), std::string::npos);
  EXPECT_NE(flash.find("\x78\x56\x34\x12"), std::string::npos);
}

TEST_F(ReadersOracle, BrokenElfIsRefusedAndNothingIsWritten) {
  if (!have("arm-none-eabi-gcc")) GTEST_SKIP() << "arm-none-eabi-gcc is missing";
  const Firmware fw = firmware_cases()[0];
  write("fw.c", fw.source);
  write("fw.ld", LINKER_SCRIPT);
  tool(fw.compiler + " " + fw.build);
  tool("head -c 60 fw.elf > cut.elf");
  const Command run = uf2kit("-c -o out.uf2 cut.elf");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.output,
            "cut.elf: ELF file truncated: its program header table ends at byte 116, the file has "
            "60\n");
  EXPECT_FALSE(fs::exists(file("out.uf2")));
}

// --- S-record ---------------------------------------------------------------

Bytes random_image(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  Bytes image(size);
  for (std::uint8_t& byte : image) byte = static_cast<std::uint8_t>(generator());
  return image;
}

TEST_F(ReadersOracle, SrecordFilesFlashWhatTheSameImageThroughHexFlashes) {
  struct Case {
    std::uint32_t address;
    std::size_t size;
    std::string writer;  // writes in.srec from in.bin placed at the address
  };
  const Case cases[] = {
      {0x0100, 3000,
       "srec_cat in.bin -binary -offset 0x100 -o in.srec -Motorola -address-length=2"},
      {0xFF80, 70000,
       "srec_cat in.bin -binary -offset 0xFF80 -o in.srec -Motorola -address-length=3"},
      {0x08000000, 5000,
       "srec_cat in.bin -binary -offset 0x08000000 -o in.srec -Motorola -address-length=4"},
      {0xFFFFF000, 4096,
       "srec_cat in.bin -binary -offset 0xFFFFF000 -o in.srec -Motorola -address-length=4 "
       "-line-length=40"},
      {0x0000, 1000, "objcopy -I binary -O srec in.bin in.srec"},
      {0x20000, 40000, "objcopy -I binary -O srec --change-addresses 0x20000 in.bin in.srec"},
      {0x10000000, 9000,
       "objcopy -I binary -O srec --change-addresses 0x10000000 in.bin in.srec && "
       "sed -i 's/$/\\r/' in.srec"},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    write("in.bin", random_image(c.size, seed++));
    tool(c.writer);
    tool("objcopy -I binary -O ihex --change-addresses " + format_hex(c.address) +
         " in.bin in.hex");
    const std::string summary = convert("in.srec", "srec.uf2");
    EXPECT_EQ(summary, convert("in.hex", "hex.uf2"));
    EXPECT_TRUE(flashed("srec.uf2") == flashed("hex.uf2"));
    EXPECT_EQ(read("srec.uf2"), read("hex.uf2"));  // both ascend, so the files are the same too
  }
}

TEST_F(ReadersOracle, SrecordWithABadChecksumIsRefusedAndNothingIsWritten) {
  write("in.bin", random_image(600, 7));
  tool("srec_cat in.bin -binary -o in.srec -Motorola");
  // Change the first data digit of the third line: its checksum no longer adds up.
  tool(
      "awk 'NR == 3 { d = substr($0, 9, 1) == \"0\" ? \"1\" : \"0\"; "
      "$0 = substr($0, 1, 8) d substr($0, 10) } 1' in.srec > broken.srec");
  const Command run = uf2kit("-c -o out.uf2 broken.srec");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.output.starts_with("broken.srec:3: checksum 0x")) << run.output;
  EXPECT_FALSE(fs::exists(file("out.uf2")));
}

// --- Intel HEX as tools write it ------------------------------------------------

TEST_F(ReadersOracle, HexWithCrlfTrailingBlanksAndCtrlZConvertsAsTheCleanFile) {
  write("in.bin", random_image(20000, 11));
  tool("objcopy -I binary -O ihex --change-addresses 0x08004000 in.bin clean.hex");
  tool("sed 's/$/ \\t\\r/' clean.hex > dressed.hex && printf '\\r\\n  \\r\\n\\032' >> dressed.hex");
  const std::string summary = convert("clean.hex", "clean.uf2");
  EXPECT_EQ(convert("dressed.hex", "dressed.uf2"), summary);
  EXPECT_EQ(read("dressed.uf2"), read("clean.uf2"));
}

TEST_F(ReadersOracle, BrokenHexTextIsRefusedNotEncodedAsAnImage) {
  write("in.bin", random_image(2000, 12));
  tool("objcopy -I binary -O ihex in.bin clean.hex");
  tool("sed '5s/^\\(.\\{11\\}\\)/\\1 /' clean.hex > broken.hex");
  // Text that starts as HEX is HEX, so -C is named as having no effect on it.
  for (const std::string flags : {"-c", "-c -C"}) {
    const Command run = uf2kit(flags + " -o out broken.hex");
    EXPECT_EQ(run.status, 1) << flags;
    EXPECT_EQ(run.output, std::string(flags == "-c" ? ""
                                                    : "Note: --carray has no effect on Intel HEX "
                                                      "input: only a binary image becomes a C "
                                                      "array\n") +
                              "broken.hex:5: unexpected space at column 12\n")
        << flags;
    EXPECT_FALSE(fs::exists(file("out")));
  }
}

}  // namespace
}  // namespace uf2kit
