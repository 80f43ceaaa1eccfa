// Read-only opens of a database file outside the server's pool: for
// commands that read a data folder beside a running server, and for checks
// of finished copies.
#pragma once

#include <filesystem>
#include <memory>

#include <sqlite3.h>

#include "base/error.hpp"

namespace velmo::db {

struct CloseSQLite {
  void operator()(sqlite3* h) const { sqlite3_close(h); }
};
using ReadOnlyHandle = std::unique_ptr<sqlite3, CloseSQLite>;

// Opens `file` read-only. `immutable` tells SQLite that nothing writes the
// file meanwhile: it then makes no -shm file, so the open also works in a
// read-only folder, but a -wal file beside it is ignored.
Result<ReadOnlyHandle> OpenReadOnly(const std::filesystem::path& file, bool immutable);

}  // namespace velmo::db
