// Whole-file reads with errors worded as the system calls' ("open <path>:
// No such file or directory").
#pragma once

#include <filesystem>
#include <string>

#include "base/error.hpp"

namespace velmo {

// The whole content of a file, or the path error that stopped reading it.
Result<std::string> ReadFile(const std::filesystem::path& path);

}  // namespace velmo
