// The backup service of one run: its environment, its jobs, and the
// restart that applies a staged restore.
#include "app/app.hpp"
#include "backups/service.hpp"
#include "base/version.hpp"

namespace velmo::app {

backups::Env backupEnv(const config::Config& cfg) {
  return backups::Env{cfg.Data, cfg.BackupDir, !cfg.DesktopSecret.empty(), std::string(BuildVersion())};
}

void wireBackups(App& a, db::DB& database, const log::Logger& logger) {
  a.Backups = std::make_unique<backups::Service>();
  a.Backups->DB = &database;
  a.Backups->Env = backupEnv(a.Config);
  a.Backups->Log = logger;
  a.Backups->RegisterJobs(*a.Jobs);
}

}  // namespace velmo::app
