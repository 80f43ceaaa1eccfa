#include "desktop/stackframes.hpp"

#include <filesystem>
#include <limits>
#include <string_view>

#include <boost/stacktrace.hpp>

namespace velmo::desktop {

std::string FunctionName(std::string_view demangled) {
  // A template function's name comes with its return type in front
  // ("void std::__invoke_impl<…>(…)"): the name starts after the last
  // blank outside brackets that comes before its parameter list.
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < demangled.size(); ++i) {
    char c = demangled[i];
    if (c == '<') ++depth;
    else if (c == '>' && depth > 0) --depth;
    else if (c == '(' && depth == 0) break;
    else if (c == ' ' && depth == 0) start = i + 1;
  }
  return std::string(demangled.substr(start));
}

std::vector<Frame> CaptureFrames() {
  std::vector<Frame> frames;
  // Boost.Stacktrace over GCC's libbacktrace, as the server's own stacks.
  for (const auto& f : boost::stacktrace::stacktrace()) {
    Frame out;
    out.function = FunctionName(f.name());
    // The sources of a batched build are reached through its batch's folder.
    std::string file = f.source_file();
    out.file = file.empty() ? file : std::filesystem::path(file).lexically_normal().native();
    out.line = std::uint32_t(std::min<std::size_t>(f.source_line(), std::numeric_limits<std::uint32_t>::max()));
    frames.push_back(std::move(out));
  }
  return frames;
}

}  // namespace velmo::desktop
