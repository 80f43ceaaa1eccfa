// The input of the benchmarks that read a folder of files: the files of the
// folder an environment variable names, read whole, in name order; none
// when it is unset.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace velmo::bench {

inline std::vector<std::string> ReadCorpus(const char* variable) {
  std::vector<std::string> out;
  const char* dir = std::getenv(variable);
  if (dir == nullptr) return out;
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::directory_iterator(dir)) paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

}  // namespace velmo::bench
