// Pieces shared by the files of the package.
#pragma once

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "uploads/uploads.hpp"

namespace velmo::uploads {

// A body read whose failure, when the client stopped sending, wraps the
// API's client-gone error.
Result<std::size_t> ClientRead(http::Body& body, std::span<char> buf);

struct Copied {
  std::int64_t size = 0;
  uploads::Digest digest{};
};
// Copies at most limit + 1 bytes of the body into fd and a SHA-256 hash,
// keeping the first headMax bytes in *head when given.
Result<Copied> CopyBody(http::Body& body, int fd, const std::filesystem::path& path, std::int64_t limit, std::string* head,
                        std::size_t headMax);

// An image file read upright and its WebP variants, encoded side by side
// (one thread each), in the order of the set.
struct Encoded {
  std::string contentType;
  int width = 0, height = 0;  // upright
  std::vector<Result<std::string>> webp;
};
// Refuses what Store refuses of the picture itself (type, size); a failed
// encoding is left in its variant's place.
Result<Encoded> EncodeVariants(std::FILE* f, std::span<const Variant> set);

// 24 random bytes in base64url: 32 characters.
std::string NewToken();

}  // namespace velmo::uploads
