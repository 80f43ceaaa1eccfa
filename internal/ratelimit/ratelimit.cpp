#include "ratelimit/ratelimit.hpp"

#include "api/context.hpp"

namespace velmo::ratelimit {

Limiter::Limiter(std::function<Time()> now, std::size_t max) : now_(std::move(now)), max_(max) {}

namespace {

// The four bytes of a dotted IPv4 address, or false.
bool PackIPv4(std::string_view s, char out[4]) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    int value = 0, digits = 0;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9' && digits < 3) {
      value = value * 10 + (s.front() - '0');
      s.remove_prefix(1);
      ++digits;
    }
    if (digits == 0 || value > 255) return false;
    out[part] = char(value);
  }
  return s.empty();
}

// The window key of a rule and client, made in a buffer of the thread's
// own: most events find their window, and so never allocate. An IPv4
// client is kept as its four bytes after a 0x01, so that with a short
// scope the key fits in the string itself (no allocation per window, one
// memory access less per lookup); other clients follow a '|'. Scopes hold
// neither, so keys of the two forms never meet.
const std::string& KeyOf(const Rule& rule, std::string_view client) {
  thread_local std::string key;
  key.assign(rule.Scope);
  if (char ip[4]; PackIPv4(client, ip)) {
    key += '\x01';
    key.append(ip, 4);
  } else {
    key += '|';
    key += client;
  }
  return key;
}

}  // namespace

Limiter::Shard& Limiter::shardOf(std::string_view key) {
  // The hash's high bits: the shard's map buckets by its low ones.
  return shards_[(std::hash<std::string_view>{}(key) >> 32) % kShards];
}

std::size_t Limiter::dropClosed(Shard& s, Time now) {
  std::size_t gone = 0;
  for (; !s.ends.empty() && s.ends.top().ends <= now; ++gone) popEarliest(s);
  return gone;
}

void Limiter::popEarliest(Shard& s) {
  s.m.erase(s.ends.top().key);
  s.ends.pop();
  --windows_;
  ++work_;
}

bool Limiter::evictEarliest() {
  Shard* earliest = nullptr;
  Time ends{};
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    if (!s.ends.empty() && (!earliest || s.ends.top().ends < ends)) earliest = &s, ends = s.ends.top().ends;
  }
  if (!earliest) return false;
  std::lock_guard lock(earliest->mu);
  if (!earliest->ends.empty()) popEarliest(*earliest);  // another's may have gone meanwhile: this one's earliest goes
  return true;
}

void Limiter::takePlace() {
  for (std::size_t n = windows_.load();;) {
    if (n < max_) {
      if (windows_.compare_exchange_weak(n, n + 1)) return;
    } else if (!evictEarliest()) {
      ++windows_;  // the others' places are taken but not yet filled
      return;
    } else {
      n = windows_.load();
    }
  }
}

bool Limiter::Allow(const Rule& rule, std::string_view client) {
  if (off_.load(std::memory_order_relaxed)) return true;
  const Time now = now_();
  const std::string& key = KeyOf(rule, client);
  Shard& s = shardOf(key);
  const auto count = [&](Window& w) { return ++w.count <= rule.To; };
  {
    std::lock_guard lock(s.mu);
    dropClosed(s, now);
    if (auto it = s.m.find(key); it != s.m.end()) return count(it->second);
  }
  // A new window: its place is taken first, outside the shard's lock, since
  // making room looks at every shard.
  takePlace();
  std::lock_guard lock(s.mu);
  auto it = s.m.find(key);
  if (it != s.m.end()) {
    --windows_;  // opened meanwhile by another event
  } else {
    Time ends = now + std::chrono::duration_cast<std::chrono::milliseconds>(rule.Within);
    it = s.m.emplace(key, Window{}).first;
    s.ends.push(End{ends, key});
  }
  return count(it->second);
}

void Limiter::Refund(const Rule& rule, std::string_view client) {
  const std::string& key = KeyOf(rule, client);
  Shard& s = shardOf(key);
  std::lock_guard lock(s.mu);
  auto it = s.m.find(key);
  if (it != s.m.end() && it->second.count > 0) --it->second.count;
}

void Limiter::Off() { off_ = true; }

void Limiter::Reset() {
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    windows_ -= s.m.size();
    s.m.clear();
    s.ends = EndHeap();
  }
}

std::size_t Limiter::Sweep() {
  const Time now = now_();
  std::size_t gone = 0;
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    gone += dropClosed(s, now);
    if (s.m.empty() && s.m.bucket_count() > 16) {
      s.m = {};
      s.ends = EndHeap();
    }
  }
  return gone;
}

std::uint64_t Limiter::Work() const { return work_.load(); }

namespace {

api::Error Refusal(std::string message, const Rule& window) {
  api::Error e;
  e.Status = 429;
  e.Code = "rate_limited";
  e.Message = std::move(message);
  e.Header.Set("Retry-After",
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(window.Within).count()));
  return e;
}

// An address with its zone ("fe80::1%eth0"), IPv4-mapped addresses as IPv4.
struct ZonedAddr {
  config::Addr addr;
  std::string zone;
  std::string String() const { return zone.empty() ? addr.String() : addr.String() + "%" + zone; }
};

std::optional<ZonedAddr> Parse(std::string_view s) {
  std::string zone;
  if (auto pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    if (zone.empty()) return std::nullopt;
    s = s.substr(0, pct);
    if (s.find(':') == std::string_view::npos) return std::nullopt;  // zones belong to IPv6
  }
  auto a = config::ParseAddr(s);
  if (!a) return std::nullopt;
  ZonedAddr z{a->Unmap(), std::move(zone)};
  if (z.addr.Is4()) z.zone.clear();
  return z;
}

std::optional<ZonedAddr> PeerAddr(std::string_view remote) {
  if (auto hp = config::SplitHostPort(remote)) return Parse(hp->host);
  return Parse(remote);
}

bool IsTrusted(const config::Addr& a, std::span<const config::Prefix> trusted) {
  for (const auto& p : trusted)
    if (p.Contains(a)) return true;
  return false;
}

}  // namespace

api::Error Requests() {
  return Refusal("You\u2019ve made too many requests in a short time. Try again in a minute.", APIToken);
}

api::Error Changes() {
  return Refusal("You\u2019ve made too many changes in a short time. Try again in a few minutes.", APITokens);
}

std::string ClientIP(const http::Request& r, std::span<const config::Prefix> trusted) {
  auto peer = PeerAddr(r.remote_addr);
  if (!peer) return r.remote_addr;
  if (!IsTrusted(peer->addr, trusted)) return peer->String();
  std::vector<ZonedAddr> hops;
  for (const auto& line : r.header.Values("X-Forwarded-For")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      auto sep = rest.find_first_of(" \t,");
      std::string_view piece = rest.substr(0, sep);
      rest = sep == std::string_view::npos ? std::string_view() : rest.substr(sep + 1);
      if (piece.empty()) continue;
      if (auto a = Parse(piece)) hops.push_back(std::move(*a));
    }
  }
  for (auto it = hops.rbegin(); it != hops.rend(); ++it)
    if (!IsTrusted(it->addr, trusted)) return it->String();
  if (!hops.empty()) return hops.front().String();
  return peer->String();
}

std::string ClientKey(const Context& ctx) {
  std::string ip = api::ClientIP(ctx);
  std::string_view s = ip;
  if (s.find(':') == std::string_view::npos) return ip;  // IPv4, or no address at all: as it stands
  if (auto pct = s.find('%'); pct != std::string_view::npos) s = s.substr(0, pct);
  auto a = config::ParseAddr(s);
  if (!a || a->Is4() || a->Is4In6()) return ip;
  return config::Prefix(*a, 64).Masked().String();
}

}  // namespace velmo::ratelimit
