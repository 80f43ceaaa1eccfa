// The running server's backups: the owner's settings, snapshots on request
// and once a day, the last failure, and the restore the API stages.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include <boost/describe.hpp>

#include "api/api.hpp"
#include "api/models/backups.gen.hpp"
#include "backups/backups.hpp"
#include "db/db.hpp"
#include "jobs/jobs.hpp"

namespace velmo::backups {

// The body of a settings change: each member absent, null or a raw value.
struct Input {
  api::Opt<api::RawJSON> dir;
  api::Opt<api::RawJSON> daily;
  api::Opt<api::RawJSON> keep;
};
BOOST_DESCRIBE_STRUCT(Input, (), (dir, daily, keep))

class Service {
 public:
  db::DB* DB = nullptr;
  backups::Env Env;
  log::Logger Log;
  // Ends the current run so that the server starts again; may be empty.
  std::function<void()> Restart;

  // "back_up" (a manual snapshot) and "daily_backup" (hourly check).
  void RegisterJobs(jobs::Runner& r);

  // The backups and their settings, as the API shows them.
  Result<api::Backups> Status(const Context& ctx);
  Result<api::Backups> Change(const Context& ctx, const Input& in);
  // Asks for a snapshot (one job however often it is asked).
  Result<api::Backups> Start(const Context& ctx);
  // Stages a restore of one of this install's snapshots (desktop shell only).
  velmo::Status Restore(const Context& ctx, const std::string& id);

  // Makes one snapshot; its outcome is logged and recorded. `job` is the
  // kind of the running job that makes it (the copy leaves its row out).
  void BackUp(const Context& ctx, std::string_view reason, std::string_view job = "");
  // Records err as the last failure, or clears it when there is none.
  void RecordFailure(const Context& ctx, const std::optional<Error>& err);
  // The hourly check: a scheduled snapshot when daily backups are on and
  // the newest snapshot is 23 hours old or more.
  velmo::Status Daily(const Context& ctx);

 private:
  struct Current {
    Settings settings;
    Location location;
  };
  Result<Current> settings(const Context& ctx);

  std::mutex mu_;
  std::atomic<bool> running_{false};
};

}  // namespace velmo::backups
