// Windows: the reason for an error code, in the words the program uses.
#pragma once

#include <windows.h>

#include <string>

namespace uf2kit {

// The reason for a Windows error code, worded like the same failure on other
// systems where there is one, else the system's own text with the code's
// number.
std::string reason_for(DWORD code);

}  // namespace uf2kit
