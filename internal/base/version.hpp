// The build's version text (MAJOR.MINOR.PATCH with an optional "-beta.N"),
// fixed when the program is built.
#pragma once

#include <string_view>

namespace velmo {

std::string_view BuildVersion();

}  // namespace velmo
