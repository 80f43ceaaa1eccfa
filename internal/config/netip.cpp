/*
 * Parses, masks and prints IP addresses, CIDR prefixes and host:port texts. Both address families
 * share one 16-byte array, IPv4 in the last four bytes behind two 0xff bytes, and the bit length
 * tells them apart. ParsePrefix relies on ParseAddr, and Contains compares two results of Masked.
 * Bad text gives an empty optional, or from SplitHostPort an error with the reason.
 */
#include "config/netip.hpp"

#include <arpa/inet.h>

#include <charconv>

#include <fmt/format.h>

namespace velmo::config {

Addr Addr::V4(std::array<std::uint8_t, 4> b) {
  Addr a;
  a.b_[10] = a.b_[11] = 0xff;
  for (int i = 0; i < 4; ++i) a.b_[12 + i] = b[i];
  a.bits_ = 32;
  return a;
}

Addr Addr::V6(const std::array<std::uint8_t, 16>& b) {
  Addr a;
  a.b_ = b;
  a.bits_ = 128;
  return a;
}

bool Addr::Is4In6() const {
  // A plain IPv4 address holds the same mapped bytes, so the family has to be checked first.
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i)
    if (b_[i] != 0) return false;
  return b_[10] == 0xff && b_[11] == 0xff;
}

Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({b_[12], b_[13], b_[14], b_[15]});
}

bool Addr::IsLoopback() const {
  Addr a = Unmap();
  if (a.Is4()) return a.b_[12] == 127;
  if (!a.Is6()) return false;
  for (int i = 0; i < 15; ++i)
    if (a.b_[i] != 0) return false;
  return a.b_[15] == 1;
}

std::string Addr::String() const {
  if (!Valid()) return "invalid IP";
  char buf[INET6_ADDRSTRLEN];
  if (Is4()) return fmt::format("{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
  ::inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  return buf;
}

std::optional<Addr> ParseAddr(std::string_view s) {
  if (s.empty() || s.size() > 100) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(s);
  if (text.find(':') == std::string::npos) {
    std::array<std::uint8_t, 4> b{};
    if (::inet_pton(AF_INET, text.c_str(), b.data()) != 1) return std::nullopt;
    return Addr::V4(b);
  }
  if (auto pct = text.find('%'); pct != std::string::npos) {
    if (pct + 1 == text.size()) return std::nullopt;  // an empty zone
    text.resize(pct);
  }
  std::array<std::uint8_t, 16> b{};
  if (::inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return std::nullopt;
  return Addr::V6(b);
}

Prefix Prefix::Masked() const {
  auto b = addr_.Bytes16();
  // IPv4 starts after 96 mapping bits, so its /8 keeps 104 bits: bytes 0 to 12 stay and 13 to 15
  // are cleared.
  int keep = bits_ + (addr_.Is4() ? 96 : 0);
  for (int i = 0; i < 16; ++i) {
    int bitsHere = keep - i * 8;
    if (bitsHere >= 8) continue;
    // For an IPv6 /33, byte 4 has one bit left to keep, giving the mask 0x80; later bytes become
    // 0.
    b[i] &= bitsHere <= 0 ? 0 : std::uint8_t(0xff << (8 - bitsHere));
  }
  Addr a = addr_.Is4() ? Addr::V4({b[12], b[13], b[14], b[15]}) : Addr::V6(b);
  return Prefix(a, bits_);
}

bool Prefix::Contains(const Addr& a) const {
  if (!addr_.Valid() || a.BitLen() != addr_.BitLen()) return false;
  return Prefix(a, bits_).Masked().addr() == Masked().addr();
}

std::string Prefix::String() const { return fmt::format("{}/{}", addr_.String(), bits_); }

std::optional<Prefix> ParsePrefix(std::string_view s) {
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = s.substr(0, slash), bits = s.substr(slash + 1);
  // ParseAddr would silently drop the zone, so it has to be caught before.
  if (host.find('%') != std::string_view::npos) return std::nullopt;
  auto a = ParseAddr(host);
  if (!a) return std::nullopt;
  // "0" passes but "08" does not. from_chars below refuses a plus sign yet reads a minus, hence
  // the check for n < 0.
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  int n = 0;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  if (ec != std::errc() || end != bits.data() + bits.size() || n < 0 || n > a->BitLen()) return std::nullopt;
  return Prefix(*a, n);
}

Result<HostPort> SplitHostPort(std::string_view hp) {
  auto fail = [&](std::string_view why) { return Fail(fmt::format("address {}: {}", hp, why)); };
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;  // where '[' and ']' may no longer appear
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hp.size()) return fail("missing port in address");
    // The last colon must directly follow ']': "[::1]:80:90" has too many, "[::1]x:80" lacks the
    // port.
    if (end + 1 != colon) return fail(hp[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hp.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hp.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
  // The port is not checked as a number and may be empty, as in "host:".
  return HostPort{std::string(host), std::string(hp.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // The host must come without brackets, as SplitHostPort returns it, or they would be doubled.
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace velmo::config
