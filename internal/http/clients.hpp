// What each client holds of the server, for the shares strangers may hold:
// its connections, the bodies it has arriving and its requests in handlers,
// counted by client (an IPv4 address, an IPv6 client's /64 network). Private
// to the package.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

namespace velmo::http::detail {

// A client as the shares count it: an IPv4 address (as ::ffff:a.b.c.d), or
// the /64 network of an IPv6 one, whose holder has all of it to draw from.
struct ClientKey {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const ClientKey&) const = default;
};

// The client a socket's peer is.
ClientKey KeyOf(const sockaddr_storage& peer);
// The client an address ("203.0.113.7", "2001:db8::1", "[::1]", with a
// zone or not) is; none for text that is no address.
std::optional<ClientKey> ParseClientKey(std::string_view addr);

// What strangers' clients hold, each client's counts in one of a few shards
// (each under a lock of its own, taken once for each count that changes), a
// client's entry there only while it holds something.
class Clients {
 public:
  enum Kind { kConnections, kBodies, kHandlers };
  // One more of `kind` for `key`; false, taking nothing, when the client
  // holds `bound` of them already.
  bool Take(const ClientKey& key, Kind kind, std::uint32_t bound);
  void Give(const ClientKey& key, Kind kind);
  // What `key` holds of `kind`.
  std::uint32_t Held(const ClientKey& key, Kind kind);

 private:
  struct Hash {
    std::size_t operator()(const ClientKey& k) const;
  };
  struct Shard {
    std::mutex mu;
    boost::unordered_flat_map<ClientKey, std::array<std::uint32_t, 3>, Hash> held;
  };
  Shard& ShardOf(const ClientKey& key) { return shards_[Hash()(key) % shards_.size()]; }
  std::array<Shard, 64> shards_;
};

// A hold on one of a client's counts, given back when it goes.
class ClientHold {
 public:
  ClientHold() = default;
  // One of `kind` taken for `key`, or an empty hold when the client holds
  // `bound` already.
  static ClientHold Take(Clients& clients, const ClientKey& key, Clients::Kind kind, std::uint32_t bound) {
    return clients.Take(key, kind, bound) ? ClientHold(clients, key, kind) : ClientHold();
  }
  ClientHold(ClientHold&& h) noexcept : clients_(std::exchange(h.clients_, nullptr)), key_(h.key_), kind_(h.kind_) {}
  ClientHold& operator=(ClientHold&& h) noexcept {
    if (this != &h) {
      Release();
      clients_ = std::exchange(h.clients_, nullptr);
      key_ = h.key_;
      kind_ = h.kind_;
    }
    return *this;
  }
  ~ClientHold() { Release(); }
  explicit operator bool() const { return clients_ != nullptr; }
  // Whose it is (when held).
  const ClientKey& key() const { return key_; }
  void Release() {
    if (auto* c = std::exchange(clients_, nullptr)) c->Give(key_, kind_);
  }

 private:
  ClientHold(Clients& clients, const ClientKey& key, Clients::Kind kind) : clients_(&clients), key_(key), kind_(kind) {}
  Clients* clients_ = nullptr;
  ClientKey key_;
  Clients::Kind kind_ = Clients::kConnections;
};

}  // namespace velmo::http::detail
