/*
 * Decides whether an address may be connected to and enforces that on a libcurl handle. libcurl
 * asks the callback for a socket once it has a concrete address, so the decision rests on the
 * address in use and not on a host name. The socket address becomes an IP, IPv6 forms that carry
 * an IPv4 address are unwrapped, and the result is matched against the refused ranges. A refusal
 * is also remembered for the caller.
 */
#include "netguard/netguard.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace velmo::netguard {

namespace {

bool Is(const IP& ip, std::initializer_list<std::uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), ip.bytes.begin());
}

// The IPv4 address in the last 32 bits of an IPv6 address.
IP Last32(const IP& ip) {
  return IP::V4(ip.bytes[12], ip.bytes[13], ip.bytes[14], ip.bytes[15]);
}

// The range includes from and excludes to: 0, 10 covers bytes 0 to 9.
bool ZeroBytes(const IP& ip, int from, int to) {
  return std::all_of(ip.bytes.begin() + from, ip.bytes.begin() + to, [](std::uint8_t b) { return b == 0; });
}

const IP kMetadata6 = *IP::Parse("fd00:ec2::254");

}  // namespace

IP IP::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IP ip;
  ip.bytes[0] = a, ip.bytes[1] = b, ip.bytes[2] = c, ip.bytes[3] = d;
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a view doesn't promise.
  std::string s(text);
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v4 = false;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool RefusedIP(const IP& ip) {
  const auto& b = ip.bytes;
  if (ip.v4) {
    return (b[0] == 169 && b[1] == 254)                            // link-local unicast
           || (b[0] & 0xf0) == 224                                 // multicast, link-local included
           || b[0] == 0                                            // 0.0.0.0/8, unspecified included
           || (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255)
           || (b[0] == 100 && b[1] == 100 && b[2] == 100 && b[3] == 200)
           || (b[0] == 168 && b[1] == 63 && b[2] == 129 && b[3] == 16);
  }
  // The mask keeps the top two bits of the second byte, so fe80 to febf match.
  return (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)  // link-local unicast
         || b[0] == 0xff                          // multicast of every scope
         || ZeroBytes(ip, 0, 16)                  // unspecified
         || ip.bytes == kMetadata6.bytes;
}

bool RefusedAddr(const IP& ip) {
  if (!ip.v4 && ZeroBytes(ip, 0, 10) && ip.bytes[10] == 0xff && ip.bytes[11] == 0xff) {
    return RefusedIP(Last32(ip));  // IPv4-mapped
  }
  if (RefusedIP(ip)) return true;
  if (ip.v4) return false;
  if (ZeroBytes(ip, 0, 15) && ip.bytes[15] == 1) return false;  // ::1
  if (ZeroBytes(ip, 0, 12)) return RefusedIP(Last32(ip));       // IPv4-compatible
  bool translated = ZeroBytes(ip, 0, 8) && ip.bytes[8] == 0xff && ip.bytes[9] == 0xff &&
                    ip.bytes[10] == 0 && ip.bytes[11] == 0;
  bool nat64 = Is(ip, {0x00, 0x64, 0xff, 0x9b}) && ZeroBytes(ip, 4, 12);
  if (translated || nat64) return RefusedIP(Last32(ip));
  const auto& b = ip.bytes;
  // The IPv4 address follows the 2002 prefix: 2002:a9fe:101:: carries 169.254.1.1.
  if (Is(ip, {0x20, 0x02})) return RefusedIP(IP::V4(b[2], b[3], b[4], b[5]));  // 6to4
  if (Is(ip, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) {
    // Local-use NAT64: the IPv4 address each prefix length (48, 56, 64, 96)
    // would embed; only link-local and metadata addresses count here.
    for (const IP& v4 : {IP::V4(b[6], b[7], b[9], b[10]), IP::V4(b[7], b[9], b[10], b[11]),
                         IP::V4(b[9], b[10], b[11], b[12]), Last32(ip)}) {
      const auto& c = v4.bytes;
      if ((c[0] == 169 && c[1] == 254) || (c[0] == 100 && c[1] == 100 && c[2] == 100 && c[3] == 200) ||
          (c[0] == 168 && c[1] == 63 && c[2] == 129 && c[3] == 16))
        return true;
    }
  }
  return false;
}

bool RefusedAddr(const sockaddr* address, socklen_t length) {
  IP ip;
  // The length is checked before the cast, so a short address is refused instead of read past its
  // end. The bytes are already in network order, as IP keeps them.
  if (address->sa_family == AF_INET && length >= socklen_t(sizeof(sockaddr_in))) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
  } else if (address->sa_family == AF_INET6 && length >= socklen_t(sizeof(sockaddr_in6))) {
    ip.v4 = false;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
  } else {
    return true;
  }
  return RefusedAddr(ip);
}

const Error& ErrRefused() {
  static const Error& e = *new Error(Error::New("refused address"));
  return e;
}

void Guard::Install(CURL* handle) {
  refused_ = false;
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, &Guard::Open);
  // The handle keeps this pointer, so the Guard must stay in place while the handle can still open
  // sockets.
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, this);
}

curl_socket_t Guard::Open(void* self, curlsocktype, curl_sockaddr* address) {
  if (RefusedAddr(&address->addr, address->addrlen)) {
    static_cast<Guard*>(self)->refused_ = true;
    return CURL_SOCKET_BAD;
  }
  // The callback replaces libcurl's own socket call, so it has to create the socket itself.
  // SOCK_CLOEXEC keeps it out of programs started later.
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace velmo::netguard
