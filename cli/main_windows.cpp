#include "cli/main_windows.h"

#include <windows.h>

#include <algorithm>
#include <iostream>
#include <streambuf>
#include <string_view>

#include "drives/native_path.h"

namespace uf2kit {

namespace {

// How much of `text` is whole UTF-8 sequences: a sequence cut off at the end
// waits for the rest of its bytes.
std::size_t whole_sequences(std::string_view text) {
  for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
    const auto byte = static_cast<unsigned char>(text[text.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? text.size() - back : text.size();
  }
  return text.size();
}

// A stream buffer that writes its UTF-8 text to a console as UTF-16. It
// keeps nothing back but the start of a character whose other bytes are yet
// to come, so nothing is lost when the stream is given another buffer.
class ConsoleBuffer : public std::streambuf {
 public:
  explicit ConsoleBuffer(HANDLE console) : console_(console) {}

 protected:
  std::streamsize xsputn(const char* text, std::streamsize size) override {
    waiting_.append(text, static_cast<std::size_t>(size));
    return show_whole_characters() ? size : 0;
  }

  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    waiting_ += traits_type::to_char_type(c);
    return show_whole_characters() ? c : traits_type::eof();
  }

 private:
  bool show_whole_characters() {
    const std::size_t whole = whole_sequences(waiting_);
    const std::wstring text = wide_of_utf8(std::string_view(waiting_).substr(0, whole));
    waiting_.erase(0, whole);
    for (std::wstring_view rest = text; !rest.empty();) {
      DWORD written = 0;
      const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
      if (!WriteConsoleW(console_, rest.data(), wanted, &written, nullptr) || written == 0)
        return false;
      rest.remove_prefix(written);
    }
    return true;
  }

  HANDLE console_;
  std::string waiting_;  // the start of a character whose other bytes are yet to come
};

// Puts a console buffer under `stream` while the program runs, when `which`
// standard handle is a console, and gives the stream its own buffer back at
// the end if it still has this one.
class ConsoleStream {
 public:
  ConsoleStream(std::ostream& stream, DWORD which) : stream_(stream), buffer_(GetStdHandle(which)) {
    DWORD mode = 0;
    if (GetConsoleMode(GetStdHandle(which), &mode)) previous_ = stream_.rdbuf(&buffer_);
  }
  ~ConsoleStream() {
    if (previous_ != nullptr && stream_.rdbuf() == &buffer_) stream_.rdbuf(previous_);
  }
  ConsoleStream(const ConsoleStream&) = delete;
  ConsoleStream& operator=(const ConsoleStream&) = delete;

 private:
  std::ostream& stream_;
  ConsoleBuffer buffer_;
  std::streambuf* previous_ = nullptr;
};

}  // namespace

std::vector<std::string> utf8_arguments(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(utf8_of_wide(argv[i]));
  return arguments;
}

void write_consoles_in_unicode() {
  // Made once, on first call, and undone when the program ends.
  static ConsoleStream out(std::cout, STD_OUTPUT_HANDLE);
  static ConsoleStream error(std::cerr, STD_ERROR_HANDLE);
}

}  // namespace uf2kit
