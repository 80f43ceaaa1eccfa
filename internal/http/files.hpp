// Serving file content: content types by extension, conditional requests
// (If-None-Match/ETag, If-Modified-Since → 304, If-Match and
// If-Unmodified-Since → 412), byte ranges (206, multipart/byteranges, 416)
// and HEAD, from a folder or from files carried inside the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/embed.hpp"
#include "http/http.hpp"

namespace velmo::http {

// An open file that can be read at any offset.
class File {
 public:
  virtual ~File() = default;
  virtual std::uint64_t Size() const = 0;
  // The modification time, when the file has one (carried files do not).
  virtual std::optional<Time> ModTime() const = 0;
  // Reads up to buf.size() bytes at `offset`; 0 at the end.
  virtual Result<std::size_t> ReadAt(std::uint64_t offset, std::span<char> buf) = 0;
  // The open descriptor the file is read from, or -1 for content in
  // memory. The server counts the descriptors answers hold while they wait
  // for their clients, and sends such files to plain sockets without
  // copying them through its own memory.
  virtual int Descriptor() const { return -1; }
};

// A read-only tree of files named by "/"-separated relative paths.
class FS {
 public:
  virtual ~FS() = default;
  // Opens a regular file; ErrNotExist() when there is none (folders included).
  virtual Result<std::unique_ptr<File>> Open(std::string_view name) const = 0;
};

// "file does not exist".
const Error& ErrNotExist();

// The files under a folder of the disk. Names that climb out of it ("..",
// absolute paths) do not exist.
std::shared_ptr<const FS> DirFS(std::filesystem::path root);
// Files carried inside the program, optionally those under `prefix` ("release/builds").
std::shared_ptr<const FS> EmbedFS(const embed::Tree& tree, std::string prefix = {});
// In-memory content as a File (the bytes must outlive it).
std::unique_ptr<File> BytesFile(std::string_view data, std::optional<Time> modtime = std::nullopt);

// The media type for a file name's extension (".css" → "text/css;
// charset=utf-8"), or "" when unknown. Case of the extension is ignored.
std::string_view TypeByExtension(std::string_view name);

// Answers the request with `content`: "Content-Type" from the name's
// extension unless already set (else sniffed), "Last-Modified" from
// `modtime` when given, conditional requests against the "ETag" already set
// on the response and against `modtime`, byte ranges ("Accept-Ranges:
// bytes"): one range as a plain 206, several as one multipart/byteranges
// body with the exact length; ranges whose answer, with the parts' headers,
// would be larger than the whole content are answered with the whole
// content (200), as are more than 200 ranges. The body goes through
// ResponseWriter::WriteFile, so the server reads the file as the client
// takes it.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, std::optional<Time> modtime,
                  std::shared_ptr<File> content);

}  // namespace velmo::http
