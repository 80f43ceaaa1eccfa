// Files carried inside the program. A folder of the source tree becomes an
// embed::Tree at build time (velmo_embed() in cmake/embed.cmake):
//
//   velmo_embed(velmo_db migrations "${CMAKE_CURRENT_SOURCE_DIR}/migrations")   # CMake
//   VELMO_EMBEDDED_TREE(migrations);                                             // C++
//   for (const auto& f : velmo::embed::migrations().files()) ...
#pragma once

#include <algorithm>
#include <span>
#include <string_view>

namespace velmo::embed {

struct File {
  std::string_view name;  // path relative to the embedded folder, "/"-separated
  std::string_view data;
};

class Tree {
 public:
  constexpr Tree() = default;
  constexpr explicit Tree(std::span<const File> files) : files_(files) {}
  // Files sorted by name.
  std::span<const File> files() const { return files_; }
  const File* Find(std::string_view name) const {
    auto it = std::lower_bound(files_.begin(), files_.end(), name,
                               [](const File& f, std::string_view n) { return f.name < n; });
    return it != files_.end() && it->name == name ? &*it : nullptr;
  }

 private:
  std::span<const File> files_;
};

}  // namespace velmo::embed

// Declares the accessor of a tree embedded with velmo_embed(... NAME ...).
#define VELMO_EMBEDDED_TREE(NAME) \
  namespace velmo::embed {        \
  const Tree& NAME();             \
  }
