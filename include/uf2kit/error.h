// What a conversion throws when it cannot go on.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace uf2kit {

// A conversion met input or settings it cannot encode. what() is the whole
// message a user should see. Nothing has been written to the sink then.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The input itself is faulty: a record of an Intel HEX or S-record text, on
// line `line()`, or the structure of an ELF file, which has no lines. what()
// names the fault without the input, which the library never sees
// ("Malformed HEX record at line 3: checksum 0x00, should be 0xe0");
// `reason()` is the same fault without its kind and line ("checksum 0x00,
// should be 0xe0"), for a program that knows the input's name to put it
// first as compilers do: "bad.hex:3: checksum 0x00, should be 0xe0".
class InputError : public ConversionError {
 public:
  InputError(const std::string& message, std::optional<std::size_t> line, std::string reason)
      : ConversionError(message), line_(line), reason_(std::move(reason)) {}

  std::optional<std::size_t> line() const { return line_; }  // from 1
  const std::string& reason() const { return reason_; }

  // Among several inputs, the one at fault, by its ConversionInput::name;
  // empty when the plan had one input only.
  const std::string& input() const { return input_; }

  // The same fault, told of the input named `name`.
  InputError in_input(std::string name) const {
    InputError named = *this;
    named.input_ = std::move(name);
    return named;
  }

 private:
  std::optional<std::size_t> line_;
  std::string reason_;
  std::string input_;
};

}  // namespace uf2kit
