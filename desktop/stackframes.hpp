// The calling thread's stack as report frames: each function's name,
// file and line from the program's debug information, functions of
// internal linkage and lambdas included.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/records.hpp"

namespace velmo::desktop {

// Innermost first; a frame the debug information doesn't name has an
// empty function. Columns are not recorded there: they are 0.
std::vector<Frame> CaptureFrames();
// A demangled name without the return type a template function's name
// carries in front.
std::string FunctionName(std::string_view demangled);

}  // namespace velmo::desktop
