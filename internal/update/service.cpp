/*
 * Answers the system requests and runs the release check, with the `update_state` row as the link
 * between them. A check reads the row, asks the release server with no transaction open, then
 * writes the outcome in a second transaction. Settings changes edit the same row and queue a check
 * when the old result no longer serves. Each request takes one copy of Env and uses it to the end,
 * so a SetEnv in between can't give it mixed facts.
 */
#include "update/service.hpp"

#include <fmt/format.h>

#include "api/answer.hpp"
#include "api/decode.hpp"
#include "api/models/update.gen.hpp"
#include "jobs/args.hpp"
#include "reports/reports.hpp"
#include "valid/valid.hpp"

namespace velmo::update {

using namespace std::chrono_literals;

namespace {

// In bytes, for the error text kept in the row.
constexpr std::size_t kMaxError = 500;

// The first `n` bytes of s, less a character cut in half.
std::string cutUTF8(std::string s, std::size_t n) {
  // Also makes s[n] a valid byte for the loop below, which steps back while the cut would fall
  // inside a character: "aé" has 3 bytes, so n = 2 becomes 1 and "a" is left.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

// Stored text that doesn't parse counts as no version, so a bad row can't fail the status page.
std::optional<Version> parsed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = ParseVersion(*text);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace

// run uses the key without looking, so its callers must ask this first.
bool Env::CanCheck() const { return Key.has_value() && ParseVersion(Installed).has_value() && !Managed; }

void State::ClearCheck() {
  Latest.reset();
  CheckedAt.reset();
  Err.reset();
}

// A failure, and a check that found no release, both leave Latest alone: a release found earlier
// is still offered.
void State::Record(Time at, const std::optional<Release>& release, const std::optional<Error>& err) {
  CheckedAt = UnixMillis(at);
  if (err) {
    Err = cutUTF8(Message(*err), kMaxError);
    // Err being set is what marks a failed check, so it must not be left blank.
    if (Err->empty()) Err = "The check failed.";
    return;
  }
  Err.reset();
  if (release) Latest = release->Version.String();
}

Result<State> Load(const db::Tx& tx) {
  State s;
  std::int64_t checks = 1;
  auto st = tx.QueryRow(
                  "SELECT channel, checks, dismissed_version, latest_version, checked_at, error FROM update_state "
                  "WHERE id = 1")
                .Scan(s.Channel, checks, s.Dismissed, s.Latest, s.CheckedAt, s.Err);
  if (!st) {
    // No row yet means nobody has chosen anything: the defaults apply, the stable channel with
    // checks on.
    if (st.error().Is(db::ErrNoRows())) return State{};
    return Fail(st.error());
  }
  s.Checks = checks != 0;
  return s;
}

Status Save(const db::Tx& tx, const State& s) {
  // One row with id 1, inserted the first time and overwritten later. The error-report fields of
  // State aren't stored here.
  TRY(tx.Exec("INSERT INTO update_state (id, channel, checks, dismissed_version, latest_version, checked_at, error, "
              "updated_at) VALUES (1, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET channel = excluded.channel, "
              "checks = excluded.checks, dismissed_version = excluded.dismissed_version, latest_version = "
              "excluded.latest_version, checked_at = excluded.checked_at, error = excluded.error, updated_at = "
              "excluded.updated_at",
              s.Channel, std::int64_t(s.Checks), s.Dismissed, s.Latest, s.CheckedAt, s.Err, tx.Now()));
  return {};
}

Status SetChannel(const db::Tx& tx, std::string_view channel) {
  State s = TRY(Load(tx));
  // Choosing the same channel again keeps the last result and queues nothing.
  if (s.Channel == channel) return {};
  s.Channel = std::string(channel);
  s.ClearCheck();
  TRY(Save(tx, s));
  // Change queues under the same unique name. Whether this build can check at all is left to
  // CheckJob.
  if (s.Checks) TRY(jobs::Enqueue(tx, "check_for_updates", jobs::Unique("update:check")));
  return {};
}

update::Env Service::Env() const {
  std::lock_guard hold(mu_);
  return env_;
}

void Service::SetEnv(update::Env env) {
  std::lock_guard hold(mu_);
  env_ = std::move(env);
}

Result<State> Service::loadAll(const db::Tx& tx) const {
  State s = TRY(Load(tx));
  // Without a reports service both fields keep their default, false.
  if (Reports) std::tie(s.Reports, s.ReportsForced) = TRY(Reports->Setting(tx));
  return s;
}

Result<State> Service::run(const Context& ctx, bool skipRecent, const update::Env& env) {
  State before;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> velmo::Status {
    before = TRY(loadAll(tx));
    return {};
  }));
  // A success less than an hour old (3600000 ms) is reused. A failed check is never recent, so the
  // next job tries again.
  if (skipRecent && !before.Err && before.CheckedAt &&
      UnixMillis(DB->Now()) - *before.CheckedAt < std::chrono::milliseconds(1h).count())
    return before;

  Client client{BaseURL, *env.Key, Platform, Timeout, Deadline, env.Installed};
  std::string channel = before.Channel;
  auto release = client.Check(ctx, channel);
  std::optional<Release> found;
  std::optional<Error> failure;
  if (release) {
    found = *release;
  } else {
    // A cancelled caller says nothing about the release server, so no failure is recorded.
    if (ctx.Done()) return Fail(*ctx.Err());
    // A channel without a release is a good answer: both optionals stay empty, and Record notes
    // the time and clears the old error.
    if (release.error().Is(ErrNoRelease())) {
      Log.Info("update check found no release", {{"channel", channel}});
    } else {
      Log.Warn("update check failed", {{"channel", channel}, {"err", release.error()}});
      failure = release.error();
    }
  }
  State after;
  // The answer is already here, so a caller that leaves now doesn't keep it from being stored.
  TRY(DB->Write(WithoutCancel(ctx), [&](db::Tx& tx) -> velmo::Status {
    // Loaded again because the settings may have changed during the request; saving `before` would
    // undo that.
    after = TRY(loadAll(tx));
    // The result belongs to the channel that was asked. If the owner switched meanwhile it is
    // dropped, and the row stays as the switch left it.
    if (after.Channel != channel) return {};
    after.Record(tx.Now(), found, failure);
    return Save(tx, after);
  }));
  return after;
}

api::System Service::system(const update::Env& env, const State& s) const {
  api::System out;
  out.channel = api::UpdateChannel(s.Channel);
  out.error_reports = s.Reports;
  out.error_reports_forced = s.ReportsForced;
  out.plain_http = env.PlainHTTP;
  // The server's setting hides the stored choice without changing it.
  out.update_checks = s.Checks && !env.Managed;
  out.update_checks_managed = env.Managed;
  if (!env.ManagedBy.empty()) out.update_checks_managed_by = api::SystemUpdateChecksManagedBy(env.ManagedBy);
  out.version = env.Installed;

  api::SystemUpdate& u = out.update;
  bool canCheck = env.CanCheck();
  u.can_check = canCheck;
  if (s.CheckedAt) u.checked_at = FromUnixMillis(*s.CheckedAt);
  u.error = s.Err;
  std::optional<Version> latest = parsed(s.Latest);
  std::optional<Version> dismissed = parsed(s.Dismissed);
  // A dismissal covers that version and older ones: with 1.3.0 dismissed, 1.3.0 stays hidden and
  // 1.4.0 shows again.
  u.dismissed = latest && dismissed && Compare(*dismissed, *latest) >= 0;
  if (latest) {
    u.latest_version = latest->String();
    u.notes_url = NotesURL(*latest);
  }
  std::optional<Version> installed = parsed(env.Installed);
  // The order matters. With checks off, a known release is still compared. An equal or older one
  // means up to date even after a failed check, so Unknown is left for a server that has no
  // release and no successful check on record.
  if (!canCheck || (!s.Checks && !latest))
    u.status = api::SystemUpdateStatus(api::SystemUpdateStatus::Off);
  else if (latest && installed && Compare(*latest, *installed) > 0)
    u.status = api::SystemUpdateStatus(api::SystemUpdateStatus::Available);
  else if (latest || (s.CheckedAt && !s.Err))
    u.status = api::SystemUpdateStatus(api::SystemUpdateStatus::UpToDate);
  else
    u.status = api::SystemUpdateStatus(api::SystemUpdateStatus::Unknown);
  return out;
}

Result<api::System> Service::Status(const Context& ctx) {
  State s;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> velmo::Status {
    s = TRY(loadAll(tx));
    return {};
  }));
  return system(Env(), s);
}

Result<api::System> Service::CheckNow(const Context& ctx) {
  update::Env env = Env();
  if (!env.CanCheck()) {
    valid::Errors errs;
    // The first reason that fits is given. With a key present and checks not managed, only the
    // version text can be at fault.
    if (env.Managed)
      errs.Add("base", "Updates for this install are managed elsewhere");
    else if (env.Key)
      errs.Add("base", "A development build can't check for updates");
    else
      errs.Add("base", "This build has no release signing key, so it can't check for updates");
    // One of the branches above has added an error, so this returns and run isn't reached without
    // a key.
    TRY(errs.Err());
  }
  // The owner asked for it, so a recent result isn't reused.
  State s = TRY(run(ctx, false, env));
  return system(env, s);
}

Result<api::System> Service::Change(const Context& ctx, const Settings& in) {
  update::Env env = Env();
  valid::Errors errs;
  std::string channel;
  // Null is refused, and the text is compared only after it has parsed as a string.
  if (in.channel.Set &&
      (in.channel.Null || !api::json::Unmarshal(in.channel.Value.text, channel) ||
       (channel != "stable" && channel != "beta")))
    errs.Add("channel", "is not included in the list");
  bool checks = false;
  if (in.update_checks.Set) {
    if (in.update_checks.Null || !api::json::Unmarshal(in.update_checks.Value.text, checks))
      errs.Add("update_checks", "must be true or false");
    else if (env.Managed)
      errs.Add("update_checks", "is managed by the server's --update-checks setting");
  }
  bool reports = false;
  if (in.error_reports.Set) {
    if (in.error_reports.Null || !api::json::Unmarshal(in.error_reports.Value.text, reports))
      errs.Add("error_reports", "must be true or false");
    else if (!Reports || Reports->Env().Forced())
      errs.Add("error_reports", "is always on in a beta release");
  }
  std::optional<std::string> dismissed;
  // Null is allowed here, unlike in the other members: it leaves `dismissed` empty, which takes
  // back an earlier dismissal.
  if (in.dismissed_version.Set && !in.dismissed_version.Null) {
    std::string text;
    if (!api::json::Unmarshal(in.dismissed_version.Value.text, text) || !ParseVersion(text))
      errs.Add("dismissed_version", "is not a version like 1.2.3 or 1.2.3-beta.1");
    else
      dismissed = text;
  }
  // Errors are gathered first, so one answer names each wrong member and nothing is written when
  // there is one.
  TRY(errs.Err());

  State s;
  TRY(DB->Write(ctx, [&](db::Tx& tx) -> velmo::Status {
    s = TRY(loadAll(tx));
    // This choice is stored apart from the row, so it is set before the copy is taken and doesn't
    // by itself cause a Save.
    if (in.error_reports.Set && reports != s.Reports) {
      TRY(reports::Set(tx, reports));
      s.Reports = reports;
    }
    State copy = s;
    bool due = false;
    if (in.channel.Set && channel != s.Channel) {
      s.Channel = channel;
      s.ClearCheck();
      due = true;
    }
    if (in.update_checks.Set) {
      // Only the step from off to on makes a check due; sending true again doesn't.
      if (!s.Checks && checks) due = true;
      s.Checks = checks;
    }
    if (in.dismissed_version.Set) s.Dismissed = dismissed;
    if (s == copy) return {};
    TRY(Save(tx, s));
    // A new channel with checks off clears the old result but queues nothing.
    if (due && s.Checks && env.CanCheck())
      TRY(jobs::Enqueue(tx, "check_for_updates", jobs::Unique("update:check")));
    return {};
  }));
  return system(env, s);
}

velmo::Status Service::CheckJob(const Context& ctx) {
  update::Env env = Env();
  // Having nothing to do is success, so the job doesn't count as failed.
  if (!env.CanCheck()) return {};
  bool checks = true;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> velmo::Status {
    checks = TRY(Load(tx)).Checks;
    return {};
  }));
  if (!checks) return {};
  // A job that runs soon after a manual check ends without a request. After a channel change it
  // does ask, since ClearCheck removed the time.
  TRY(run(ctx, true, env));
  return {};
}

void Service::RegisterJobs(jobs::Runner& r) {
  r.Register("check_for_updates",
             jobs::Handle<jobs::NoArgs>("check_for_updates",
                                        [this](const Context& ctx, const jobs::NoArgs&) { return CheckJob(ctx); }));
  r.Every("check_for_updates", 24h);
}

namespace {

void respond(http::ResponseWriter& w, http::Request& r, const Result<api::System>& got) {
  if (!got) return api::Fail(w, r, got.error());
  api::JSON(w, 200, api::SystemResponse{*got});
}

}  // namespace

void Handlers::GetSystem(http::ResponseWriter& w, http::Request& r) { respond(w, r, S->Status(r.ctx)); }

void Handlers::UpdateSystem(http::ResponseWriter& w, http::Request& r) {
  Settings in;
  if (auto st = api::Decode(r, "system", in); !st) return api::Fail(w, r, st.error());
  // Null counts as set, so only a body with none of the four members is refused here.
  if (!in.channel.Set && !in.update_checks.Set && !in.dismissed_version.Set && !in.error_reports.Set)
    return api::Fail(w, r, api::ParamError("system", "is missing or invalid"));
  respond(w, r, S->Change(r.ctx, in));
}

void Handlers::CheckForUpdates(http::ResponseWriter& w, http::Request& r) {
  // The limit covers requests only: the daily job calls CheckJob and doesn't pass through here.
  if (S->Limits && !S->Limits->Allow(ratelimit::UpdateChecks, ratelimit::ClientKey(r.ctx)))
    return api::Fail(w, r, ratelimit::Requests());
  respond(w, r, S->CheckNow(r.ctx));
}

http::Handler IgnoringIdempotency(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Must wrap the handler that reads the header, as it is removed before `next` runs. Other
    // paths and methods keep theirs.
    if (r.method == "POST" && r.path == "/api/v1/system/check_for_updates") r.header.Del("Idempotency-Key");
    next(w, r);
  };
}

}  // namespace velmo::update
