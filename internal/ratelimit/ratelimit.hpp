// Counting events per client in fixed time windows, and working out which
// address a request comes from behind trusted proxies.
//
//   if (!limits.Allow(ratelimit::Sessions, ratelimit::ClientKey(r.ctx)))
//     return api::Fail(w, r, ratelimit::Requests());
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "api/errors.hpp"
#include "base/context.hpp"
#include "base/hash.hpp"
#include "base/time.hpp"
#include "config/netip.hpp"
#include "http/http.hpp"

namespace velmo::ratelimit {

// `To` events are allowed per window of `Within`, counted under `Scope`.
struct Rule {
  std::string Scope;
  int To = 0;
  Duration Within{};
};

// The catalogue of rules.
inline const Rule Setups{"setups", 10, std::chrono::minutes(3)};
inline const Rule Sessions{"sessions", 10, std::chrono::minutes(3)};
inline const Rule Recoveries{"recoveries", 10, std::chrono::minutes(15)};
inline const Rule DesktopSessions{"desktop_sessions", 10, std::chrono::minutes(3)};
inline const Rule DesktopSettings{"desktop_settings", 120, std::chrono::minutes(1)};
inline const Rule SessionFailures{"sessions:failures", 50, std::chrono::minutes(15)};
inline const Rule TwoFactor{"sessions:two_factor", 10, std::chrono::minutes(3)};
inline const Rule TwoFactorFailures{"sessions:two_factor_failures", 10, std::chrono::minutes(15)};
inline const Rule APIToken{"api:token", 300, std::chrono::minutes(1)};
inline const Rule APISession{"api:session", 1200, std::chrono::minutes(1)};
inline const Rule Password{"api/v1/password", 10, std::chrono::minutes(3)};
inline const Rule APITokens{"api/v1/api_tokens", 10, std::chrono::minutes(3)};
inline const Rule Authenticators{"api/v1/authenticators", 10, std::chrono::minutes(3)};
inline const Rule AIChecks{"api/v1/ai_checks", 20, std::chrono::minutes(1)};
inline const Rule AIBackfills{"api/v1/ai_tasks/backfills", 5, std::chrono::minutes(1)};
inline const Rule DocumentAnalysis{"api/v1/documents/analysis", 20, std::chrono::minutes(1)};
inline const Rule UpdateChecks{"api/v1/system/check_for_updates", 10, std::chrono::minutes(1)};
inline const Rule ErrorReports{"api/v1/error_reports", 30, std::chrono::minutes(1)};

// Fixed windows per scope and client key, in memory. Safe for concurrent use:
// the windows lie in shards by key, each with a lock of its own, so that
// events of different clients seldom wait for one another.
class Limiter {
 public:
  // `now` is the clock (the database's transaction clock in the server).
  explicit Limiter(std::function<Time()> now, std::size_t max = 100'000);

  // Counts one event and reports whether it is within the rule. Refused
  // events count too; a window closes `Within` after its first event.
  bool Allow(const Rule& rule, std::string_view client);
  // Takes back one counted event of the window, if it has any.
  void Refund(const Rule& rule, std::string_view client);
  // Switches counting off for good: every event is allowed.
  void Off();
  // Forgets every window.
  void Reset();
  // Removes every window that has closed, as events otherwise do only in
  // their own shard; a shard left empty gives back its tables. Returns how
  // many went. The server calls it now and then, so that the windows of a
  // burst of clients go when they close even if no one comes after.
  std::size_t Sweep();
  // Windows removed so far, expired or evicted (diagnostics).
  std::uint64_t Work() const;

 private:
  struct Window {
    int count = 0;  // its end is its entry's in the shard's heap
  };
  struct End {
    Time ends;
    std::string key;  // the window's key in the shard's map
  };
  struct Later {
    bool operator()(const End& a, const End& b) const { return a.ends > b.ends; }
  };
  using EndHeap = std::priority_queue<End, std::vector<End>, Later>;
  // Open addressing: a lookup touches the slot itself (the key is short
  // enough to lie in it), not a bucket and a node apart from it. Looked up
  // by the key the thread has just made, without a copy.
  using Windows = boost::unordered_flat_map<std::string, Window, StringHash, std::equal_to<>>;
  struct alignas(64) Shard {
    std::mutex mu;
    Windows m;
    EndHeap ends;  // one entry per window of m, earliest end on top
  };
  static constexpr std::size_t kShards = 16;

  Shard& shardOf(std::string_view key);
  // Removes a shard's earliest-ending window; the shard's lock is held.
  void popEarliest(Shard& s);
  // Removes a shard's windows that have closed by `now`, under its lock;
  // returns how many went.
  std::size_t dropClosed(Shard& s, Time now);
  // Removes the earliest-ending window of all; false when there is none.
  bool evictEarliest();
  // Takes a place for a new window, making room while the limiter is full.
  void takePlace();

  std::function<Time()> now_;
  std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> windows_{0};
  std::atomic<bool> off_{false};
  std::size_t max_;
  std::atomic<std::uint64_t> work_{0};
};

// 429 "rate_limited" "You’ve made too many requests in a short time. Try
// again in a minute." with "Retry-After" "60".
api::Error Requests();
// 429 "rate_limited" "You’ve made too many changes in a short time. Try
// again in a few minutes." with "Retry-After" "180".
api::Error Changes();

// The client's address: the peer's, or, when the peer is a trusted proxy,
// the last address of "X-Forwarded-For" that is not trusted (the leftmost
// when all are). A remote address that is no IP address is returned as is.
std::string ClientIP(const http::Request& r, std::span<const config::Prefix> trusted);
// The key a client is counted under, from the client address stored in the
// request context: IPv4 addresses as they are, IPv6 clients by their /64
// network ("2001:db8:1:2::/64"), any other text unchanged.
std::string ClientKey(const Context& ctx);

}  // namespace velmo::ratelimit
