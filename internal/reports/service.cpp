// The report service: consent, preparation, the two rate limits, the
// queue, and the sending job.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <stop_token>

#include <chrono>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/crash.hpp"
#include "base/stacktext.hpp"
#include "base/syserr.hpp"
#include "base/time.hpp"
#include "db/db.hpp"
#include "db/writer.hpp"
#include "jobs/jobs.hpp"
#include "reports/reports.hpp"

namespace velmo::reports {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kJob = "send_error_report";
constexpr std::size_t kMaxJSON = 16384;
constexpr std::int64_t kHour = 3'600'000, kDay = 24 * kHour;

// Marks work that runs inside a capture, so that a failure raised there is
// not captured again.
const ContextKey<bool> kCapturing{"reports.capturing"};

#if defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "amd64";
#endif

std::string occurredAt(std::int64_t ms) {
  std::string iso = FormatISO(db::Time(ms / 1000 * 1000));  // "...T03:21:07.000Z"
  return iso.substr(0, 19) + "Z";
}

// tries is left out while it is zero, and Send() reads a missing one as zero.
std::string jobArgs(const Report& r, int tries) {
  std::string out = "{\"report\":" + ToJSON(r);
  if (tries > 0) out += fmt::format(",\"tries\":{}", tries);
  return out + "}";
}

// libcurl takes a return other than the byte count as a write error and ends the transfer; post()
// accepts that error once a status is known.
std::size_t discard(char*, std::size_t size, std::size_t n, void* left) {
  auto& rest = *static_cast<std::size_t*>(left);
  std::size_t got = size * n;
  if (got > rest) return 0;  // past the cap: stop reading
  rest -= got;
  return got;
}

}  // namespace

Service::Service(db::DB* d, log::Logger l, std::string url, reports::Env e) : DB(d), Log(std::move(l)), env_(std::move(e)) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  URL = std::move(url);
}

// Detached threads started by Capture() use this object, so it has to outlive them. The DB it
// points to must last until this returns.
Service::~Service() {
  std::unique_lock lock(pending_mu_);
  pending_done_.wait(lock, [&] { return pending_ == 0; });
}

reports::Env Service::Env() const {
  std::lock_guard lock(mu_);
  return env_;
}

void Service::SetEnv(reports::Env e) {
  std::lock_guard lock(mu_);
  env_ = std::move(e);
}

Status Set(const db::Tx& tx, bool enabled) {
  TRY(tx.Exec("INSERT INTO error_report_settings (id, enabled, updated_at) VALUES (1, ?, ?) "
              "ON CONFLICT (id) DO UPDATE SET enabled = excluded.enabled, updated_at = excluded.updated_at",
              enabled, tx.Now()));
  return {};
}

// Returns whether reports are on and whether the environment forces that. With no row yet, on
// stays false, so reports are off until Set() turns them on.
Result<std::pair<bool, bool>> Service::Setting(const db::Tx& tx) const {
  if (Env().Forced()) return std::pair{true, true};
  bool on = false;
  auto st = tx.QueryRow("SELECT enabled FROM error_report_settings WHERE id = 1").Scan(on);
  if (!st && !st.error().Is(db::ErrNoRows())) return Fail(st.error());
  return std::pair{on, false};
}

// Never beats Forced, and Forced beats the stored setting.
Result<bool> Service::sending(const db::Tx& tx) const {
  reports::Env e = Env();
  if (e.Never) return false;
  if (e.Forced()) return true;
  return TRY(Setting(tx)).first;
}

// Overwrites version, system and time, then scrubs and cuts the texts. The fingerprint is taken
// after the scrubbing and before frames are dropped for size, so the size limit doesn't change it.
void Service::finish(Report& r, std::int64_t nowMs) const {
  if (r.source.empty()) r.source = "server";
  r.version = Env().Version;
  r.os = "linux";
  r.arch = std::string(kArch);
  r.occurred_at = occurredAt(nowMs);
  r.type = Cut(Clean(r.type), 200);
  if (r.type.empty()) r.type = "Error";
  r.message = Scrub(r.message);
  if (r.frames.size() > 50) r.frames.resize(50);
  bool web = r.source == "web";
  for (Frame& f : r.frames) {
    f.function = Cut(web ? ScrubWebFunction(f.function) : Clean(f.function), 200);
    f.file = Cut(web ? ScrubWebFile(f.file) : ScrubFile(f.file), 200);
    if (f.line < 0) f.line = 0;
    if (f.column < 0) f.column = 0;
  }
  r.fingerprint = Fingerprint(r);
  while (!r.frames.empty() && ToJSON(r).size() > kMaxJSON) r.frames.pop_back();
}

// Works on the caller's transaction, so the log row and the job are committed or rolled back
// together. A report that is switched off or over a limit is dropped, and that counts as success.
Status Service::Enqueue(const db::Tx& tx, Report r) {
  if (!TRY(sending(tx))) return {};
  std::int64_t now = db::Millis(tx.Now());
  finish(r, now);
  // Rows a day old go first, so the plain count(*) below is the number for the last day.
  TRY(tx.Exec("DELETE FROM error_report_log WHERE created_at <= ?", now - kDay));
  std::int64_t same = 0, all = 0;
  TRY(tx.QueryRow("SELECT count(*) FILTER (WHERE fingerprint = ? AND created_at > ?), count(*) FROM error_report_log",
                  r.fingerprint, now - kHour)
          .Scan(same, all));
  // Lets through one report per fingerprint within an hour. A TestCrash passes this check but
  // still counts towards the 50 a day.
  if (same > 0 && r.type != "TestCrash") return {};
  if (all >= 50) return {};
  TRY(tx.Exec("INSERT INTO error_report_log (fingerprint, created_at) VALUES (?, ?)", r.fingerprint, now));
  return jobs::EnqueueJSON(tx, kJob, jobArgs(r, 0), {});
}

// The caller learns of no failure: even a thrown one is only logged. The report is detached from
// ctx's cancellation, so it can still be queued when the work that failed has been cancelled, and
// kCapturing in the new context stops a failure in here from being captured in turn.
void Service::Capture(const Context& ctx, Report r) {
  try {
    if (Env().Never || ctx.Value(kCapturing)) return;
    Context c = WithValue(WithoutCancel(ctx), kCapturing, true);
    auto queue = [this](const Context& c, Report r) {
      Status st = DB->Write(c, [&](db::Tx& tx) { return Enqueue(tx, r); });
      if (!st) Log.Warn("error reports: not queued", {{"err", st.error()}});
    };
    if (db::HoldsWriter()) {
      // This thread holds the writer (a crash inside a transaction, or a
      // nested one): the report waits for it on another thread, for a while.
      auto [bounded, cancel] = WithTimeout(c, 30s);
      {
        // Counted before the thread starts, so the destructor can't see zero while a thread is
        // about to run.
        std::lock_guard lock(pending_mu_);
        ++pending_;
      }
      std::thread([this, queue, bounded = bounded, cancel = cancel, r = std::move(r)]() mutable {
        queue(bounded, std::move(r));
        cancel();
        // Notifying under the lock keeps the destructor from finishing, and taking pending_done_
        // with it, before the call is over.
        std::lock_guard lock(pending_mu_);
        if (--pending_ == 0) pending_done_.notify_all();
      }).detach();
      return;
    }
    queue(c, std::move(r));
  } catch (...) {
    Log.Error("error reports: capturing panicked", {{"err", DescribeException(std::current_exception())}});
  }
}

void Service::Panic(const Context& ctx, const std::exception_ptr& e, std::string_view stack) {
  Capture(ctx, FromPanic(e, stack));
}

void Service::PanicText(const Context& ctx, std::string_view what, std::string_view stack) {
  Capture(ctx, FromPanicText(what, stack));
}

// A missing file means there is no crash to report. The file is removed after it has been handled,
// so a later call doesn't report the same crash again.
Status Service::SendCrash(const Context& ctx, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return Fail(PathError("open", path, errno));
  }
  std::string log;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so it is saved first.
      int err = errno;
      ::close(fd);
      return Fail(PathError("read", path, err));
    }
    log.append(buf, std::size_t(n));
  }
  ::close(fd);
  auto [r, crashed] = FromCrash(ResolveRawStack(log));
  if (crashed) {
    Log.Warn("the last run crashed", {{"path", path}});
    Capture(ctx, std::move(r));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  return {};
}

void Service::RegisterJobs(jobs::Runner& runner) {
  runner.Register(std::string(kJob), [this](const Context& ctx, std::string_view args) { return Send(ctx, args); });
}

// Success here means the job is done with, also when the report was dropped. A retry is a new job
// with a higher tries, not a failure of this one. Consent is checked again because it may have
// changed since Enqueue().
Status Service::Send(const Context& ctx, std::string_view args) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(args, ec);
  if (ec || !v.is_object() || !v.get_object().contains("report"))
    return Fail(Errorf("{}: arguments don't decode", kJob));
  Report r = TRY(FromJSON(boost::json::serialize(v.get_object().at("report"))));
  int tries = 0;
  if (auto* t = v.get_object().if_contains("tries"); t && t->is_int64()) tries = int(t->get_int64());

  bool on = false;
  TRY(DB->Read(ctx, [&](db::Tx& tx) -> Status {
    on = TRY(sending(tx));
    return {};
  }));
  if (!on) return {};
  Time now = DB->Now();
  auto at = ParseISO(r.occurred_at);
  if (!at || now - *at > 24h) return {};

  auto status = post(ctx, r);
  if (status && *status < 300) return {};
  // A status from 300 to 499 is final; redirects end here too, since post() doesn't follow them. A
  // 5xx or a failed exchange goes on to the retry.
  if (status && *status < 500) {
    Log.Info("error reports: refused", {{"status", *status}});
    return {};
  }
  Error err = status ? Errorf("status {}", *status) : status.error();
  // The wait grows with the square of the attempt: 10 s, 40 s, 90 s and so on. At tries = 18 it
  // would be 3610 s, so the cap of one hour applies from there.
  auto delay = std::min<std::chrono::milliseconds>(std::chrono::seconds((tries + 1) * (tries + 1) * 10), 1h);
  Time retry = now + delay;
  // A retry this late would be dropped by the age check above, so none is queued.
  if (retry - *at > 24h) {
    Log.Warn("error reports: giving up", {{"err", err}});
    return {};
  }
  Log.Info("error reports: will retry", {{"err", err}, {"at", retry}});
  return DB->Write(ctx, [&](db::Tx& tx) {
    const jobs::Option opts[] = {jobs::At(retry)};
    return jobs::EnqueueJSON(tx, kJob, jobArgs(r, tries + 1), opts);
  });
}

Result<int> Service::post(const Context& ctx, const Report& r) const {
  std::string body = ToJSON(r);
  std::string url = URL + "/v1/reports";
  std::string agent = "User-Agent: Velmo/" + r.version;
  CURL* c = curl_easy_init();
  if (!c) return Fail("error reports: no HTTP client");
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, agent.c_str());
  std::size_t left = 65536;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying the data, so body must live until curl_easy_perform
  // returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &left);
  // The job's cancellation ends the exchange.
  std::atomic<bool> stop{false};
  std::stop_callback onStop(ctx.StopToken(), [&] { stop = true; });
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION,
                   +[](void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                     // A non-zero return makes libcurl abort the transfer. The flag is atomic
                     // because the stop callback can run on another thread.
                     return static_cast<std::atomic<bool>*>(p)->load() ? 1 : 0;
                   });
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  // A write error with a status known is discard() stopping at its cap: the answer has come, so it
  // counts.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && status > 0))
    return Fail(Errorf("post {}: {}", url, curl_easy_strerror(rc)));
  return int(status);
}

}  // namespace velmo::reports
