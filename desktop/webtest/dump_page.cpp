// Writes the shell page as the program carries it (each file decompressed)
// into a folder, with the security policy it is served with in
// "policy.txt", for the browser test to serve.
//
//   velmo_dump_page <folder>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "desktop/assets.hpp"

int main(int argc, char** argv) {
  using namespace velmo::desktop;
  if (argc != 2) {
    std::fputs("usage: velmo_dump_page <folder>\n", stderr);
    return 2;
  }
  std::filesystem::path out = argv[1];
  for (const PackedAsset& a : ShellAssets()) {
    auto asset = LookupAsset(a.path);
    if (!asset) {
      std::fprintf(stderr, "velmo_dump_page: %.*s doesn't unpack\n", int(a.path.size()), a.path.data());
      return 1;
    }
    std::filesystem::path file = out / std::filesystem::path(a.path).relative_path();
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << asset->bytes;
  }
  std::ofstream(out / "policy.txt", std::ios::binary) << kShellPagePolicy;
  return 0;
}
