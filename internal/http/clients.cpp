/*
 * Turns a peer's socket address, or an address in text, into a 16-byte key and counts under it
 * what each client holds. Both routes end in the same two helpers, so one address gives one key
 * either way. Take, Give and Held lock only the shard their key hashes to, and each successful
 * Take is to be matched by one Give of the same key and kind.
 */
#include "http/clients.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <random>
#include <string>

namespace velmo::http::detail {

namespace {

// The key of an IPv6 address: IPv4-mapped ones as the IPv4 address, the
// others by their /64 network.
ClientKey KeyOfIPv6(const in6_addr& a) {
  ClientKey k;
  std::memcpy(k.bytes.data(), &a, 16);
  if (!IN6_IS_ADDR_V4MAPPED(&a)) std::fill(k.bytes.begin() + 8, k.bytes.end(), 0);
  return k;
}

ClientKey KeyOfIPv4(const in_addr& a) {
  ClientKey k;
  k.bytes[10] = k.bytes[11] = 0xff;
  std::memcpy(k.bytes.data() + 12, &a, 4);
  return k;
}

// Drawn once a run, so that no one can choose keys that all fall in one
// bucket of the shards' tables.
std::uint64_t Seed() {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return std::uint64_t(rd()) << 32 | rd();
  }();
  return seed;
}

}  // namespace

ClientKey KeyOf(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET6) return KeyOfIPv6(reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr);
  if (peer.ss_family == AF_INET) return KeyOfIPv4(reinterpret_cast<const sockaddr_in&>(peer).sin_addr);
  // Peers of other address families all share one key, and so one set of counts.
  return ClientKey{};
}

std::optional<ClientKey> ParseClientKey(std::string_view addr) {
  if (addr.starts_with('[') && addr.ends_with(']')) addr = addr.substr(1, addr.size() - 2);
  addr = addr.substr(0, addr.find('%'));
  if (addr.empty() || addr.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string text(addr);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return KeyOfIPv4(v4);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return KeyOfIPv6(v6);
  return std::nullopt;
}

std::size_t Clients::Hash::operator()(const ClientKey& k) const {
  std::uint64_t hi, lo;
  std::memcpy(&hi, k.bytes.data(), 8);
  std::memcpy(&lo, k.bytes.data() + 8, 8);
  std::uint64_t h = (hi ^ Seed()) * 0x9e3779b97f4a7c15ULL;
  h ^= (lo + (h >> 29)) * 0xbf58476d1ce4e5b9ULL;
  // Folds the high bits into the low ones, which pick the shard (modulo 64).
  return std::size_t(h ^ (h >> 31));
}

bool Clients::Take(const ClientKey& key, Kind kind, std::uint32_t bound) {
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  auto [it, made] = s.held.try_emplace(key);
  if (it->second[kind] >= bound) {
    // Reached only with a bound of 0, as new counts start at zero.
    if (made) s.held.erase(it);
    return false;
  }
  ++it->second[kind];
  return true;
}

void Clients::Give(const ClientKey& key, Kind kind) {
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  auto it = s.held.find(key);
  // Without the zero check the unsigned count would wrap to 4294967295, and Take would refuse the
  // client.
  if (it == s.held.end() || it->second[kind] == 0) return;
  --it->second[kind];
  if (it->second == std::array<std::uint32_t, 3>{}) s.held.erase(it);
}

std::uint32_t Clients::Held(const ClientKey& key, Kind kind) {
  Shard& s = ShardOf(key);
  std::lock_guard lock(s.mu);
  auto it = s.held.find(key);
  return it == s.held.end() ? 0 : it->second[kind];
}

}  // namespace velmo::http::detail
