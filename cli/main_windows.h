// Windows: the command line and the console as the program's UTF-8 text.
#pragma once

#include <string>
#include <vector>

namespace uf2kit {

// The arguments after the program's name, from the UTF-16 command line that
// Windows holds, as UTF-8: exact for every name, whatever the code page.
std::vector<std::string> utf8_arguments(int argc, wchar_t** argv);

// Makes standard output and standard error, where they are a console, show
// the program's UTF-8 text as the characters it encodes, through the
// console's own UTF-16 interface and whatever its code page. Redirected to a
// file or a pipe they stay byte streams and carry UTF-8 unchanged.
void write_consoles_in_unicode();

}  // namespace uf2kit
