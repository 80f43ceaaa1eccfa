// Migration with a fresh "before_update" snapshot first, and opening the
// data folder's database for commands.
#include <fmt/format.h>

#include "backups/backups.hpp"
#include "db/db.hpp"

namespace velmo::backups {

Result<std::string> BeforeMigrate(const Context& ctx, db::DB& db, const log::Logger& logger, const Env& env) {
  // A database whose first start ended before its migrations did holds no
  // secret yet, and nothing of the owner's: there is nothing to keep.
  if (auto secret = db.Secret(ctx); !secret && secret.error().Is(db::ErrNoRows())) return std::string();
  Settings settings = TRY(ReadSettings(ctx, db));
  Location loc = Resolve(env, settings.Dir);
  std::vector<std::string> candidates{loc.Dir};
  if (loc.Source != kSourceDefault && loc.Default != loc.Dir) candidates.push_back(loc.Default);
  std::vector<Error> failures;
  for (const auto& dir : candidates) {
    Store store{TRY(StoreFor(ctx, db, dir))};
    std::optional<Error> pruneErr;
    auto snap = store.Create(ctx, db, Made{std::string(kBeforeUpdate), env.Version, db.Now(), env.Data},
                             settings.Keep, &pruneErr);
    if (snap) {
      if (pruneErr) logger.Warn("deleting old backups", {{"dir", store.Dir.string()}, {"err", *pruneErr}});
      return snap->Dir.string();
    }
    logger.Warn("couldn't back up before migrating", {{"dir", dir}, {"err", snap.error()}});
    failures.push_back(snap.error());
  }
  std::string text;
  for (const auto& e : failures) text += (text.empty() ? "" : "\n") + e.Text();
  return Fail(Error::Wrapping(text, failures));
}

Status Migrate(const Context& ctx, db::DB& db, const log::Logger& logger, const Env& env) {
  db.BeforeMigrate = [&db, logger, env](const Context& c) { return BeforeMigrate(c, db, logger, env); };
  std::string path;
  Status st = db.Migrate(ctx, &path);
  if (!path.empty()) logger.Info("backed up before migrating", {{"path", path}});
  return st;
}

Result<std::unique_ptr<db::DB>> OpenData(const Context& ctx, const Env& env, const log::Logger& logger) {
  auto db = TRY(db::DB::Open(fs::path(env.Data) / "velmo.db"));
  db->Log = logger;
  if (auto st = Migrate(ctx, *db, logger, env); !st) {
    (void)db->Close();
    return Fail(st.error());
  }
  return db;
}

}  // namespace velmo::backups
