// The system calls the event loops make for requests in a row, and the
// memory a burst hands back: this program stands in for recv, read and
// epoll_ctl (passing each call on to the kernel), counting the reads of
// sockets made on the loops' threads, the registrations of sockets and the
// registrations the loops' threads make of anything, and for malloc_trim
// (counted, and left undone); OpenSSL allocates through it too, and its
// reads go through it, which counts the record buffers reads take.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "http/testclient.hpp"
#include "http/tlsclient.hpp"
#include "http/transport.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<int> loop_recvs{0};
std::atomic<int> socket_ctls{0};
std::atomic<int> loop_ctls{0};
std::atomic<int> trims{0};

bool OnLoopThread() {
  thread_local int on = -1;  // a thread is named before it makes any call counted here
  if (on < 0) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    on = std::strcmp(name, "http-loop") == 0;
  }
  return on == 1;
}

}  // namespace

extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
  if (counting.load(std::memory_order_relaxed) && OnLoopThread()) loop_recvs.fetch_add(1);
  return ::syscall(SYS_recvfrom, fd, buf, n, flags, nullptr, nullptr);
}

extern "C" ssize_t read(int fd, void* buf, size_t n) {
  if (counting.load(std::memory_order_relaxed) && OnLoopThread()) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) loop_recvs.fetch_add(1);
  }
  return ::syscall(SYS_read, fd, buf, n);
}

extern "C" int epoll_ctl(int ep, int op, int fd, struct epoll_event* ev) {
  if (counting.load(std::memory_order_relaxed)) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) socket_ctls.fetch_add(1);
    if (OnLoopThread()) loop_ctls.fetch_add(1);
  }
  return int(::syscall(SYS_epoll_ctl, ep, op, fd, ev));
}

extern "C" int malloc_trim(size_t) {
  trims.fetch_add(1);
  return 0;
}

namespace {

// OpenSSL's record buffers (its allocations of 16 KiB and more) taken on
// the server's threads, while counting, by reads that gave nothing.
std::atomic<int> empty_read_buffers{0};
std::atomic<std::thread::id> client_thread;
thread_local int buffers_in_read = -1;  // -1 outside SSL_read_ex

void* CountedMalloc(size_t n, const char*, int) {
  if (n >= 16 * 1024 && buffers_in_read >= 0) ++buffers_in_read;
  return std::malloc(n);
}
void* CountedRealloc(void* p, size_t n, const char*, int) { return std::realloc(p, n); }
void CountedFree(void* p, const char*, int) { std::free(p); }
// Before anything has asked OpenSSL for memory.
const bool kBuffersCounted = CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) == 1;

}  // namespace

extern "C" int SSL_read_ex(SSL* ssl, void* buf, size_t n, size_t* got) {
  static auto* real = reinterpret_cast<int (*)(SSL*, void*, size_t, size_t*)>(::dlsym(RTLD_NEXT, "SSL_read_ex"));
  buffers_in_read = 0;
  int r = real(ssl, buf, n, got);
  if (r != 1 && counting.load(std::memory_order_relaxed) && std::this_thread::get_id() != client_thread.load())
    empty_read_buffers.fetch_add(buffers_in_read);
  buffers_in_read = -1;
  return r;
}

namespace velmo::http {
namespace {

using testing::Client;
using testing::Running;

// Each request of a kept-alive connection is read with one call (a short
// read holds all the socket had), the socket's registration with the
// loop stays as it was made when the connection began, and the loop's own
// set stays registered with its reactor as it was.
TEST(Loop, ReadsEachRequestOnceAndLeavesTheSocketRegistered) {
  struct Case {
    const char* name;
    const char* path;  // "/loop" runs on the loop, anything else on a worker
  };
  for (auto tc : {Case{"answered on the loop", "/loop"}, Case{"answered by a worker", "/pool"}}) {
    ServerOptions o;
    o.loops = 1;
    o.nonblocking = [](const Request& r) { return r.path == "/loop"; };
    Running s([](ResponseWriter& w, Request& r) { (void)w.Write(r.path); }, o);
    Client c(s.addr());
    ASSERT_EQ(c.Get(tc.path).status, 200) << tc.name;  // the connection is set up
    constexpr int kRequests = 40;
    loop_recvs = 0;
    socket_ctls = 0;
    loop_ctls = 0;
    counting = true;
    for (int i = 0; i < kRequests; ++i) {
      auto r = c.Get(tc.path);
      ASSERT_EQ(r.body, tc.path) << tc.name;
    }
    counting = false;
    EXPECT_LE(loop_recvs.load(), kRequests + 2) << tc.name;
    EXPECT_LE(socket_ctls.load(), 2) << tc.name;
    EXPECT_LE(loop_ctls.load(), 2) << tc.name;
  }
}

// The same over TLS and HTTP/2: each request's record is read with one call,
// and the socket stays registered as it was when the connection began, on
// through the handshake and the hand-over to the HTTP/2 session, as does the
// loop's set. The answers carry no body, so the client sends nothing but its
// requests.
TEST(Loop, H2ReadsEachRequestOnceAndLeavesTheSocketRegistered) {
  for (const char* path : {"/loop", "/pool"}) {
    ServerOptions o;
    o.loops = 1;
    o.nonblocking = [](const Request& r) { return r.path == "/loop"; };
    testing::RunningTLS s([](ResponseWriter& w, Request&) { w.WriteHeader(204); }, o);
    testing::H2Client c(s.addr());
    ASSERT_TRUE(c.Preface());
    ASSERT_EQ(c.Get(1, path).status, 204) << path;  // the connection is set up
    ASSERT_EQ(c.Get(3, path).status, 204) << path;  // and the settings acknowledged
    constexpr int kRequests = 40;
    loop_recvs = 0;
    socket_ctls = 0;
    loop_ctls = 0;
    counting = true;
    for (int i = 0; i < kRequests; ++i) ASSERT_EQ(c.Get(5 + 2 * i, path).status, 204) << path;
    counting = false;
    EXPECT_LE(loop_recvs.load(), kRequests + 2) << path;
    EXPECT_LE(socket_ctls.load(), 2) << path;
    EXPECT_LE(loop_ctls.load(), 2) << path;
  }
}

// A TLS connection holds no record buffer while idle, so a read that
// reached OpenSSL with nothing to read would take one and let it go again;
// the loop's read after the one that emptied the socket, at every request,
// takes none.
TEST(Loop, TLSReadsThatFindNothingTakeNoRecordBuffer) {
  ASSERT_TRUE(kBuffersCounted);
  client_thread = std::this_thread::get_id();
  ServerOptions o;
  o.loops = 1;
  o.nonblocking = [](const Request& r) { return r.path == "/loop"; };
  testing::RunningTLS s([](ResponseWriter& w, Request& r) { (void)w.Write(r.path); }, o);
  constexpr int kRequests = 40;
  for (const char* path : {"/loop", "/pool"}) {
    Client h1(std::make_unique<testing::TLSClient>(s.addr(), std::string_view("\x08http/1.1")));
    ASSERT_EQ(h1.Get(path).body, path);  // the connection is set up
    empty_read_buffers = 0;
    counting = true;
    for (int i = 0; i < kRequests; ++i) ASSERT_EQ(h1.Get(path).body, path);
    counting = false;
    // A record that came in two pieces is waited for with one.
    EXPECT_LE(empty_read_buffers.load(), 2) << "HTTP/1.1 " << path;

    testing::H2Client h2(s.addr());
    ASSERT_TRUE(h2.Preface());
    ASSERT_EQ(h2.Get(1, path).body, path);
    ASSERT_EQ(h2.Get(3, path).body, path);  // and the settings acknowledged
    empty_read_buffers = 0;
    counting = true;
    for (int i = 0; i < kRequests; ++i) ASSERT_EQ(h2.Get(5 + 2 * i, path).body, path);
    counting = false;
    EXPECT_LE(empty_read_buffers.load(), 2) << "HTTP/2 " << path;
  }
}

// Trusting a short read never hides the client's end: a request sent with
// the end of the client's side in one go is answered, and the connection
// then closed, not kept until its idle time-out.
TEST(Loop, SeesTheEndThatCameWithTheLastRequest) {
  ServerOptions o;
  o.loops = 1;
  o.idle_timeout = std::chrono::hours(1);
  o.nonblocking = [](const Request& r) { return r.path == "/loop"; };
  Running s([](ResponseWriter& w, Request& r) { (void)w.Write(r.path); }, o);
  for (const char* path : {"/loop", "/pool"}) {
    for (int i = 0; i < 20; ++i) {
      Client c(s.addr());
      ASSERT_EQ(c.Get(path).status, 200);  // a kept-alive connection
      c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n\r\n", path));
      ::shutdown(static_cast<detail::SocketStream&>(c.stream()).fd(), SHUT_WR);
      EXPECT_EQ(c.Read().body, path);
      char tmp[64];
      auto n = c.stream().Read(tmp, std::chrono::steady_clock::now() + testing::kGuard);
      ASSERT_TRUE(n.has_value()) << path << ": the server kept the connection, round " << i;
      EXPECT_EQ(*n, 0u) << path;
    }
  }
}

// Nor over TLS and HTTP/2: a client that ends its side, after its last
// answer or right behind its last request, has the connection closed, not
// kept until its idle time-out.
TEST(Loop, H2SeesTheEndOfTheClientsSide) {
  ServerOptions o;
  o.loops = 1;
  o.idle_timeout = std::chrono::hours(1);
  o.nonblocking = [](const Request& r) { return r.path == "/loop"; };
  testing::RunningTLS s([](ResponseWriter& w, Request& r) { (void)w.Write(r.path); }, o);
  for (const char* path : {"/loop", "/pool"}) {
    for (bool with_request : {false, true}) {
      for (int i = 0; i < 10; ++i) {
        testing::H2Client c(s.addr());
        ASSERT_TRUE(c.Preface());
        ASSERT_EQ(c.Get(1, path).body, path);  // a kept-alive connection
        if (with_request) c.Request(3, testing::H2Client::RequestFields("GET", path), true);
        c.tls().CloseWrite();
        while (c.Next()) {
        }
        ASSERT_TRUE(c.tls().ended()) << path << (with_request ? " after a request" : "")
                                     << ": the server kept the connection, round " << i;
      }
    }
  }
}

// Once a burst of connections has ended, what they held is handed back to
// the system, though no buffer of theirs was large.
TEST(Loop, HandsMemoryBackAfterABurstOfConnections) {
  ServerOptions o;
  o.nonblocking = [](const Request&) { return true; };
  Running s([](ResponseWriter& w, Request& r) { (void)w.Write(r.path); }, o);
  {
    Client c(s.addr());
    ASSERT_EQ(c.Get("/").status, 200);
  }
  int before = trims.load();
  {
    std::vector<std::unique_ptr<Client>> burst;
    for (int i = 0; i < 300; ++i) {
      burst.push_back(std::make_unique<Client>(s.addr()));
      ASSERT_EQ(burst.back()->Get("/burst").status, 200) << i;
    }
  }  // and all end
  for (int i = 0; i < 3000 && trims.load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(trims.load(), before);
}

}  // namespace
}  // namespace velmo::http
