// The backup settings row.
#include "backups/backups.hpp"
#include "db/db.hpp"

namespace velmo::backups {

namespace {

// In bytes, not characters.
constexpr std::size_t kMaxError = 500;

// The first `n` bytes of s, less a character the cut broke and any other
// broken sequence.
std::string cutValid(std::string_view s, std::size_t n) {
  s = s.substr(0, std::min(n, s.size()));
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The first byte tells the length: 0xC3 gives 2 and 0xE2 gives 3. A continuation byte, 0x80 to
    // 0xBF, can't start a character and gives 0.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) out.append(s.substr(i, len));
    // A broken sequence is skipped one byte at a time, so a good character right after it is still
    // found. A two-byte character cut after its first byte fails the length test and is dropped.
    i += ok ? len : 1;
  }
  return out;
}

}  // namespace

Result<Settings> ReadSettings(const db::Tx& tx) {
  Settings s;
  std::optional<std::string> dir, error;
  std::optional<std::int64_t> failed;
  std::int64_t keep = 10;
  bool daily = false;
  auto st = tx.QueryRow("SELECT dir, daily, keep, failed_at, error FROM backup_settings WHERE id = 1")
                .Scan(dir, daily, keep, failed, error);
  if (!st) {
    // BeforeMigrate reads the settings before the migrations run, so the table may not exist yet.
    // That, like a missing row, gives the defaults.
    if (st.error().Is(db::ErrNoRows()) || st.error().Text().find("no such table") != std::string::npos) return s;
    return Fail(st.error());
  }
  s.Dir = dir.value_or("");
  s.Daily = daily;
  s.Keep = int(keep);
  if (failed) s.FailedAt = db::Time(*failed);
  s.Error = error.value_or("");
  return s;
}

Result<Settings> ReadSettings(const Context& ctx, db::DB& db) {
  Settings s;
  TRY(db.Read(ctx, [&](db::Tx& tx) -> Status {
    s = TRY(ReadSettings(tx));
    return {};
  }));
  return s;
}

// Replaces every column of the single row, id 1. Change a few members by reading the settings in
// the same transaction first, as Service does. Empty texts are stored as NULL, which ReadSettings
// turns back into "".
Status SaveSettings(const db::Tx& tx, const Settings& s) {
  std::optional<std::string> dir, error;
  if (!s.Dir.empty()) dir = s.Dir;
  if (!s.Error.empty()) error = cutValid(s.Error, kMaxError);
  // Text made only of broken bytes is empty after the cut, and is stored as NULL too.
  if (error && error->empty()) error.reset();
  std::optional<std::int64_t> failed;
  if (s.FailedAt) failed = db::Millis(*s.FailedAt);
  TRY(tx.Exec("INSERT INTO backup_settings (id, dir, daily, keep, failed_at, error, updated_at) "
              "VALUES (1, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET dir = excluded.dir, "
              "daily = excluded.daily, keep = excluded.keep, failed_at = excluded.failed_at, "
              "error = excluded.error, updated_at = excluded.updated_at",
              dir, s.Daily, s.Keep, failed, error, tx.Now()));
  return {};
}

}  // namespace velmo::backups
