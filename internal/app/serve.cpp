#include "app/serve.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <istream>
#include <mutex>
#include <ostream>
#include <thread>

#include "ai/ai.hpp"
#include "app/app.hpp"
#include "remote/relay.hpp"
#include "app/crashout.hpp"
#include "app/hosts.hpp"
#include "auth/auth.hpp"
#include "backups/backups.hpp"
#include "backups/service.hpp"
#include "base/encoding.hpp"
#include "base/heap.hpp"
#include "reports/reports.hpp"
#include "base/syserr.hpp"
#include "base/version.hpp"
#include "datadir/datadir.hpp"
#include "db/db.hpp"
#include "privfs/privfs.hpp"
#include "ratelimit/ratelimit.hpp"

namespace velmo::app {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How often the rate limits' closed windows are swept.
constexpr auto kSweepLimits = 10s;

// Log lines onto a C++ stream, one whole line at a time.
class StreamOutput : public log::Output {
 public:
  explicit StreamOutput(std::ostream& out) : out_(out) {}
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    out_ << line;
    out_.flush();
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

// Clean-ups registered during start-up, run in reverse order on return.
class Cleanups {
 public:
  ~Cleanups() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

std::string RandomToken() {
  unsigned char b[32];
  RAND_bytes(b, sizeof b);
  return Base64URL(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

// Attaches crash.log as the process's fatal-crash output for this run.
std::function<void()> catchCrashes(const fs::path& data, const log::Logger& logger) {
  fs::path file = data / "crash.log";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    logger.Warn("error reports: crashes won't be kept", {{"err", PathError("open", file.string(), errno)}});
    return [] {};
  }
  bool attached = AttachCrashOutput(fd);
  ::close(fd);
  if (!attached) {
    logger.Warn("error reports: crashes won't be kept", {{"err", SysError("dup", errno)}});
    return [] {};
  }
  return [file] {
    DetachCrashOutput();
    std::error_code ec;
    fs::remove(file, ec);
  };
}

// Issues this run's set-up token while first-run set-up is open.
Status requireSetupToken(App& a, const Context& ctx) {
  if (!a.Config.DesktopSecret.empty()) return {};
  std::pair<bool, bool> state;
  TRY(a.DB->Read(ctx, [&](db::Tx& tx) -> Status {
    state = TRY(auth::SetupOpen(tx));
    return {};
  }));
  auto [open, exists] = state;
  if (!open) return {};
  a.Auth->SetupToken = RandomToken();
  if (!a.Config.Exposed() && !exists) {
    a.Auth->SetupTokenProxied = true;
    return {};
  }
  a.Log.Warn(exists ? "not finished setting up (no password yet): open this link to set up Velmo"
                    : "not set up yet: open this link to set up Velmo",
             {{"url", auth::SetupURL(a.Config.Origin, a.Auth->SetupToken)}});
  return {};
}

}  // namespace

serving::~serving() = default;

log::Logger NewLogger(std::ostream& w, const config::Config& cfg) {
  auto format = cfg.Dev ? log::Format::Text : log::Format::Json;
  if (&w != &std::cout) return log::Logger(std::make_shared<StreamOutput>(w), format);
  // The log on standard output (every request's access line among it) is
  // written by a thread of its own; one queue serves every logger on it, so
  // lines never interleave.
  static std::mutex mu;
  static std::weak_ptr<log::QueuedOutput> shared;
  std::lock_guard lock(mu);
  auto out = shared.lock();
  if (!out) {
    std::cout.flush();
    out = std::make_shared<log::QueuedOutput>(1);
    shared = out;
  }
  return log::Logger(out, format);
}

Result<std::string> readDesktopSecret(std::istream& in) {
  std::string line;
  std::getline(in, line);
  if (in.bad() || (in.eof() && line.empty()))
    return Fail(Errorf("--desktop-secret-stdin: reading the secret: {}", Error::New(in.bad() ? "read error" : "EOF")));
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  constexpr std::size_t kMin = 32;
  if (line.size() < kMin) return Fail(Errorf("--desktop-secret-stdin: the secret must be at least {} characters", kMin));
  return line;
}

Status ServeWith(const Context& ctx, std::istream& in, std::ostream& out, config::Config cfg, Deps deps) {
  if (cfg.E2E) return Fail("--e2e: this build has no e2e support (build with -tags e2e)");
  bool warnPlain = TRY(cfg.CheckExposure());
  if (cfg.DesktopSecretStdin) {
    if (!config::Loopback(cfg.Listen))
      return Fail(Errorf("--desktop-secret-stdin listens on loopback only (127.0.0.1, [::1] or localhost), not {}",
                         QuoteText(cfg.Listen)));
    if (cfg.Exposed())
      return Fail(Errorf("--desktop-secret-stdin serves this machine only: its --origin can't name another host ({})",
                         QuoteText(cfg.Origin)));
    cfg.DesktopSecret = TRY(readDesktopSecret(in));
  }
  if (!deps.Listen) deps.Listen = http::Listen;
  if (!deps.Tailscale) deps.Tailscale = remote::tailscale::Real();
  // Every connection takes a descriptor; the HTTP server caps connections
  // below the limit, so raise it as far as the system lets us.
  http::RaiseOpenFileLimit();

  log::Logger logger = NewLogger(out, cfg);
  privfs::PrivateUmask();
  fs::path data = cfg.Data;
  // The clean-ups own what they release, so they run after everything else
  // of this function has gone.
  Cleanups cleanups;
  auto lock = std::make_shared<datadir::Lock>(TRY(datadir::Acquire(data)));
  cleanups.Add([lock] { (void)lock->Close(); });

  auto serve = TRY(prepareTLS(cfg, deps, logger));
  auto ln = TRY(deps.Listen("tcp", cfg.Listen));
  // From here on every failure closes the listener.
  struct CloseOnFail {
    http::Listener& ln;
    bool armed = true;
    ~CloseOnFail() {
      if (armed) ln.Close();
    }
  } closeOnFail{ln};

  if (cfg.Origin.empty()) cfg.Origin = DefaultOrigin(ln.Addr());
  logger.Info("listening",
              {{"addr", ln.Addr()}, {"origin", cfg.Origin}, {"tls", cfg.TLSMode()}, {"version", BuildVersion()}});
  if (!cfg.OldEnv.empty()) {
    std::string names;
    for (const auto& n : cfg.OldEnv) names += (names.empty() ? "" : ",") + n;
    logger.Warn(config::kOldEnvWarning, {{"names", names}});
  }
  if (warnPlain)
    logger.Warn(
        "serving plain http beyond this machine: passwords and session cookies cross the network unencrypted; "
        "serve https (docs/running.md)",
        {{"origin", cfg.Origin}});
  TRY(listenRedirect(*serve, logger, cfg));
  TRY(serveTailscale(deps.Tailscale, ln.Addr(), logger, cfg));
  cleanups.Add([serve] {
    if (serve->redirectLn) serve->redirectLn->Close();
  });

  // A restore staged by the last run is applied before the database opens.
  backups::Env backupsEnv = backupEnv(cfg);
  Status restored = backups::ApplyStaged(ctx, backupsEnv, logger);

  std::shared_ptr<db::DB> database = TRY(db::DB::Open(data / "velmo.db"));
  database->Log = logger;
  cleanups.Add([database] { (void)database->Close(); });
  if (auto s = backups::Migrate(ctx, *database, logger, backupsEnv); !s)
    return Fail(Errorf("migrating: {}", s.error()));

  auto application = TRY(New(ctx, *database, logger, cfg));
  App& a = *application;
  if (!restored) a.Backups->RecordFailure(ctx, backups::RestoreFailed(restored.error()));
  if (backups::Restored(data)) {
    // Paired devices and the relay identity belong to the data before the restore.
    if (a.Remote) TRY(a.Remote->Reset(ctx));
    // A marker left behind would reset the relay again at every start.
    TRY(backups::ClearRestored(data));
  }

  auto [root, cancelRoot] = WithCancel(ctx);
  cleanups.Add([cancelRoot = cancelRoot] { cancelRoot(); });
  a.serve = serve;
  a.tuneServer = deps.MainServer;
  if (deps.ReadTimeouts[0].count() > 0) a.readTimeouts = deps.ReadTimeouts;
  // The last run's crash log is reported before this run's replaces it.
  if (auto s = a.Reports->SendCrash(root, (data / "crash.log").string()); !s)
    logger.Warn("error reports: reading the last run's crash", {{"err", s.error()}});
  cleanups.Add(catchCrashes(data, logger));

  TRY(requireSetupToken(a, root));

  Context runCtx = root;
  if (cfg.ExitWithStdin) {
    auto [stdinCtx, cancelStdin] = WithCancel(root);
    runCtx = stdinCtx;
    cleanups.Add([cancelStdin = cancelStdin] { cancelStdin(); });
    // Reads standard input to its end; ends with the process otherwise.
    std::thread([&in, logger, cancelStdin = cancelStdin] {
      char buf[4096];
      while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      }
      logger.Info("stdin closed");
      cancelStdin();
    }).detach();
  }

  if (config::Loopback(cfg.Listen) && cfg.TLSCert.empty() && cfg.ACME.empty()) {
    std::string key = RandomToken();
    a.addressKey.store(std::make_shared<const std::string>(key));
    auto remove = datadir::WriteAddress(data, ln.Addr(), cfg.Origin, key);
    if (!remove) return Fail(Errorf("writing the address file: {}", remove.error()));
    cleanups.Add(*remove);
  }

  // A restore staged through the API ends the run; the next start applies it.
  auto [serveCtx, endRun] = WithCancel(runCtx);
  auto restarting = std::make_shared<std::atomic<bool>>(false);
  a.Backups->Restart = [restarting, endRun = endRun] {
    restarting->store(true);
    endRun();
  };
  closeOnFail.armed = false;
  Status ran = a.Run(serveCtx, ln);
  if (restarting->load()) return Fail("restarting to restore a backup");
  return ran;
}

Status App::Run(const Context& ctx, http::Listener ln) {
  std::shared_ptr<serving> s = serve ? serve : std::make_shared<serving>();
  auto errorLog = [this](std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (line.starts_with("http: TLS handshake error"))
      Log.Debug(line);
    else
      Log.Warn(line);
  };
  // Requests are admitted on their header (hosts, upload limits, sign-in)
  // before their bodies are gathered, large ones in the data folder's tmp.
  http::ServerOptions options{.handler = handler,
                              .nonblocking = nonblocking,
                              .admission = true,
                              .spool_dir = Config.Data.empty() ? "" : (fs::path(Config.Data) / "tmp").string(),
                              .error_log = errorLog};
  // Behind trusted proxies, what each client may hold of the server counts
  // by the client a request names, as the rate limits count.
  if (!Config.TrustedProxies.empty()) {
    options.proxy = [this](std::string_view addr) {
      auto a = config::ParseAddr(addr);
      return a && std::any_of(Config.TrustedProxies.begin(), Config.TrustedProxies.end(),
                              [&](const config::Prefix& p) { return p.Contains(a->Unmap()); });
    };
    options.client = [this](const http::Request& r) { return ratelimit::ClientIP(r, Config.TrustedProxies); };
  }
  if (tuneServer) tuneServer(options);
  http::Server main(std::move(options));
  auto [run, cancelRun] = WithCancel(ctx);
  std::optional<jobs::Done> jobsDone = StartJobs(run);

  // The first server to end with an error ends the run.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> failed;
  auto ended = [&](const Status& st) {
    if (st || st.error().Is(http::ErrServerClosed())) return;
    std::lock_guard lock(mu);
    if (!failed) failed = st.error();
    cv.notify_all();
  };
  std::vector<std::jthread> tasks;
  tasks.emplace_back([&] { ended(s->tls ? main.ServeTLS(ln, s->tls.get()) : main.Serve(ln)); });
  std::unique_ptr<http::Server> redirect;
  if (s->redirectLn) {
    redirect = std::make_unique<http::Server>(
        http::ServerOptions{.handler = s->redirect, .loops = 1, .error_log = errorLog});
    tasks.emplace_back([&] { ended(redirect->Serve(*s->redirectLn)); });
  }
  std::jthread background;
  if (s->background) background = std::jthread([&] { s->background(run); });
  std::jthread relay;
  if (Remote) relay = std::jthread([&] { Remote->Run(run); });
  // The rate limits' closed windows go even where no event comes after
  // them; what a burst of clients took goes back to the system with them.
  std::jthread sweeper([&] {
    while (run.Sleep(kSweepLimits)) {
      std::size_t gone = Limits ? Limits->Sweep() : 0;
      if (AI) gone += AI->Limits().Sweep();
      if (gone >= 1024) TrimHeap();
    }
  });

  {
    std::stop_callback wake(ctx.StopToken(), [&] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return failed.has_value() || ctx.Done(); });
    if (!failed) Log.Info("shutting down");
  }
  cancelRun();
  auto [deadline, cancelDeadline] = WithTimeout(Context::Background(), 15s);
  Status shut = main.Shutdown(deadline);
  if (redirect) (void)redirect->Shutdown(deadline);
  cancelDeadline();
  for (auto& t : tasks) t.join();
  if (background.joinable()) background.join();
  if (relay.joinable()) relay.join();
  sweeper.join();
  if (jobsDone) jobsDone->Wait();
  if (failed) return Fail(*failed);
  return shut;
}

}  // namespace velmo::app
