/*
 * Finds a packed asset by its exact path, unpacks its Brotli data anew on each call and adds a
 * content type chosen by the path's ending. The program icon goes through the same decompressor.
 * An unknown path and damaged data both give nullopt.
 */
#include "desktop/assets.hpp"

#include <brotli/decode.h>

#include <cstdint>

namespace velmo::desktop {

namespace {

std::string_view ContentType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".woff2", "font/woff2"},
      {".svg", "image/svg+xml"},             {".png", "image/png"},
  };
  // Endings are matched with case, so ".PNG" gets the general type.
  for (auto [ext, type] : types)
    if (path.ends_with(ext)) return type;
  return "application/octet-stream";
}

// The whole of one Brotli stream, and nothing after it.
std::optional<std::string> Decompress(std::string_view packed) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const auto* next = reinterpret_cast<const std::uint8_t*>(packed.data());
  std::size_t left = packed.size();
  BrotliDecoderResult r;
  // All input is there from the start, so a request for more means a truncated stream; it ends the
  // loop and counts as failure.
  do {
    std::uint8_t buf[16384];
    std::uint8_t* o = buf;
    std::size_t room = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &left, &next, &room, &o, nullptr);
    // `room` is what the decoder left unused of the buffer.
    out.append(reinterpret_cast<char*>(buf), sizeof buf - room);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Bytes left after a complete stream also reject the data.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || left != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Asset> LookupAsset(std::string_view path, std::span<const PackedAsset> table) {
  for (const PackedAsset& a : table) {
    if (a.path != path) continue;
    auto bytes = Decompress(a.brotli);
    if (!bytes) return std::nullopt;
    return Asset{std::move(*bytes), ContentType(path)};
  }
  return std::nullopt;
}

std::optional<std::string> ProgramIcon() { return Decompress(PackedProgramIcon()); }

}  // namespace velmo::desktop
