// The pairing exchange with one device: its hello line, both proofs, the
// wait for the owner while the device stays silent, and the answer.
#include <atomic>
#include <thread>

#include "api/json.hpp"
#include "base/encoding.hpp"
#include "remote/pairing.hpp"

namespace velmo::remote {

namespace {

// Drives a pairing through its states on one connection. `pair` reads and checks the hello, claims
// the pairing by moving it from "waiting" to "confirm", then blocks until a decision, the deadline
// or a sign of life from the device. An approval goes on to `approveDevice`, which stores the
// device and syncs the relay's passes, and undoes both if the device can't be told. The pairing is
// shared with other threads, so its status, failure count, decision and device are touched under
// `mu`, and `changed` wakes the waiter. The calls to `end` are made with `mu` released.
constexpr std::size_t kHelloMax = 4096;

struct Hello {
  api::Omittable<std::int64_t> v;
  std::string tag, name, proof;
};
BOOST_DESCRIBE_STRUCT(Hello, (), (v, tag, name, proof))

// One line ending in a line feed within kHelloMax bytes, or none.
std::optional<std::string> readLine(PairConn& conn, SteadyTime deadline) {
  // The limit includes the line feed: 4095 bytes and a line feed fit, 4096 bytes without one give
  // none.
  std::string buf(kHelloMax, '\0');
  std::size_t have = 0;
  while (have < buf.size()) {
    auto n = conn.Read(std::span<char>(buf.data() + have, buf.size() - have), deadline);
    if (!n || *n == 0) return std::nullopt;
    auto nl = std::string_view(buf.data() + have, *n).find('\n');
    have += *n;
    if (nl != std::string_view::npos) {
      // Whatever followed the line in the same read is a second message:
      // it is taken as the device speaking while it should wait.
      buf.resize(have);
      return buf;
    }
  }
  return std::nullopt;
}

struct Answer {
  std::string type, proof, token;
  std::int64_t deviceID = 0;
  std::string route, velmoKey, relayPass;

  // Empty strings and a zero id are left out, so an Answer with only the type "denied" becomes
  // {"type":"denied"} and a line feed.
  std::string line() const {
    std::string s = R"({"type":)";
    AppendJsonString(s, type);
    auto text = [&](std::string_view name, const std::string& v) {
      if (v.empty()) return;
      s += ",\"";
      s += name;
      s += "\":";
      AppendJsonString(s, v);
    };
    text("proof", proof);
    text("token", token);
    if (deviceID) s += fmt::format(R"(,"device_id":{})", deviceID);
    text("route", route);
    text("velmo_key", velmoKey);
    text("relay_pass", relayPass);
    return s + "}\n";
  }
};

bool answer(PairConn& conn, const Answer& a) { return bool(conn.Write(a.line())); }
bool answer(PairConn& conn, std::string type) { return answer(conn, Answer{.type = std::move(type)}); }

}  // namespace

void Pairings::pair(const Context& ctx, PairConn& conn, const std::string& route, const std::string& serverCertDER) {
  // Cancelling closes the connection, which also ends the wait for the owner: the watcher's Read
  // returns and the pairing fails as if the device had spoken.
  std::stop_callback closeOnCancel(ctx.StopToken(), [&] { conn.Close(); });
  // The watcher's flag outlives the watcher, which `finish` joins.
  std::atomic<bool> spoke{false};
  std::jthread watcher;
  // Declared last, so it is destroyed before `watcher` and `spoke`. Close must come before join,
  // since the watcher's Read has no deadline and would hold the join until the device acts. Early
  // returns leave the watcher unstarted, hence the joinable test.
  struct Finish {
    PairConn& conn;
    std::jthread& watcher;
    ~Finish() {
      conn.Close();
      if (watcher.joinable()) watcher.join();
    }
  } finish{conn, watcher};

  auto line = readLine(conn, std::chrono::steady_clock::now() + handshake);
  if (!line) return;
  Hello hello;
  // In "{}\n" the line feed is at 2 and the size is 3, so nothing is extra; "{}\nx" has size 4 and
  // is. The result is acted on only after both proofs.
  bool extra = line->find('\n') + 1 != line->size();
  std::string_view text(*line);
  text.remove_suffix(text.size() - text.find('\n'));
  if (!api::json::Unmarshal(text, hello) || !hello.v || *hello.v != 1) {
    answer(conn, "refused");
    return;
  }
  auto p = livePairing(hello.tag);
  if (!p) {
    answer(conn, "expired");
    return;
  }
  // Both proofs cover this connection's keying material, so a proof made for another connection
  // doesn't match here.
  auto exported = conn.Export(kExporterLabel, 32);
  if (!exported) return;
  if (!ProofOK(p->code, kDeviceRole, *exported, hello.proof)) {
    bool last;
    {
      std::lock_guard lock(p->mu);
      // Testing for exactly 5 lets a single connection end the pairing, even when several fail
      // together and the count goes on to 6.
      last = ++p->failures == 5;
    }
    if (last) {
      p->end("failed");
      unpair(*p);
    }
    answer(conn, "refused");
    return;
  }

  std::string fingerprint = Fingerprint(conn.PeerCertificate());
  std::string name = cleanName(hello.name);
  bool confirmed = false;
  {
    std::lock_guard lock(p->mu);
    // Test and change happen under one lock, so of two devices with a good proof one gets the
    // pairing and the other is told "expired".
    if (p->status == "waiting" && !p->ended) {
      p->status = "confirm";
      p->deviceName = name;
      p->changed.notify_all();
      confirmed = true;
    }
  }
  if (!confirmed) {
    answer(conn, "expired");
    return;
  }
  if (!answer(conn, Answer{.type = "proof", .proof = Proof(p->code, kServerRole, *exported)})) {
    p->end("failed");
    return;
  }

  // The device stays silent while the owner decides: a byte, the end of
  // the stream or an error ends the pairing.
  spoke = extra;
  // The flag is set and signalled under `mu`, so it can't slip in between the wait loop's test and
  // its sleep and be missed.
  watcher = std::jthread([&conn, &spoke, p] {
    char b;
    (void)conn.Read(std::span<char>(&b, 1), std::nullopt);
    std::lock_guard lock(p->mu);
    spoke = true;
    p->changed.notify_all();
  });

  // The expiry is wall-clock time and the wait is on the steady clock, so only the remainder is
  // carried over: 100 seconds left gives a deadline 100 seconds from now.
  auto deadline = std::chrono::steady_clock::now() + (p->expires - db_.Now());
  enum class Next { Ended, Expired, Spoke, Decided } next;
  bool approve = false;
  {
    std::unique_lock lock(p->mu);
    for (;;) {
      // The order settles ties: a device that spoke loses even if the owner has approved, while a
      // decision still counts if it is seen at the deadline.
      if (p->ended) {
        next = Next::Ended;
      } else if (spoke) {
        next = Next::Spoke;
      } else if (p->decision) {
        next = Next::Decided;
        approve = *p->decision;
      } else if (std::chrono::steady_clock::now() >= deadline) {
        next = Next::Expired;
      } else {
        p->changed.wait_until(lock, deadline);
        continue;
      }
      break;
    }
  }
  switch (next) {
    case Next::Ended:
      answer(conn, "expired");
      return;
    case Next::Expired:
      p->end("expired");
      answer(conn, "expired");
      return;
    case Next::Spoke:
      p->end("failed");
      return;
    case Next::Decided:
      if (!approve) {
        answer(conn, "denied");
        p->end("denied");
        return;
      }
      approveDevice(ctx, conn, *p, route, name, fingerprint, Fingerprint(serverCertDER));
      return;
  }
}

void Pairings::approveDevice(const Context& ctx, PairConn& conn, pairing& p, const std::string& route,
                             const std::string& name, const std::string& fingerprint, const std::string& serverKey) {
  Added added;
  // `tokensAllowed`, when set, runs in the same transaction, and an error from it returns before
  // the device is added.
  auto st = db_.Write(ctx, [&](db::Tx& tx) -> velmo::Status {
    if (tokensAllowed) TRY(tokensAllowed(tx));
    added = TRY(addDevice(tx, route, name, fingerprint));
    return {};
  });
  if (!st) {
    log_.Error("remote: pairing a device", {{"err", st.error()}});
    answer(conn, "refused");
    p.end("failed");
    return;
  }
  // The relay must list the pass before the device learns it, or the device's first connection
  // could be turned away. Without a relay `sent` is false and the device is removed again below.
  bool sent = relay && relay->SyncPasses(ctx);
  bool told = sent && answer(conn, Answer{.type = "approved",
                                          .token = added.token,
                                          .deviceID = added.device.ID,
                                          .route = route,
                                          .velmoKey = serverKey,
                                          .relayPass = added.relayPass});
  if (told) {
    {
      // Set before `end`, so that whoever sees "approved" finds the device too.
      std::lock_guard lock(p.mu);
      p.device = added.device;
    }
    p.end("approved");
    unpair(p);
    std::int64_t id = added.device.ID;
    // The device already has its token by now, so a failure here is only logged and the pairing
    // stands.
    if (auto s = db_.Write(ctx, [&](db::Tx& tx) { return seen(tx, id); }); !s)
      log_.Warn("remote: recording a device as seen", {{"err", s.error()}});
    return;
  }
  if (!sent) answer(conn, "refused");
  // A cancelled `ctx` may be the very reason the device wasn't told, so the clean-up runs on a
  // context that outlives the cancellation.
  Context keep = WithoutCancel(ctx);
  std::int64_t id = added.device.ID;
  if (auto s = db_.Write(keep, [&](db::Tx& tx) {
        std::array<db::Arg, 1> args{db::Arg(id)};
        return removeDevices(tx, "SELECT id, api_token_id FROM remote_devices WHERE id = ?", args);
      });
      !s)
    log_.Error("remote: removing a device that was not told", {{"err", s.error()}});
  if (relay) relay->SyncPasses(keep);
  p.end("failed");
}

}  // namespace velmo::remote
