// IP addresses, prefixes and host:port texts, as the configuration and the
// client-address rules read them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace velmo::config {

// An IPv4 or IPv6 address. IPv4 is kept apart from its IPv4-mapped IPv6
// form ("::ffff:10.0.0.1"), which Unmap turns into it.
class Addr {
 public:
  Addr() = default;  // no address
  static Addr V4(std::array<std::uint8_t, 4> b);
  static Addr V6(const std::array<std::uint8_t, 16>& b);

  bool Valid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;
  // An IPv4-mapped address as IPv4; any other address unchanged.
  Addr Unmap() const;
  // 127.0.0.0/8 or ::1, also in the IPv4-mapped form.
  bool IsLoopback() const;
  int BitLen() const { return bits_; }
  // The address as 16 bytes, IPv4 in its mapped form.
  const std::array<std::uint8_t, 16>& Bytes16() const { return b_; }
  std::string String() const;
  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  std::array<std::uint8_t, 16> b_{};
  int bits_ = 0;
};

// An IPv4 address in dotted decimal or an IPv6 address (a zone such as
// "%eth0" is accepted and dropped); nothing for anything else.
std::optional<Addr> ParseAddr(std::string_view s);

// An address and a number of leading bits.
class Prefix {
 public:
  Prefix() = default;
  Prefix(Addr a, int bits) : addr_(a), bits_(bits) {}
  const Addr& addr() const { return addr_; }
  int Bits() const { return bits_; }
  // The same prefix with the bits past Bits() cleared.
  Prefix Masked() const;
  // Whether the address is inside; an IPv4 address is never inside an IPv6
  // prefix, nor the other way round.
  bool Contains(const Addr& a) const;
  std::string String() const;  // "10.0.0.0/8"
  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  Addr addr_;
  int bits_ = 0;
};

// "addr/bits" in CIDR notation, without a zone; the host bits are kept.
std::optional<Prefix> ParsePrefix(std::string_view s);

struct HostPort {
  std::string host, port;
};
// Splits "host:port", "[v6]:port" or ":port"; the brackets are removed.
Result<HostPort> SplitHostPort(std::string_view hostport);
// The host and port joined by a colon, the host in brackets when it has one.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace velmo::config
