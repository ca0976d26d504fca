// What a conversion throws when it cannot go on.
#pragma once

#include <stdexcept>

namespace uf2kit {

// A conversion met input or settings it cannot encode. what() is the whole
// message a user should see. Nothing has been written to the sink then.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace uf2kit
