// Requests through a relayed stream against the same requests on a direct
// TLS 1.3 connection: one kept-alive connection each, rounds interleaved,
// requests per second and p95 latency of both and their ratios printed
// (relayed / direct). The relay is the tests' fake on 127.0.0.1, which
// copies every frame through one more process-local hop.
//   build/release/bench/relay_bench [requests per round]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>

#include "http/server.hpp"
#include "remote/fakerelay_test.hpp"
#include "remote/relay.hpp"

using namespace velmo;
using namespace velmo::remote;
using namespace velmo::remote::testing;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kMe =
    R"({"data":{"id":1,"name":"Owner","username":"owner","time_zone":"Europe/Berlin","two_factor":false}})";

// Both sides serve this fixed answer, so the handler's work is the same and the difference lies in
// the transport. The stated length lets the client find the end of the body on a connection that
// stays open.
void me(http::ResponseWriter& w, http::Request&) {
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Length", std::to_string(kMe.size()));
  w.WriteHeader(200);
  (void)w.Write(kMe);
}

struct Round {
  double rps = 0, p95us = 0;
};

// Sends n requests one after another, so the rate follows directly from the latency and says
// nothing about parallel load. n must be at least 1, as the percentile reads an element. An empty
// answer ends the program.
Round measure(DeviceClient& c, int n) {
  std::vector<double> us;
  // Reserved ahead so that no request's gap holds a reallocation.
  us.reserve(std::size_t(n));
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    if (c.Get("/api/v1/me").empty()) {
      std::fprintf(stderr, "relay_bench: a request failed\n");
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  // Read before the sort, which would otherwise lower the rate.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(us.begin(), us.end());
  // The index is rounded down: for 2000 requests it is 1900, the 1901st smallest time.
  return {n / secs, us[std::size_t(double(us.size()) * 0.95)]};
}

// Uses only the port, the digits after the last colon; the host is fixed to 127.0.0.1. The caller
// gets the open socket.
int connectTo(const std::string& addr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(std::uint16_t(std::stoi(addr.substr(addr.rfind(':') + 1))));
  inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;

  // The relayed side.
  auto store = std::make_shared<MemStore>();
  store->state.Enabled = true;
  // The direct listener below loads this same identity, so both sides present one certificate and
  // key.
  auto id = *store->NewIdentity(Context());
  auto device = SelfSigned("device");
  // Pairs the fingerprint of the very certificate that the relayed client presents later, and does
  // so before the service starts.
  store->Pair(1, 10, device.fingerprint);
  FakeKivo kivo;
  FakeRelay relay;
  Service svc(store, log::Logger(), &kivo, relay.Base());
  svc.Handler = me;
  auto [ctx, cancel] = WithCancel(Context());
  // Run holds this thread until its context is cancelled at the end of main. The lambda keeps its
  // own copy of the context.
  std::thread run([&, ctx = ctx] { svc.Run(ctx); });
  // The control connection must be up before a stream is announced, so this wait comes before the
  // relayed client is made.
  if (!relay.WaitControl()) {
    std::fprintf(stderr, "relay_bench: no control connection\n");
    return 1;
  }
  DeviceClient relayed(relay.Announce(), device);

  // The direct side: the same handler and certificate on a TLS listener.
  std::shared_ptr<SSL_CTX> tls(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  // Keeps the direct side at TLS 1.3, so that an older version cannot change what is compared.
  SSL_CTX_set_min_proto_version(tls.get(), TLS1_3_VERSION);
  {
    BIO* cb = BIO_new_mem_buf(id.CertPEM.data(), int(id.CertPEM.size()));
    BIO* kb = BIO_new_mem_buf(id.KeyPEM.data(), int(id.KeyPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    // The context takes its own references to the certificate and key, which is why both can be
    // freed right after.
    SSL_CTX_use_certificate(tls.get(), cert);
    SSL_CTX_use_PrivateKey(tls.get(), key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
  }
  http::SelectProtocols(tls.get());
  http::Server direct({.handler = me});
  // Port 0 lets the system choose a free one, which ln.Addr() reports. The socket already listens
  // here, so the client can connect before the serving thread first accepts.
  auto ln = *http::Listen("tcp", "127.0.0.1:0");
  std::thread serving([&] { (void)direct.ServeTLS(ln, tls.get()); });
  DeviceClient plain(connectTo(ln.Addr()), device);

  // Warm both, then interleave.
  measure(relayed, 100);
  measure(plain, 100);
  std::vector<double> rpsRatio, p95Ratio;
  for (int round = 0; round < 5; ++round) {
    Round r = measure(relayed, n);
    Round d = measure(plain, n);
    std::printf("round %d: relayed %.0f req/s p95 %.0f us; direct %.0f req/s p95 %.0f us\n", round + 1, r.rps, r.p95us,
                d.rps, d.p95us);
    // The two ratios read in opposite ways: 8000 against 10000 requests per second is 0.80, a
    // loss, while a p95 ratio below 1 would favour the relay.
    rpsRatio.push_back(r.rps / d.rps);
    p95Ratio.push_back(r.p95us / d.p95us);
  }
  std::printf("relayed / direct: requests per second %.2f, p95 latency %.2f (medians of 5 rounds)\n",
              median(rpsRatio), median(p95Ratio));

  // The context is cancelled and the streams are dropped before the join, which waits until Run
  // returns.
  cancel();
  relay.DropStreams();
  run.join();
  // The direct client's connection is still open at this point, so the wait for the shutdown is
  // limited to five seconds.
  auto [sctx, scancel] = WithTimeout(Context(), std::chrono::seconds(5));
  (void)direct.Shutdown(sctx);
  scancel();
  serving.join();
  return 0;
}
