// The shell page's files (its document, script, style sheet and fonts),
// carried in the program Brotli-compressed, the security policy they are
// served with, and the program's icon.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmo::desktop {

struct PackedAsset {
  std::string_view path;  // "/index.html", "/assets/desktop.js"
  std::string_view brotli;
};

// Every file of the page, as the build packed it.
std::span<const PackedAsset> ShellAssets();

// The content security policy of every page served from the assets.
inline constexpr std::string_view kShellPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; "
    "connect-src ipc: http://ipc.localhost";

struct Asset {
  std::string bytes;
  std::string_view content_type;
};
// The file at `path`, decompressed; none for a path the page doesn't have.
std::optional<Asset> LookupAsset(std::string_view path, std::span<const PackedAsset> table = ShellAssets());

// The program's icon, an SVG document that is no file of the page; none
// when it doesn't unpack.
std::string_view PackedProgramIcon();
std::optional<std::string> ProgramIcon();

}  // namespace velmo::desktop
