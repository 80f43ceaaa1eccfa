// The owner's side of pairing: at most one current pairing, started,
// viewed, decided, cancelled and expired here; the relay hears which tag to
// route to this server.
#include "remote/pairing.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "api/models/remote.gen.hpp"
#include "base/encoding.hpp"
#include "valid/valid.hpp"

namespace velmo::remote {

namespace {

constexpr auto kLifetime = std::chrono::minutes(5);

// An entry has just been added, so Err() holds an error and error() may be read. The message goes
// in without a full stop; the tests expect the API text to end with one.
velmo::Error baseError(std::string_view message) {
  valid::Errors errs;
  errs.Add("base", message);
  return errs.Err().error();
}

// Form encoding of one query value: letters, digits and "-_.~" as they are.
std::string formEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that a byte above 127 gives isalnum a valid argument and kHex
  // an index from 0 to 15. A ':' (0x3A) becomes "%3A".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

api::RemotePairing PairingView::JSON() const {
  api::RemotePairing p;
  p.id = ID;
  p.code = Code;
  p.link = Link;
  p.status = api::RemotePairingStatus(Status);
  if (!DeviceName.empty()) p.device_name = DeviceName;
  p.expires_at = ExpiresAt;
  if (Paired) p.device = Paired->JSON();
  return p;
}

void pairing::end(std::string_view s) {
  std::lock_guard lock(mu);
  if (ended) return;
  status = std::string(s);
  ended = true;
  changed.notify_all();
}

bool pairing::done() {
  std::lock_guard lock(mu);
  return ended;
}

void Pairings::send(std::string_view message) {
  // What Send reports is dropped. A "pair" message lost while the relay is away is made up for by
  // Service::session, which sends Waiting()'s message on its next connection.
  if (relay) relay->Send(message);
}

std::string Pairings::pairMessage(const pairing& p) {
  std::string msg = R"({"type":"pair","tag":)";
  AppendJsonString(msg, p.tag);
  // In the format string "{}" is the number and the "}}" after it one literal brace, which closes
  // the JSON object.
  msg += fmt::format(R"(,"expires_at":{}}})", db::Millis(p.expires));
  return msg;
}

void Pairings::registerPairing(const pairing& p) { send(pairMessage(p)); }

std::optional<std::string> Pairings::Waiting() {
  std::shared_ptr<pairing> p;
  {
    std::lock_guard lock(mu_);
    p = current_;
  }
  if (!p) return std::nullopt;
  // Called before p->mu is taken, because expireIfDue locks it itself and a std::mutex can't be
  // locked twice by one thread. mu_ is released by then too, so the two locks aren't held
  // together.
  expireIfDue(*p);
  std::lock_guard lock(p->mu);
  if (p->status != "waiting" || p->ended) return std::nullopt;
  return pairMessage(*p);
}

bool Pairings::Live() {
  std::shared_ptr<pairing> p;
  {
    std::lock_guard lock(mu_);
    p = current_;
  }
  if (!p) return false;
  expireIfDue(*p);
  std::lock_guard lock(p->mu);
  return p->status == "waiting" && !p->ended;
}

void Pairings::registerCurrent() {
  std::shared_ptr<pairing> p;
  {
    std::lock_guard lock(mu_);
    p = current_;
  }
  if (p && !p->done()) registerPairing(*p);
}

void Pairings::unpair(const pairing& p) {
  std::string msg = R"({"type":"unpair","tag":)";
  AppendJsonString(msg, p.tag);
  msg += '}';
  send(msg);
}

Result<PairingView> Pairings::StartPairing(const Context& ctx) {
  State st;
  std::int64_t devices = 0;
  TRY(db_.Read(ctx, [&](db::Tx& tx) -> velmo::Status {
    st = TRY(loadState(tx, sealer_));
    return tx.QueryRow("SELECT count(*) FROM remote_devices").Scan(devices);
  }));
  if (!st.Enabled) return Fail(baseError("Turn on Remote to pair a device"));
  if (tokensAllowed) TRY(db_.Read(ctx, [&](db::Tx& tx) { return tokensAllowed(tx); }));
  if (devices >= kDeviceLimit) return Fail(tooMany());
  // Comes after the checks, so a refused start leaves the current pairing as it was.
  cancelPairing();

  auto p = std::make_shared<pairing>();
  std::string id(16, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), int(id.size())) != 1)
    throw std::runtime_error("RAND_bytes failed");
  // 16 random bytes make 22 characters of unpadded base64url.
  p->id = Base64URL(id);
  p->code = NewCode();
  p->tag = Tag(p->code);
  p->expires = db_.Now() + kLifetime;
  {
    // The pairing is published once id, code, tag and expires are filled in. Other threads read
    // those four without p->mu, so they must not change from here on.
    std::lock_guard lock(mu_);
    current_ = p;
  }
  registerPairing(*p);
  return view(*p);
}

Result<std::shared_ptr<pairing>> Pairings::current(const std::string& id) {
  std::lock_guard lock(mu_);
  if (!current_ || current_->id != id) return Fail(api::NotFound());
  return current_;
}

void Pairings::expireIfDue(pairing& p) {
  {
    std::lock_guard lock(p.mu);
    // The end is inclusive: a pairing expires at the very millisecond of p.expires. One caller
    // gets past this test, since ended is set under the same lock, so one "unpair" goes out from
    // here.
    if (p.ended || (p.status != "waiting" && p.status != "confirm") || p.expires > db_.Now()) return;
    p.status = "expired";
    p.ended = true;
    p.changed.notify_all();
  }
  unpair(p);
}

// Takes no lock on p.mu, because view calls it with that lock held. When the state can't be read,
// or has no certificate, the link simply has no "key" part.
std::string Pairings::link(const pairing& p) {
  std::string key;
  (void)db_.Read(Context::Background(), [&](db::Tx& tx) -> velmo::Status {
    auto st = TRY(loadState(tx, sealer_));
    if (st.Cert) key = Fingerprint(st.Cert->der);
    return {};
  });
  std::string q = "velmo-remote:pair?code=" + formEscape(p.code);
  if (!key.empty()) q += "&key=" + formEscape(key);
  return q + "&relay=" + formEscape(relayBase) + "&v=1";
}

PairingView Pairings::view(pairing& p) {
  expireIfDue(p);
  std::lock_guard lock(p.mu);
  return PairingView{p.id, p.code, link(p), p.status, p.deviceName, p.expires, p.device};
}

Result<PairingView> Pairings::Pairing(const std::string& id) { return view(*TRY(current(id))); }

Result<PairingView> Pairings::Decide(const Context& ctx, const std::string& id, bool approve) {
  auto p = TRY(current(id));
  expireIfDue(*p);
  {
    std::lock_guard lock(p->mu);
    if (p->status != "confirm") return Fail(baseError("No device is waiting for an answer"));
    if (!p->decision) p->decision = approve;
    p->changed.notify_all();
  }
  // The condition variable knows nothing of the context, so its stop has to signal it. Taking the
  // lock keeps the signal from falling between the predicate's test and the sleep. If the context
  // is already stopped the callback runs right here on this thread, so p->mu must be free at this
  // point.
  std::stop_callback wake(ctx.StopToken(), [&] {
    std::lock_guard lock(p->mu);
    p->changed.notify_all();
  });
  {
    std::unique_lock lock(p->mu);
    p->changed.wait(lock, [&] { return p->ended || ctx.Done(); });
    // A pairing that has ended wins over a context that stopped at the same time: the owner gets
    // the view, not the error.
    if (!p->ended) return Fail(*ctx.Err());
  }
  return view(*p);
}

velmo::Status Pairings::CancelPairing(const std::string& id) {
  TRY(current(id));
  cancelPairing();
  return {};
}

void Pairings::cancelPairing() {
  std::shared_ptr<pairing> p;
  {
    std::lock_guard lock(mu_);
    // The swap lets one caller take the pairing out; another call at the same moment finds null
    // and returns.
    p.swap(current_);
  }
  if (!p) return;
  {
    std::lock_guard lock(p->mu);
    // An answer already given is kept. Otherwise the slot is filled with a refusal, so an exchange
    // waiting for the owner wakes up.
    if (!p->decision) p->decision = false;
    p->changed.notify_all();
  }
  p->end("cancelled");
  unpair(*p);
}

std::shared_ptr<pairing> Pairings::livePairing(std::string_view tag) {
  std::shared_ptr<pairing> p;
  {
    std::lock_guard lock(mu_);
    p = current_;
  }
  if (!p || p->tag != tag) return nullptr;
  expireIfDue(*p);
  std::lock_guard lock(p->mu);
  // Once a device has moved the pairing to "confirm", a second device with the same tag gets null
  // here.
  return p->status == "waiting" ? p : nullptr;
}

}  // namespace velmo::remote
