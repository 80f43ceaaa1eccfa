// The package's own helpers, shared by its files and its tests.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "backups/backups.hpp"
#include "base/files.hpp"
#include "datadir/datadir.hpp"

namespace velmo::backups {

// Creates the file (owner-only; it must not exist), writes it and flushes it.
Status WriteJSON(const fs::path& path, std::string_view text);
// manifest.json's text: two-space indents, members in field order.
std::string ManifestJSON(const Manifest& m);
Result<Manifest> ReadManifest(const fs::path& dir);
// The SHA-256 of a file's content in hex, and its length.
Result<std::pair<std::string, std::int64_t>> Digest(const fs::path& path);
// Reads a database copy whole with PRAGMA integrity_check: an error unless
// SQLite finds it sound.
Status CheckIntegrity(const fs::path& path);
// Relative, not empty, never climbing out through "..".
bool IsLocal(std::string_view rel);
// The store lock; held elsewhere, an error wrapping ErrBackupRunning.
Result<datadir::Lock> LockStore(const Store& s);
// Copies through a temporary "file-*" in `work`, flushed, renamed over the
// target; returns the bytes copied. On failure the target is untouched.
Result<std::int64_t> CopyInto(const fs::path& src, const fs::path& dst, const fs::path& work);
// Flushes a folder; failures are ignored.
void SyncDir(const fs::path& dir);
// The size of the file at p, or -1 when it cannot be read.
inline std::int64_t SizeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return std::int64_t(st.st_size);
}
// The id of a staged restore in `data` that names this store, or empty.
std::string Staged(const Store& s, const fs::path& data);

}  // namespace velmo::backups
