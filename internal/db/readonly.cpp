#include "db/readonly.hpp"

#include <string>

#include <fmt/format.h>

namespace velmo::db {

Result<ReadOnlyHandle> OpenReadOnly(const std::filesystem::path& file, bool immutable) {
  // As an SQLite URI, with the characters a URI path can't carry escaped.
  std::string uri = "file:";
  for (unsigned char c : file.string()) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f)
      uri += fmt::format("%{:02X}", c);
    else
      uri += char(c);
  }
  uri += immutable ? "?mode=ro&immutable=1" : "?mode=ro";
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  ReadOnlyHandle h(raw);
  if (rc != SQLITE_OK) return Fail(Errorf("open {}: {}", file.string(), raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  return h;
}

}  // namespace velmo::db
