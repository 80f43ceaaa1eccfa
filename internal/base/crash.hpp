// Crashes are C++ exceptions. They are caught only at the boundaries that
// report them (a transaction, a job, a request), described, and passed on.
#pragma once

#include <exception>
#include <string>

namespace velmo {

// The calling thread's stack as text, one frame a line.
std::string CaptureStack();

// What a caught exception says: its what() text, or a fixed text for a
// thrown value that is not a std::exception.
std::string DescribeException(const std::exception_ptr& e);

}  // namespace velmo
