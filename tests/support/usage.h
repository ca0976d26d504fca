// The usage line the program prints before a usage error and at the top of
// its help, with its line end.
#pragma once

#include <string>

namespace uf2kit::test {

inline const std::string USAGE =
    "usage: uf2kit [-h] [-b BASE] [-o FILE] [-d DEVICE_PATH] [-l] [-c] [-f FAMILY] [-C] "
    "[-w SECONDS] [-s PATTERN] [-t PORT] [-V] [-i] [--json] [-n NAME] [-e SECONDS] [-O FORMAT] "
    "[--gap-fill BYTE] [INPUT ...]\n";

}  // namespace uf2kit::test
