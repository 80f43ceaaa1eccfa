/*
 * Keeps one control connection to the relay open and acts on what arrives over it. Run calls
 * session again and again; session loads the stored state, gets a token, dials, sends the relay
 * passes and any waiting pairing, then reads messages until the connection ends. Lease renewal and
 * relayed streams run as counted background tasks, which Run and the destructor wait for.
 * SetEnabled, Forget and Reset finish with poke, which ends the session and wakes Run so that it
 * reads the state afresh. mu_ guards the status, the control connection and the wake flags, and is
 * released before network writes.
 */
#include "remote/relay.hpp"

#include <algorithm>
#include <thread>

#include <boost/json.hpp>

#include "http/server.hpp"
#include "remote/streams.hpp"
#include "remote/websocket.hpp"

namespace velmo::remote {

namespace json = boost::json;
using namespace std::chrono_literals;

const Error& ErrRemoteOff() {
  static const Error e = Error::New("remote is off");
  return e;
}
const Error& ErrConnectAgainNow() {
  static const Error e = Error::New("connect again now");
  return e;
}
// A 409 at the upgrade: another install holds the route, and a new one was made.
const Error& ErrRouteTaken() {
  static const Error e = Error::New("another install holds this route");
  return e;
}

// Limits are raised, not lowered: a Dial of 10 s stays 10 s when d is 5 s. The lease and the
// backoff keep their values.
Timeouts Timeouts::Relaxed(Duration d) const {
  Timeouts t = *this;
  t.Dial = std::max(t.Dial, d);
  t.Handshake = std::max(t.Handshake, d);
  t.Header = std::max(t.Header, d);
  return t;
}

Service::Service(std::shared_ptr<Store> store, log::Logger log, Kivo* kivo, std::string relay)
    : store_(std::move(store)), log_(std::move(log)), kivo_(kivo), relay_(std::move(relay)) {
  // The paths added later start with "/", so a trailing one here would double it.
  if (relay_.ends_with('/')) relay_.pop_back();
}

// Tasks run in detached threads that use this object, so it must outlive them.
Service::~Service() { waitTasks(); }

namespace {

std::string wsBase(std::string_view base) {
  if (base.starts_with("https://")) return "wss://" + std::string(base.substr(8));
  if (base.starts_with("http://")) return "ws://" + std::string(base.substr(7));
  return std::string(base);
}

}  // namespace

std::string Service::ControlURL(std::string_view route) const {
  return wsBase(relay_) + "/v1/serve?route=" + http::QueryEscape(route);
}

std::string Service::AcceptURL(std::string_view route, std::string_view stream) const {
  http::Values q;
  q.Add("route", route);
  q.Add("stream", stream);
  return wsBase(relay_) + "/v1/accept?" + q.Encode();
}

// Doubles up to a ceiling: 2 minutes become 4, and 4 become 5, not 8.
Duration Service::NextBackoff(Duration d) { return std::min<Duration>(d * 2, 5min); }

ConnStatus Service::status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void Service::setStatus(std::string state, std::string reason) {
  std::lock_guard lock(mu_);
  status_ = ConnStatus{std::move(state), std::move(reason)};
}

void Service::poke() {
  std::optional<Cancel> end;
  {
    std::lock_guard lock(mu_);
    end = end_;
    // The flag stays set when nobody is waiting, so a poke during a session makes the next waitFor
    // return at once.
    wake_ = true;
  }
  cv_.notify_all();
  // Called without mu_, since cancelling runs the session's stop callback, which closes the
  // connection, on this thread.
  if (end) (*end)();
}

// A d of zero waits without a time limit, until a poke or the end of ctx. Leaving clears the flag,
// so one poke ends one wait.
void Service::waitFor(const Context& ctx, Duration d) {
  std::unique_lock lock(mu_);
  auto woken = [&] { return wake_; };
  if (d > Duration::zero()) cv_.wait_for(lock, ctx.StopToken(), d, woken);
  else cv_.wait(lock, ctx.StopToken(), woken);
  wake_ = false;
}

void Service::startTask(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    // Counted before the thread starts, so waitTasks can't see zero while a task is about to
    // begin.
    ++tasks_;
  }
  std::thread([this, f = std::move(f)] {
    f();
    std::lock_guard lock(mu_);
    --tasks_;
    // Signalled with mu_ still held: as soon as waitTasks sees zero the object may be destroyed,
    // and cv_ with it.
    cv_.notify_all();
  }).detach();
}

void Service::waitTasks() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return tasks_ == 0; });
}

void Service::Run(const Context& ctx) {
  http::Server srv({
      .handler = Handler,
      .read_header_timeout = timeouts.Header,
      .idle_timeout = 120s,
      .error_log = [log = log_](std::string_view line) { log.Debug(line); },
  });
  {
    std::lock_guard lock(serverMu_);
    server_ = &srv;
  }
  Duration backoff = timeouts.Backoff;
  bool taken = false;  // the last session found its route held by another install
  while (!ctx.Done()) {
    auto r = session(ctx);
    {
      std::lock_guard lock(mu_);
      // Backoff starts over once the relay has said "ready". An accepted upgrade alone doesn't
      // reset it.
      if (std::exchange(ready_, false)) backoff = timeouts.Backoff;
    }
    if (!r && r.error().Is(ErrRemoteOff())) {
      waitFor(ctx, Duration::zero());
      backoff = timeouts.Backoff;
      continue;
    }
    if (!r && r.error().Is(ErrConnectAgainNow())) continue;
    // The new route of a first 409 is tried at once; a relay that refuses
    // that one too is waited for like any other failure, so a relay that
    // keeps answering 409 doesn't make identity after identity.
    bool routeTaken = !r && r.error().Is(ErrRouteTaken());
    if (routeTaken && !std::exchange(taken, true)) continue;
    taken = routeTaken;
    if (!r && !ctx.Done()) log_.Info("remote: not connected to the relay", {{"err", r.error().Text()}});
    waitFor(ctx, backoff);
    backoff = NextBackoff(backoff);
  }
  {
    std::lock_guard lock(serverMu_);
    server_ = nullptr;
  }
  // ctx is already done here, so the shutdown gets a fresh context with its own 15 seconds.
  auto [sctx, cancel] = WithTimeout(Context(), 15s);
  (void)srv.Shutdown(sctx);
  cancel();
  // srv is a local of this function, so the tasks have to finish before it goes.
  waitTasks();
}

Result<void> Service::session(const Context& ctx) {
  StoredState st = TRY(store_->Load(ctx));
  if (!st.Enabled) {
    setStatus("off");
    return Fail(ErrRemoteOff());
  }
  if (st.CappedUntil && *st.CappedUntil > store_->Now()) setStatus("unavailable", "capped");
  else setStatus("connecting");
  auto token = kivo_->RemoteToken(ctx, timeouts.Lease + 5min);
  if (!token) {
    setStatus("unavailable", "unreachable");
    return Fail(token.error());
  }
  RouteIdentity id;
  // An identity is used again when it has both route and certificate; otherwise a new one is made.
  if (st.Id && !st.Id->Route.empty() && !st.Id->CertPEM.empty()) id = *st.Id;
  else id = TRY(store_->NewIdentity(ctx));
  auto tls = TRY(StreamTLS(id, this));

  // poke cancels sctx and leaves ctx alone. "sctx done, ctx not" therefore means the state
  // changed, and the session starts again without a backoff or a log line.
  auto [sctx, cancel] = WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    end_ = cancel;
  }
  std::shared_ptr<ws::Conn> conn;
  // Cleans up on each return below. It holds conn by reference because the dial hasn't filled it
  // yet. The status goes back to "connecting" when a control connection was in place; after a
  // failed dial the "unavailable" set there stays. The cancel at the end also stops the renewal
  // and stream tasks.
  struct Exit {
    Service* s;
    std::shared_ptr<ws::Conn>& conn;
    Cancel cancel;
    ~Exit() {
      if (conn) (void)conn->Close();
      {
        std::lock_guard lock(s->mu_);
        if (s->control_) s->status_ = ConnStatus{"connecting", ""};
        s->control_.reset();
        s->end_.reset();
      }
      cancel();
    }
  } exit{this, conn, cancel};

  http::Header h;
  h.Set("Authorization", "Bearer " + *token);
  auto [dctx, dcancel] = WithTimeout(sctx, timeouts.Dial);
  auto dialled = ws::Dial(dctx, ControlURL(id.Route), h);
  dcancel();
  if (!dialled) {
    const auto* refused = ws::AsStatusError(dialled.error());
    if (refused && refused->Status == 401) kivo_->Refused(*token);
    if (refused && refused->Status == 409) {
      log_.Warn("remote: another install holds this route; making a new one, so devices pair again");
      TRY(store_->NewIdentity(ctx));
      closeAll();
      return Fail(ErrRouteTaken());
    }
    if (sctx.Done() && !ctx.Done()) return Fail(ErrConnectAgainNow());
    setStatus("unavailable", "unreachable");
    return Fail(dialled.error());
  }
  conn = *dialled;
  // Read takes no context, so closing the connection is what gets the loop below out of it.
  std::stop_callback onEnd(sctx.StopToken(), [c = conn] { (void)c->Close(); });

  // The state may have changed during the dial, or before end_ was set, when a poke had no session
  // to cancel. Loading it again catches both.
  StoredState again = TRY(store_->Load(ctx));
  if (!again.Enabled || !again.Id || again.Id->Route != id.Route || sctx.Done()) return Fail(ErrConnectAgainNow());
  {
    std::lock_guard lock(mu_);
    // Must come before SyncPasses and the pairing message, because Send writes to control_ and
    // drops the message when it is null.
    control_ = conn;
  }
  SyncPasses(sctx);
  if (pairing)
    if (auto m = pairing->Waiting()) Send(*m);
  startTask([this, sctx = sctx, conn] { renew(sctx, conn); });

  for (;;) {
    auto m = conn->Read();
    if (!m) {
      if (sctx.Done() && !ctx.Done()) return Fail(ErrConnectAgainNow());
      return Fail(m.error());
    }
    if (m->opcode != ws::kText) continue;
    json::error_code ec;
    json::value v = json::parse(m->payload, ec);
    const json::object* o = ec ? nullptr : v.if_object();
    if (!o) continue;
    auto text = [&](std::string_view k) -> std::string {
      const json::value* x = o->if_contains(k);
      return x && x->is_string() ? std::string(x->get_string()) : std::string();
    };
    auto millis = [&](std::string_view k) -> std::optional<Time> {
      const json::value* x = o->if_contains(k);
      if (!x) return std::nullopt;
      if (x->is_int64()) return FromUnixMillis(x->get_int64());
      // Boost.JSON gives an unsigned value when a number doesn't fit a signed one. It is clamped,
      // as a plain cast would turn it negative.
      if (x->is_uint64()) return FromUnixMillis(std::int64_t(std::min<std::uint64_t>(x->get_uint64(), INT64_MAX)));
      if (x->is_double()) return FromUnixMillis(std::int64_t(x->get_double()));
      return std::nullopt;
    };
    std::string type = text("type");
    if (type == "error") {
      if (text("code") == "lease_refused") kivo_->Refused(*token);
    } else if (type == "ready") {
      auto capped = millis("capped_until");
      // A "ready" without "capped_until" passes no time on, which clears a stored cap. The store
      // is written before mu_ is taken.
      recordCapped(ctx, capped);
      std::lock_guard lock(mu_);
      ready_ = true;
      status_ = capped ? ConnStatus{"unavailable", "capped"} : ConnStatus{"connected", ""};
    } else if (type == "capped") {
      auto until = millis("until");
      if (!until) continue;
      recordCapped(ctx, until);
      setStatus("unavailable", "capped");
    } else if (type == "stream") {
      std::string stream = text("stream");
      bool pair = text("kind") == "pair";
      // Runs as a task so that reading goes on meanwhile. The captures are copies, as session may
      // return first.
      startTask([this, sctx = sctx, route = id.Route, stream, pair, tls] { answer(sctx, route, stream, pair, tls); });
    }
  }
}

void Service::renew(const Context& ctx, std::shared_ptr<ws::Conn> c) {
  while (ctx.Sleep(timeouts.Lease)) {
    auto token = kivo_->RemoteToken(ctx, timeouts.Lease + 5min);
    if (!token) {
      if (!ctx.Done()) log_.Info("remote: no access token to renew the lease", {{"err", token.error().Text()}});
      // Without a token the connection is kept and the next try comes a full lease interval later.
      // A failed write ends the task instead.
      continue;
    }
    json::object m{{"type", "lease"}, {"token", *token}};
    if (!c->Write(ws::kText, json::serialize(m))) return;
  }
}

void Service::recordCapped(const Context& ctx, std::optional<Time> until) {
  if (auto st = store_->SetCapped(WithoutCancel(ctx), until); !st)
    log_.Error("remote: saving the cap", {{"err", st.error().Text()}});
}

bool Service::SyncPasses(const Context& ctx) {
  // Held over both the read and the send, so of two syncs at once the one that read the older list
  // can't send it last.
  std::lock_guard hold(passMu_);
  auto hashes = store_->PassHashes(WithoutCancel(ctx));
  if (!hashes) {
    log_.Error("remote: reading relay passes", {{"err", hashes.error().Text()}});
    return false;
  }
  json::array passes;
  for (auto& h : *hashes) passes.emplace_back(h);
  json::object m{{"type", "passes"}, {"passes", std::move(passes)}};
  return Send(json::serialize(m));
}

bool Service::Send(std::string_view message) {
  // The copy keeps the connection alive while writing, even if the session drops control_
  // meanwhile.
  std::shared_ptr<ws::Conn> c;
  {
    std::lock_guard lock(mu_);
    c = control_;
  }
  if (!c) return false;
  if (auto st = c->Write(ws::kText, message); !st) {
    log_.Info("remote: writing to the relay", {{"err", st.error().Text()}});
    return false;
  }
  return true;
}

velmo::Status Service::SetEnabled(const Context& ctx, bool on) {
  // Stored first, so the session that poke brings about reads the new value. The pairing is
  // cancelled before poke, while its "unpair" can still go out.
  TRY(store_->SetEnabled(ctx, on));
  if (!on) {
    if (pairing) pairing->Cancel();
    closeAll();
    setStatus("off");
  }
  poke();
  return {};
}

void Service::Forget() {
  if (pairing) pairing->Cancel();
  closeAll();
  setStatus("off");
  poke();
}

velmo::Status Service::Reset(const Context& ctx) {
  // When the store fails, the pairing, the streams and the connection are left as they are.
  if (auto st = store_->Reset(ctx); !st) return Fail(Errorf("resetting remote: {}", st.error()));
  if (pairing) pairing->Cancel();
  bool up;
  {
    std::lock_guard lock(mu_);
    up = control_ != nullptr;
  }
  // Sends the list as it stands after the reset, while the old connection is still there; poke
  // ends it below.
  if (up) SyncPasses(ctx);
  closeAll();
  poke();
  return {};
}

}  // namespace velmo::remote
