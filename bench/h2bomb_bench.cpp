// A well-behaved HTTP/2 client beside HPACK bombs against the same client
// alone, rounds interleaved: the bombs are 8 connections that put one
// 4,000-byte entry in the server's header table and send blocks of 12,000
// one-byte references to it (48 MB decoded each, were it all decoded),
// opening a new connection whenever the server ends one. The neighbour
// makes kept-alive requests and opens new TLS connections; the median of
// each, and their ratios (beside the bombs / alone, goal at most 2), are
// printed, with what the bombs wrote. bench/h2bomb_compare measures the same
// through the whole server's API.
//   build/release/bench/h2bomb_bench [requests per round]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"
#include "http/tlsclient.hpp"

using namespace velmo;
using namespace velmo::http;
using namespace velmo::http::testing;
using Clock = std::chrono::steady_clock;

namespace {

std::string HpackInt(std::uint8_t first, int prefix, std::size_t v) {
  std::size_t max = (std::size_t(1) << prefix) - 1;
  if (v < max) return std::string(1, char(first | v));
  std::string out(1, char(first | max));
  for (v -= max; v >= 128; v >>= 7) out += char(0x80 | (v & 0x7f));
  return out + char(v);
}
std::string Literal(std::uint8_t kind, std::string_view name, std::string_view value) {
  return HpackInt(kind, kind == 0x40 ? 6 : 4, 0) + HpackInt(0, 7, name.size()) + std::string(name) +
         HpackInt(0, 7, value.size()) + std::string(value);
}

struct Bombs {
  std::atomic<bool> stop{false};
  std::atomic<long> connections{0}, lists{0};
  std::vector<std::thread> threads;

  void Start(const std::string& addr, int n) {
    for (int i = 0; i < n; ++i)
      threads.emplace_back([this, addr] {
        std::string pseudo;
        for (auto [k, v] : H2Client::RequestFields("GET", "/")) pseudo += Literal(0x00, k, v);
        std::string entry = Literal(0x40, "x-bomb", std::string(4000, 'b'));
        std::string refs(12000, char(0x80 | 62));
        while (!stop) {
          H2Client c(addr, std::chrono::seconds(5));
          ++connections;
          if (!c.Preface()) continue;
          for (std::int32_t id = 1; !stop; id += 2) {
            if (!c.Send(kHeaders, kEndHeaders | kEndStream, id, pseudo + (id == 1 ? entry : "") + refs)) break;
            ++lists;
          }
        }
      });
  }
  void Stop() {
    stop = true;
    for (auto& t : threads) t.join();
    threads.clear();
  }
};

struct Times {
  double request_us = 0, connect_us = 0;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Kept-alive requests on one connection, then as many new connections.
Times Neighbour(const std::string& addr, int n) {
  std::vector<double> req, conn;
  H2Client c(addr);
  c.Preface();
  std::int32_t id = 1;
  for (int i = 0; i < n; ++i, id += 2) {
    auto t = Clock::now();
    auto r = c.Get(id, "/api/v1/tasks?limit=" + std::to_string(1 + i % 50));
    req.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    if (r.status != 200) std::fprintf(stderr, "h2bomb_bench: the neighbour was answered %d\n", r.status);
  }
  for (int i = 0; i < n / 4; ++i) {
    auto t = Clock::now();
    H2Client fresh(addr);
    fresh.Preface();
    auto r = fresh.Get(1, "/up");
    conn.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
    if (r.status != 200) std::fprintf(stderr, "h2bomb_bench: a new connection was answered %d\n", r.status);
  }
  return {Median(req), Median(conn)};
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 400;
  // A small JSON answer, made on a worker as the API's are.
  const std::string list = R"({"data":[{"id":"t1","title":"Call the plumber"}],"next_cursor":null})";
  RunningTLS srv([&](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "application/json");
    (void)w.Write(list);
  });
  std::vector<double> r_req, r_conn;
  for (int round = 1; round <= 3; ++round) {
    Times alone = Neighbour(srv.addr(), n);
    Bombs bombs;
    bombs.Start(srv.addr(), 8);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Times beside = Neighbour(srv.addr(), n);
    bombs.Stop();
    r_req.push_back(beside.request_us / alone.request_us);
    r_conn.push_back(beside.connect_us / alone.connect_us);
    std::printf("round %d  alone: request %.0f us, new TLS connection %.0f us; beside 8 HPACK bombs: request %.0f us, "
                "new TLS connection %.0f us; the bombs opened %ld connections and wrote %ld header lists\n",
                round, alone.request_us, alone.connect_us, beside.request_us, beside.connect_us,
                bombs.connections.load(), bombs.lists.load());
  }
  auto rounds = [](const std::vector<double>& v) {
    std::string s;
    for (double x : v) {
      if (!s.empty()) s += ' ';
      s += std::to_string(x).substr(0, 4);
    }
    return s;
  };
  std::printf("h2 request beside 8 HPACK bombs / alone:        median ratio %.2f (rounds %s; goal at most 2)\n",
              Median(r_req), rounds(r_req).c_str());
  std::printf("new TLS connection beside 8 HPACK bombs / alone: median ratio %.2f (rounds %s; goal at most 2)\n",
              Median(r_conn), rounds(r_conn).c_str());
  return 0;
}
