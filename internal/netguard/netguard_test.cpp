/*
 * Tests the address filter both as a plain predicate and inside real curl transfers. The first two
 * tests hand RefusedAddr parsed addresses and raw socket addresses. The Guard tests go through
 * Get, which installs a Guard on a curl handle and reports the transfer's result next to the
 * guard's verdict. Where a transfer has to succeed, a TinyServer on loopback answers it, and since
 * it takes one connection only, each such fetch needs a server of its own.
 */
#include "netguard/netguard.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace velmo::netguard {
namespace {

TEST(RefusedAddr, Table) {
  struct Case {
    const char* address;
    bool refused;
  };
  const Case cases[] = {
      // allowed: loopback, private networks, public addresses
      {"127.0.0.1", false},
      {"10.1.2.3", false},
      {"192.168.0.10", false},
      {"172.16.5.4", false},
      {"100.64.0.1", false},
      {"8.8.8.8", false},
      {"::1", false},
      {"2001:db8::1", false},
      {"fd12:3456::1", false},
      {"::ffff:127.0.0.1", false},
      {"64:ff9b::808:808", false},
      // link-local, multicast, unspecified, this network, broadcast
      {"169.254.169.254", true},
      {"169.254.0.1", true},
      {"224.0.0.251", true},
      {"239.255.255.250", true},
      {"0.0.0.0", true},
      {"0.1.2.3", true},
      {"255.255.255.255", true},
      {"fe80::1", true},
      {"febf::1", true},
      {"ff02::1", true},
      {"ff01::1", true},
      {"ff0e::1", true},
      {"::", true},
      // cloud metadata services
      {"100.100.100.200", true},
      {"168.63.129.16", true},
      {"fd00:ec2::254", true},
      // refused IPv4 addresses inside IPv6 forms
      {"::ffff:169.254.169.254", true},
      {"::ffff:0.0.0.0", true},
      {"::169.254.169.254", true},
      {"::ffff:0:169.254.169.254", true},
      {"64:ff9b::169.254.169.254", true},
      {"64:ff9b::a9fe:a9fe", true},
      {"[fe80::1]", true},
      // 6to4 carries its IPv4 address in bits 16 to 47
      {"2002:a9fe:a9fe::", true},
      {"2002:0a00:0001::1", false},
      // local-use NAT64, at each prefix length's place of the IPv4 address
      {"64:ff9b:1:a9fe:a9:fe00::", true},       // /48
      {"64:ff9b:1:a9:fe:a9fe::", true},         // /56
      {"64:ff9b:1::a9:fea9:fe00:0", true},      // /64
      {"64:ff9b:1::a9fe:a9fe", true},           // /96
      {"64:ff9b:1::e000:1", false},             // multicast counts only in the other forms
      {"64:ff9b:1::a00:1", false},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.address);
    ASSERT_TRUE(ip) << c.address;
    EXPECT_EQ(RefusedAddr(*ip), c.refused) << c.address;
  }
  // Parse takes literals only: a host name that merely begins with an address, a zone suffix or an
  // unclosed bracket gives no address, while the bracketed form in the table does parse.
  for (const char* name : {"example.com", "", "169.254.169.254.nip.io", "fe80::1%eth0", "[::1"}) {
    EXPECT_FALSE(IP::Parse(name)) << name;
  }
}

TEST(RefusedAddr, SocketAddresses) {
  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  auto ip = *IP::Parse("::ffff:169.254.169.254");
  std::memcpy(&six.sin6_addr, ip.bytes.data(), 16);
  EXPECT_TRUE(RefusedAddr(reinterpret_cast<sockaddr*>(&six), sizeof six));
  sockaddr_in four{};
  four.sin_family = AF_INET;
  four.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_FALSE(RefusedAddr(reinterpret_cast<sockaddr*>(&four), sizeof four));
  // Four bytes end after the family and port, before sin_addr, so the loopback address that just
  // passed is now refused.
  EXPECT_TRUE(RefusedAddr(reinterpret_cast<sockaddr*>(&four), 4));  // truncated
  sockaddr unix_like{};
  unix_like.sa_family = AF_UNIX;
  // A family other than IPv4 and IPv6 is refused, not let through as unknown.
  EXPECT_TRUE(RefusedAddr(&unix_like, sizeof unix_like));
}

// A one-shot HTTP server on 127.0.0.1 that answers "ok".
class TinyServer {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
  // socket listens before the constructor returns, so a client may connect before the thread
  // reaches accept.
  TinyServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)!read(c, buf, sizeof buf);
      const char reply[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)!write(c, reply, sizeof reply - 1);
      close(c);
    });
  }
  // On Linux, shutdown wakes an accept that is still waiting; without it, join would hang when no
  // client ever came.
  ~TinyServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Curl may deliver a body in several pieces, hence the append; returning any other count than it
// passed would abort the transfer.
std::size_t Collect(char* p, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

struct Fetch {
  CURLcode code;
  std::string body;
  // Independent of code: a transfer can succeed after one of its addresses was refused.
  bool refused;
};

Fetch Get(const std::string& url, curl_slist* resolve = nullptr) {
  CURL* h = curl_easy_init();
  Guard guard;
  guard.Install(h);
  Fetch f{};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 2000L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  // Keeps proxy settings in the environment from sending the connection, and so the guard's check,
  // to a proxy's address.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (resolve) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
  f.code = curl_easy_perform(h);
  f.refused = guard.refused();
  curl_easy_cleanup(h);
  return f;
}

TEST(Guard, RefusesLiteralsAndGoesOnToTheNextResolvedAddress) {
  auto literal = Get("http://169.254.169.254:9/latest/meta-data");
  EXPECT_EQ(literal.code, CURLE_COULDNT_CONNECT);
  EXPECT_TRUE(literal.refused);
  auto mapped = Get("http://[::ffff:169.254.169.254]:9/");
  EXPECT_NE(mapped.code, CURLE_OK);
  EXPECT_TRUE(mapped.refused);

  TinyServer server;
  std::string port = std::to_string(server.port());
  // The entry answers the lookup without DNS and lists the refused address first, so curl reaches
  // the server only by going on to the second.
  curl_slist* resolve =
      curl_slist_append(nullptr, ("feed.test:" + port + ":169.254.169.254,127.0.0.1").c_str());
  auto named = Get("http://feed.test:" + port + "/", resolve);
  // Curl does not copy the list, so it is freed only once Get has cleaned up its handle.
  curl_slist_free_all(resolve);
  EXPECT_EQ(named.code, CURLE_OK);
  EXPECT_EQ(named.body, "ok");
  EXPECT_TRUE(named.refused);  // the first address was skipped
}

TEST(Guard, AllowsLoopback) {
  TinyServer server;
  auto f = Get("http://127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_EQ(f.code, CURLE_OK);
  EXPECT_EQ(f.body, "ok");
  EXPECT_FALSE(f.refused);
}

}  // namespace
}  // namespace velmo::netguard
