// The update service of a running server: the owner's update choices and
// the last release check in `update_state`, the daily check, and the
// system status the settings page shows. It never downloads anything:
// installing is the update command's work.
#pragma once

#include <boost/describe.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "api/api.hpp"
#include "api/handlers/update.gen.hpp"
#include "api/models/update.gen.hpp"
#include "base/log.hpp"
#include "db/db.hpp"
#include "jobs/jobs.hpp"
#include "minisign/minisign.hpp"
#include "ratelimit/ratelimit.hpp"
#include "update/client.hpp"

namespace velmo::reports {
class Service;
}

namespace velmo::update {

// The facts about the running server the composition root gives.
struct Env {
  std::string Installed;  // the build's version text
  std::optional<minisign::PublicKey> Key;
  bool Managed = false;   // update checks are off by the server's settings
  std::string ManagedBy;  // "desktop" or empty
  bool PlainHTTP = false;

  bool CanCheck() const;
};

// The update_state row, and the error-report choice beside it.
struct State {
  std::string Channel = "stable";
  bool Checks = true;
  std::optional<std::string> Dismissed, Latest, Err;
  std::optional<std::int64_t> CheckedAt;  // Unix ms
  bool Reports = false, ReportsForced = false;

  void ClearCheck();
  // The outcome of a check at `at`: a release, none (no release yet) or a failure.
  void Record(Time at, const std::optional<Release>& release, const std::optional<Error>& err);
  bool operator==(const State&) const = default;
};
Result<State> Load(const db::Tx& tx);
Status Save(const db::Tx& tx, const State& s);
// The update command's channel: stored, the check result cleared and a
// check queued when it changed.
Status SetChannel(const db::Tx& tx, std::string_view channel);

// The body of a settings change: each member absent, null or a raw value.
struct Settings {
  api::Opt<api::RawJSON> channel;
  api::Opt<api::RawJSON> update_checks;
  api::Opt<api::RawJSON> dismissed_version;
  api::Opt<api::RawJSON> error_reports;
};
BOOST_DESCRIBE_STRUCT(Settings, (), (channel, update_checks, dismissed_version, error_reports))

class Service {
 public:
  db::DB* DB = nullptr;
  log::Logger Log;
  ratelimit::Limiter* Limits = nullptr;
  std::string BaseURL;
  std::chrono::milliseconds Timeout{30000};  // one request of a check
  std::string Platform;                      // empty: the build's
  std::chrono::milliseconds Deadline{0};     // one check; zero: the client's
  reports::Service* Reports = nullptr;

  update::Env Env() const;
  void SetEnv(update::Env env);

  Result<api::System> Status(const Context& ctx);
  Result<api::System> CheckNow(const Context& ctx);
  Result<api::System> Change(const Context& ctx, const Settings& in);
  // "check_for_updates", once a day.
  void RegisterJobs(jobs::Runner& r);
  velmo::Status CheckJob(const Context& ctx);

 private:
  Result<State> loadAll(const db::Tx& tx) const;
  Result<State> run(const Context& ctx, bool skipRecent, const update::Env& env);
  api::System system(const update::Env& env, const State& s) const;

  mutable std::mutex mu_;
  update::Env env_;
};

class Handlers final : public api::UpdateHandlers {
 public:
  Service* S = nullptr;

  void GetSystem(http::ResponseWriter& w, http::Request& r) override;
  void UpdateSystem(http::ResponseWriter& w, http::Request& r) override;
  void CheckForUpdates(http::ResponseWriter& w, http::Request& r) override;
};

// Takes the Idempotency-Key off update checks, so that each checks afresh.
http::Handler IgnoringIdempotency(http::Handler next);

}  // namespace velmo::update
