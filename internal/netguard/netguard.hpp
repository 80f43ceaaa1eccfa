// The guard on outbound connections to addresses the owner types in (feed
// addresses, model providers): link-local and multicast ranges, cloud
// metadata services and the same addresses dressed up as IPv6 forms are
// never connected to. Loopback and private networks stay reachable, since
// local calendar and model servers live there.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.hpp"

namespace velmo::netguard {

// An IP address: 4 bytes when `v4`, else 16.
struct IP {
  bool v4 = true;
  std::array<std::uint8_t, 16> bytes{};

  static IP V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // An IP literal (IPv6 with or without brackets, no zone); nullopt for a name.
  static std::optional<IP> Parse(std::string_view text);
};

// The refused classes themselves (no unwrapping of IPv6 forms).
bool RefusedIP(const IP& ip);

// The decision for an address to be connected to: IPv4-mapped, IPv4-compatible,
// IPv4-translated and NAT64 forms are judged by the IPv4 address they carry.
bool RefusedAddr(const IP& ip);

// The same for a socket address; one that is not IPv4 or IPv6 is refused.
bool RefusedAddr(const sockaddr* address, socklen_t length);

// The error of a refused connection; its text is "refused address".
const Error& ErrRefused();

// Installs the guard on a libcurl handle: every socket the handle opens
// (after name resolution, redirects and IP literals included) is checked,
// and a refused one fails that attempt, so libcurl goes on to the next
// address of the name. One Guard serves one handle at a time.
class Guard {
 public:
  void Install(CURL* handle);
  // Whether an attempt was refused since Install or Reset; a transfer that
  // failed to connect after a refusal failed because of the guard.
  bool refused() const { return refused_; }
  void Reset() { refused_ = false; }

 private:
  static curl_socket_t Open(void* self, curlsocktype purpose, curl_sockaddr* address);
  bool refused_ = false;
};

}  // namespace velmo::netguard
