#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <set>

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>

#include "http/files.hpp"
#include "http/gzip.hpp"
#include "http/server.hpp"
#include "http/testclient.hpp"
#include "http/tlsclient.hpp"
#include "http/transport.hpp"
#include "testutil/testutil.hpp"

namespace velmo::http {
namespace {

using namespace std::chrono_literals;
using testing::H2Client;
using testing::RunningTLS;
using Fields = std::vector<std::pair<std::string, std::string>>;
namespace f = testing;

constexpr std::uint32_t kNoError = 0, kInternalError = 2, kRefusedStream = 7, kCancel = 8;

TEST(H2, HandlersSeeTheSameRequestAndResponseAsOverHTTP11) {
  RunningTLS srv([](ResponseWriter& w, Request& r) {
    if (r.path == "/empty") {
      w.WriteHeader(204);
      return;
    }
    w.header().Set("X-Seen", fmt::format("{} {} {} {} q={} host={} tls={} cookie={} len={}", r.proto, r.method,
                                         r.path, r.raw_path, r.raw_query, r.host, r.tls, r.header.Get("Cookie"),
                                         r.content_length));
    w.header().Set("Connection", "close");  // means nothing here: dropped
    SetCookie(w, Cookie{.name = "a", .value = "1"});
    SetCookie(w, Cookie{.name = "b", .value = "2"});
    (void)w.Write("<html>hello</html>");
  });
  H2Client c(srv.addr());
  ASSERT_TRUE(c.tls().ok());
  ASSERT_EQ(c.tls().alpn(), "h2");
  ASSERT_TRUE(c.Preface());

  auto r = c.Get(1, "/caf%C3%A9?x=1", {{"cookie", "a=1"}, {"cookie", "b=2"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("x-seen"), "HTTP/2.0 GET /café /caf%C3%A9 q=x=1 host=localhost tls=true cookie=a=1; b=2 len=0");
  EXPECT_EQ(r.body, "<html>hello</html>");
  EXPECT_EQ(r.header.Get("content-length"), "18");
  EXPECT_EQ(r.header.Get("content-type"), "text/html; charset=utf-8");
  EXPECT_FALSE(r.header.Has("connection"));
  EXPECT_EQ(r.header.Values("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(r.header.Has("date"));

  auto head = c.Get(3, "/x", {});
  EXPECT_EQ(head.status, 200);
  c.Request(5, H2Client::RequestFields("HEAD", "/x"), true);
  auto h = c.Await(5);
  EXPECT_EQ(h.status, 200);
  EXPECT_TRUE(h.ended);
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.header.Get("content-length"), "18");

  auto empty = c.Get(7, "/empty");
  EXPECT_EQ(empty.status, 204);
  EXPECT_TRUE(empty.ended);
  EXPECT_FALSE(empty.header.Has("content-length"));
}

TEST(H2, NonBlockingHandlersRunOnTheLoop) {
  ServerOptions o;
  o.nonblocking = [](const Request& r) { return r.path == "/loop"; };
  RunningTLS srv(
      [](ResponseWriter& w, Request& r) {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        (void)w.Write(r.path + " " + name);
      },
      o);
  H2Client c(srv.addr());
  ASSERT_TRUE(c.Preface());
  EXPECT_EQ(c.Get(1, "/loop").body, "/loop http-loop");
  EXPECT_EQ(c.Get(3, "/pool").body, "/pool http-worker");
  for (std::int32_t id = 5; id < 5 + 2 * 50; id += 2) c.Request(id, H2Client::RequestFields("GET", "/loop"), true);
  for (std::int32_t id = 5; id < 5 + 2 * 50; id += 2) EXPECT_EQ(c.Await(id).body, "/loop http-loop");
}

TEST(H2, StreamsOfOneConnectionRunSideBySide) {
  std::promise<void> release;
  auto released = release.get_future().share();
  RunningTLS srv([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") released.wait();
    (void)w.Write(r.path);
  });
  H2Client c(srv.addr());
  ASSERT_TRUE(c.Preface());
  c.Request(1, H2Client::RequestFields("GET", "/slow"), true);
  auto fast = c.Get(3, "/fast");  // answered while /slow still runs
  EXPECT_EQ(fast.body, "/fast");
  release.set_value();
  EXPECT_EQ(c.Await(1).body, "/slow");
}

TEST(H2, FlushedPiecesArriveBeforeTheAnswerEndsAndLargeAnswersFollowTheWindow) {
  std::promise<void> first_seen;
  auto seen = first_seen.get_future().share();
  const std::string big(3 << 20, 'x');  // beyond every window: flows only as the client opens them
  RunningTLS srv([&](ResponseWriter& w, Request& r) {
    if (r.path == "/big") {
      w.header().Set("Content-Type", "application/octet-stream");
      (void)w.Write(big);
      return;
    }
    (void)w.Write("first");
    (void)w.Flush();
    seen.wait();
    (void)w.Write("second");
  });
  H2Client c(srv.addr());
  ASSERT_TRUE(c.Preface());
  c.Request(1, H2Client::RequestFields("GET", "/stream"), true);
  std::string got;
  while (auto fr = c.Next()) {
    if (fr->type == f::kData && fr->stream == 1) {
      got += fr->payload;
      break;
    }
  }
  EXPECT_EQ(got, "first");
  first_seen.set_value();
  auto rest = c.Await(1);
  EXPECT_EQ(rest.body, "second");
  EXPECT_TRUE(rest.ended);

  auto r = c.Get(3, "/big");
  EXPECT_EQ(r.body.size(), big.size());
  EXPECT_EQ(r.body, big);
  EXPECT_FALSE(r.header.Has("content-length"));
}

TEST(H2, GzipWriterOverAStream) {
  RunningTLS srv([](ResponseWriter& w, Request&) {
    w.header().Set("Content-Encoding", "gzip");
    auto gz = GzipWriters().Get(&w);
    (void)gz->Write(std::string(100000, 'a'));
    (void)gz->Close();
    GzipWriters().Put(std::move(gz));
  });
  H2Client c(srv.addr());
  ASSERT_TRUE(c.Preface());
  auto r = c.Get(1, "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("content-encoding"), "gzip");
  ASSERT_GT(r.body.size(), 18u);
  EXPECT_LT(r.body.size(), 2000u);
  EXPECT_EQ(r.body.substr(0, 2), "\x1f\x8b");
}

TEST(H2, RequestBodiesArriveAndGiveTheirWindowBack) {
  RunningTLS srv([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body);
    (void)w.Write(body ? fmt::format("{} {}", r.content_length, body->size()) : body.error().Text());
  });
  H2Client c(srv.addr());
  ASSERT_TRUE(c.Preface());
  // Twenty bodies of 60,000 bytes are more than the connection's window:
  // they pass only when the bytes read are given back.
  for (std::int32_t i = 0; i < 20; ++i) {
    std::int32_t id = 2 * i + 1;
    auto fields = H2Client::RequestFields("POST", "/upload");
    fields.push_back({"content-length", "60000"});
    c.Request(id, fields, false);
    for (int piece = 0; piece < 4; ++piece)
      c.Send(f::kData, piece == 3 ? f::kEndStream : 0, id, std::string(15000, char('a' + piece)));
    auto r = c.Await(id);
    ASSERT_EQ(r.body, "60000 60000") << "request " << i;
  }
  // A body whose length is unknown is -1 until it ends.
  c.Request(41, H2Client::RequestFields("POST", "/upload"), false);
  c.Send(f::kData, f::kEndStream, 41, "abc");
  EXPECT_EQ(c.Await(41).body, "-1 3");
}

TEST(H2, BodyReadDeadlinesAndHangUpsEndOnlyTheirStream) {
  std::promise<std::string> read_result, ctx_result;
  ServerOptions o;
  o.admission = true;
  RunningTLS srv([&](ResponseWriter& w, Request& r) {
    if (r.admitting) {
      (void)w.SetReadDeadline(std::chrono::steady_clock::now() + 200ms);
      return;
    }
    if (r.path == "/deadline") {
      char buf[16];
      auto n = r.body->Read(buf);
      read_result.set_value(n ? "read" : n.error().Text());
      w.WriteHeader(499);
      return;
    }
    if (r.path == "/hangup") {
      r.ctx.WaitDone();
      ctx_result.set_value(r.ctx.Err()->Text());
      return;
    }
    (void)w.Write("ok");
  }, o);
  H2Client c(srv.addr());
  ASSERT_TRUE(c.Preface());
  c.Request(1, H2Client::RequestFields("POST", "/deadline"), false);  // and no body follows
  auto r = c.Await(1);
  EXPECT_EQ(r.status, 499);
  EXPECT_TRUE(r.ended);
  EXPECT_EQ(c.Await(1).reset, kNoError);  // the unread body is refused once the answer is out
  EXPECT_EQ(read_result.get_future().get(), ErrTimeout().Text());

  c.Request(3, H2Client::RequestFields("GET", "/hangup"), true);
  c.Send(f::kRstStream, 0, 3, f::Be32(kCancel));
  auto done = ctx_result.get_future();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get(), ErrCanceled().Text());
  EXPECT_EQ(c.Get(5, "/").body, "ok");  // the connection goes on
}

// A stream's body keeps the pace too: one that trickles in a byte at a time
// ends once its grace (the header time-out) is spent, long before its read
// deadline, while a steady one beside it arrives whole.
TEST(H2, BodiesBelowThePaceEndEarly) {
  ServerOptions o;
  o.admission = true;
  o.read_header_timeout = 2s;
  RunningTLS srv([&](ResponseWriter& w, Request& r) {
    if (r.admitting) {
      (void)w.SetReadDeadline(std::chrono::steady_clock::now() + 60s);
      return;
    }
    auto body = ReadAll(*r.body);
    (void)w.Write(body ? fmt::format("got {}", body->size()) : body.error().Text());
  }, o);
  H2Client c(srv.addr());
  ASSERT_TRUE(c.Preface());
  auto post = [](std::size_t length) {
    auto fields = H2Client::RequestFields("POST", "/");
    fields.emplace_back("content-length", std::to_string(length));
    return fields;
  };
  c.Request(1, post(100), false);    // a byte every 100 ms: 30 of them
  c.Request(3, post(40960), false);  // 2 KB every 100 ms
  const std::string piece(2048, 's');
  for (int i = 0; i < 30; ++i, std::this_thread::sleep_for(100ms)) {
    c.Send(f::kData, 0, 1, "t");
    if (i < 20) c.Send(f::kData, i == 19 ? f::kEndStream : 0, 3, piece);
  }
  EXPECT_EQ(c.Await(3).body, "got 40960");
  EXPECT_EQ(c.Await(1).body, "i/o timeout");
}

// A stranger's requests in handlers are bounded by client across its
// streams and its connections: past its share its newest stream is refused
// (REFUSED_STREAM), while another client's are served.
TEST(H2, AClientPastItsShareOfHandlersHasItsNewestStreamRefused) {
  ServerOptions o;
  o.max_workers = 64;  // a client's share: 4 requests in handlers
  std::latch release(1);
  std::atomic<int> blocked{0};
  RunningTLS srv([&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") {
      ++blocked;
      release.wait();
    }
    (void)w.Write("up");
  }, o);
  H2Client one(srv.addr(), 20s, nullptr, testing::Apart(0)), two(srv.addr(), 20s, nullptr, testing::Apart(0));
  ASSERT_TRUE(one.Preface());
  ASSERT_TRUE(two.Preface());
  for (std::int32_t id : {1, 3}) {
    one.Request(id, H2Client::RequestFields("GET", "/block"), true);
    two.Request(id, H2Client::RequestFields("GET", "/block"), true);
  }
  while (blocked < 4) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(two.Get(5, "/").reset, kRefusedStream);
  H2Client other(srv.addr(), 20s, nullptr, testing::Apart(1));
  ASSERT_TRUE(other.Preface());
  EXPECT_EQ(other.Get(1, "/").body, "up");
  release.count_down();
  for (std::int32_t id : {1, 3}) {
    EXPECT_EQ(one.Await(id).body, "up");
    EXPECT_EQ(two.Await(id).body, "up");
  }
}

TEST(H2, AConnectionThatGoesEndsEveryRequestOnIt) {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  std::vector<std::string> ends;
  RunningTLS srv([&](ResponseWriter&, Request& r) {
    {
      std::lock_guard lock(mu);
      ++entered;
      cv.notify_all();
    }
    bool ended = !r.ctx.Sleep(10s);
    std::lock_guard lock(mu);
    ends.push_back(ended ? r.ctx.Err()->Text() : "still running");
    cv.notify_all();
  });
  {
    H2Client c(srv.addr());
    ASSERT_TRUE(c.Preface());
    c.Request(1, H2Client::RequestFields("GET", "/a"), true);
    c.Request(3, H2Client::RequestFields("GET", "/b"), true);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered == 2; }));
  }  // the client's socket closes with both requests running
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 15s, [&] { return ends.size() == 2; }));
  EXPECT_EQ(ends, (std::vector<std::string>{ErrCanceled().Text(), ErrCanceled().Text()}));
}

TEST(H2, AbandonedAnswersResetTheirStreamOnly) {
  RunningTLS srv([](ResponseWriter& w, Request& r) {
    if (r.path == "/abort") {
      (void)w.Write("part");
      (void)w.Flush();
      throw AbortHandler();
    }
    (void)w.Write("ok");
  });
  H2Client c(srv.addr());
  ASSERT_TRUE(c.Preface());
  auto r = c.Get(1, "/abort");
  EXPECT_TRUE(r.reset.has_value());
  EXPECT_FALSE(r.ended);
  EXPECT_EQ(c.Get(3, "/").body, "ok");
}

// Frames of hostile clients, one connection each: what the stream gets, and
// whether the connection survives.
TEST(H2, HostileFramesMeetTheirLimits) {
  std::atomic<int> ran{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  ServerOptions o;
  o.max_header_bytes = 8192;
  RunningTLS srv(
      [&](ResponseWriter& w, Request& r) {
        ++ran;
        if (r.path == "/block") released.wait();
        (void)w.Write("ok");
      },
      o);
  auto big = [](std::size_t n) { return Fields{{"x-big", std::string(n, 'v')}}; };
  // Set when the server ended a connection while its client still flooded:
  // the reset of what it left unread may then come before its GOAWAY.
  bool cut = false;
  auto sent = [&cut](bool ok) {
    if (!ok) cut = true;
    return ok;
  };

  struct Case {
    std::string name;
    std::function<void(H2Client&)> send;
    bool survives;                          // a GET afterwards is answered
    std::optional<std::uint32_t> goaway;    // the code of the GOAWAY that ends it
  };
  std::vector<Case> cases = {
      {"a header list over the limit is answered 431",
       [&](H2Client& c) {
         auto fields = H2Client::RequestFields("GET", "/");
         for (auto& fl : big(9000)) fields.push_back(fl);
         c.Request(1, fields, true);
         EXPECT_EQ(c.Await(1).status, 431);
       },
       true, std::nullopt},
      {"a CONTINUATION flood closes the connection",
       [&](H2Client& c) {
         c.Send(f::kHeaders, 0, 1, c.Block(H2Client::RequestFields("GET", "/")));
         std::string filler = c.Block({{"x-f", std::string(1000, 'f')}});
         for (int i = 0; i < 2000; ++i)
           if (!sent(c.Send(f::kContinuation, 0, 1, filler))) break;
       },
       false, std::nullopt},
      {"opening and resetting streams in a loop closes the connection",
       [&](H2Client& c) {
         for (std::int32_t id = 1; id < 2 * 5000; id += 2) {
           if (!sent(c.Request(id, H2Client::RequestFields("GET", "/"), true))) break;
           if (!sent(c.Send(f::kRstStream, 0, id, f::Be32(kCancel)))) break;
         }
       },
       false, kInternalError /* the library's rate limit ends it so */},
      {"streams beyond the concurrency limit are refused",
       [&](H2Client& c) {
         for (std::int32_t i = 0; i < 100; ++i) c.Request(2 * i + 1, H2Client::RequestFields("GET", "/block"), true);
         c.Request(201, H2Client::RequestFields("GET", "/block"), true);
         auto r = c.Await(201);
         EXPECT_EQ(r.reset, kRefusedStream);
         release.set_value();
         for (std::int32_t i = 0; i < 100; ++i) EXPECT_EQ(c.Await(2 * i + 1).body, "ok");
       },
       true, std::nullopt},
      {"a window update past the largest window closes the connection",
       [&](H2Client& c) {
         c.Send(f::kWindowUpdate, 0, 0, f::Be32(0x7fffffff));
         c.Send(f::kWindowUpdate, 0, 0, f::Be32(0x7fffffff));
       },
       false, 3u /* FLOW_CONTROL_ERROR */},
      {"a flood of pings that the client never reads closes the connection",
       [&](H2Client& c) {
         // More answers than the socket buffers hold, so they queue up.
         std::string pings;
         for (int i = 0; i < 1000; ++i) pings += std::string("\0\0\x08\x06\0\0\0\0\0", 9) + "12345678";
         for (int i = 0; i < 1000; ++i)
           if (!sent(c.Raw(pings))) break;
       },
       false, std::nullopt},
      {"empty DATA frames close the connection",
       [&](H2Client& c) {
         c.Request(1, H2Client::RequestFields("POST", "/"), false);
         for (int i = 0; i < 5000; ++i)
           if (!sent(c.Send(f::kData, 0, 1, ""))) break;
       },
       false, 11u /* ENHANCE_YOUR_CALM */},
      {"a storm of window updates closes the connection",
       [&](H2Client& c) {
         for (int i = 0; i < 5000; ++i)
           if (!sent(c.Send(f::kWindowUpdate, 0, 0, f::Be32(1)))) break;
       },
       false, 11u},
      {"settings with an oversized frame size close the connection",
       [&](H2Client& c) { c.Send(f::kSettings, 0, 0, std::string{0, 5} + f::Be32(1u << 30)); },
       false, 1u /* PROTOCOL_ERROR */},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    H2Client c(srv.addr(), 10s);
    ASSERT_TRUE(c.Preface());
    cut = false;
    tc.send(c);
    if (tc.survives) {
      EXPECT_EQ(c.Get(1001, "/").body, "ok");
    } else {
      auto code = c.AwaitClose();
      if (tc.goaway && (code || !cut)) {
        EXPECT_EQ(code, tc.goaway);
      }
    }
  }
  EXPECT_LT(ran.load(), 2000);  // the reset loop ended long before its 5,000 streams
}

// A body is gathered by the loop before the handler runs: streams whose
// bodies stall hold no handlers, and with admission a request is refused on
// its header, its body never read.
TEST(H2, StalledBodiesHoldNoHandlersAndAdmissionRefusesBeforeTheBody) {
  ServerOptions o;
  o.max_workers = 2;
  o.admission = true;
  std::atomic<int> bodies{0};
  RunningTLS srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.admitting) {
          if (r.path == "/refuse") TextError(w, "no", 413);
          if (r.path == "/limit") (void)w.SetBodyLimit(100);
          return;
        }
        if (!r.body) return (void)w.Write("no body");
        ++bodies;
        auto body = ReadAll(*r.body);
        (void)w.Write(body ? std::to_string(body->size()) : body.error().Text());
      },
      o);
  H2Client c(srv.addr());
  ASSERT_TRUE(c.Preface());
  // Of a declared length, so that they wait in memory: the spool's room for
  // unknown senders would take only one body of unknown length.
  auto stalled = H2Client::RequestFields("POST", "/stalled");
  stalled.push_back({"content-length", "23"});
  for (std::int32_t id = 1; id <= 11; id += 2) {
    c.Request(id, stalled, false);
    c.Send(f::kData, 0, id, "some of it");
  }
  EXPECT_EQ(c.Get(21, "/").body, "no body");
  c.Send(f::kData, f::kEndStream, 1, " and the rest");
  EXPECT_EQ(c.Await(1).body, "23");

  c.Request(23, H2Client::RequestFields("POST", "/refuse"), false);
  auto refused = c.Await(23);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(c.Await(23).reset, kNoError);  // and the body is not wanted

  auto fields = H2Client::RequestFields("POST", "/limit");
  fields.push_back({"content-length", "101"});
  c.Request(25, fields, false);
  EXPECT_EQ(c.Await(25).body, ErrBodyTooLarge().Text());  // from the declared length, no byte sent
  c.Request(27, H2Client::RequestFields("POST", "/limit"), false);
  c.Send(f::kData, 0, 27, std::string(101, 'x'));
  EXPECT_EQ(c.Await(27).body, ErrBodyTooLarge().Text());  // without waiting for the end
  EXPECT_EQ(bodies, 3);
}

// HPACK integers and literals, as a hostile client writes them by hand.
std::string HpackInt(std::uint8_t first, int prefix, std::size_t v) {
  std::size_t max = (std::size_t(1) << prefix) - 1;
  if (v < max) return std::string(1, char(first | v));
  std::string out(1, char(first | max));
  for (v -= max; v >= 128; v >>= 7) out += char(0x80 | (v & 0x7f));
  return out + char(v);
}
std::string HpackLiteral(std::uint8_t kind, std::string_view name, std::string_view value) {
  return HpackInt(kind, kind == 0x40 ? 6 : 4, 0) + HpackInt(0, 7, name.size()) + std::string(name) +
         HpackInt(0, 7, value.size()) + std::string(value);
}

// One large entry in the decoder's table, then header blocks of thousands of
// one-byte references to it: 16 KB that decode into 48 MB each. Decoding
// stops where a list passes the limit (the count of fields looked at shows
// it), the first such list is answered 431, and the next one ends the
// connection. A client beside them is served.
TEST(H2, HeaderListsPastTheLimitStopDecodingAndEndTheirConnection) {
  ServerOptions o;
  o.max_header_bytes = 64 * 1024;
  RunningTLS srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, o);
  constexpr int kBombs = 8, kLists = 6, kAnswered = 1;
  constexpr std::size_t kEntry = 4000, kRefs = 12000;  // the first block within one frame
  auto bomb = [&] {
    H2Client c(srv.addr(), 10s);
    EXPECT_TRUE(c.Preface());
    for (int i = 0; i < kLists; ++i) {
      std::string block;
      for (auto [n, v] : H2Client::RequestFields("GET", "/")) block += HpackLiteral(0x00, n, v);
      if (i == 0) block += HpackLiteral(0x40, "x-bomb", std::string(kEntry, 'b'));
      block += std::string(kRefs, char(0x80 | 62));  // the entry, again and again
      if (!c.Send(f::kHeaders, f::kEndHeaders | f::kEndStream, 2 * i + 1, block)) break;
    }
    std::vector<int> statuses;
    for (int i = 0; i < kAnswered; ++i) statuses.push_back(c.Await(2 * i + 1).status);
    EXPECT_EQ(statuses, std::vector<int>(kAnswered, 431));
    EXPECT_EQ(c.AwaitClose(), 11u /* ENHANCE_YOUR_CALM */);
  };
  std::vector<std::future<void>> bombs;
  for (int i = 0; i < kBombs; ++i) bombs.push_back(std::async(std::launch::async, bomb));
  H2Client neighbour(srv.addr());
  ASSERT_TRUE(neighbour.Preface());
  std::int32_t id = 1;
  auto done = [&] {
    return std::all_of(bombs.begin(), bombs.end(), [](auto& b) { return b.wait_for(0s) == std::future_status::ready; });
  };
  do {
    EXPECT_EQ(neighbour.Get(id, "/").body, "ok");
    id += 2;
  } while (!done());
  for (auto& b : bombs) b.get();
  // Each list is looked at up to the field that passes the limit, never to
  // its 48 MB; the lists after the second not at all.
  std::uint64_t per_list = o.max_header_bytes + kEntry + 256;
  EXPECT_LT(srv.server().Stats().header_fields_decoded,
            kBombs * (kAnswered + 1) * per_list + std::uint64_t(id) * 256);
  EXPECT_EQ(neighbour.Get(id, "/").body, "ok");
}

// Under the default limit of 1 MiB, a block that decodes into many times
// its own size is refused long before the limit: what it cost is counted by
// the fields looked at. Large lists that carry their bytes are served, with
// references to the decoder's table as every client makes them.
TEST(H2, HeaderListsThatDecodeFarPastTheirBlockAreRefusedEarly) {
  RunningTLS srv([](ResponseWriter& w, Request& r) {
    std::size_t n = 0;
    for (int i = 0; i < 5; ++i) n += r.header.Get("x-big-" + std::to_string(i)).size();
    (void)w.Write(std::to_string(n));
  });
  std::string pseudo;
  for (auto [n, v] : H2Client::RequestFields("GET", "/")) pseudo += HpackLiteral(0x00, n, v);
  std::string entry = HpackLiteral(0x40, "x-entry", std::string(4000, 'e'));  // becomes entry 62
  std::string ref(1, char(0x80 | 62));

  H2Client bomb(srv.addr());
  ASSERT_TRUE(bomb.Preface());
  ASSERT_TRUE(bomb.Send(f::kHeaders, f::kEndHeaders | f::kEndStream, 1, pseudo + entry + std::string(12000, ref[0])));
  EXPECT_EQ(bomb.Await(1).status, 431);
  std::uint64_t looked_at = srv.server().Stats().header_fields_decoded;
  EXPECT_LT(looked_at, 200u * 1024);  // the 16 KB block decodes into 48 MB; the limit alone would take 1 MiB

  H2Client c(srv.addr());
  ASSERT_TRUE(c.Preface());
  auto send = [&](std::int32_t stream, std::string_view block) {  // in frames of 16 KB
    constexpr std::size_t kFrame = 16384;
    bool ok = true;
    for (std::size_t at = 0; ok && at < block.size(); at += kFrame) {
      std::uint8_t flags = (at + kFrame >= block.size() ? f::kEndHeaders : 0) | (at == 0 ? f::kEndStream : 0);
      ok = c.Send(at == 0 ? f::kHeaders : f::kContinuation, flags, stream, block.substr(at, kFrame));
    }
    return ok;
  };
  // 300 KB written out (a field holds at most 64 KB), then the same list
  // naming the table's entry once.
  std::string big;
  for (int i = 0; i < 5; ++i) big += HpackLiteral(0x00, "x-big-" + std::to_string(i), std::string(60000, 'b'));
  ASSERT_TRUE(send(1, pseudo + entry + big));
  EXPECT_EQ(c.Await(1).body, "300000");
  ASSERT_TRUE(send(3, pseudo + ref + big));
  EXPECT_EQ(c.Await(3).body, "300000");
  // Fifteen names of the entry decode into 60 KB: under the floor, served.
  ASSERT_TRUE(send(5, pseudo + std::string(15, ref[0])));
  EXPECT_EQ(c.Await(5).status, 200);
}

TEST(H2, TheHeaderBudgetRefusesLargeHeadersOnlyWhenItIsSpent) {
  ServerOptions o;
  o.header_budget = 1;  // spent from the start
  RunningTLS srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, o);
  H2Client c(srv.addr());
  ASSERT_TRUE(c.Preface());
  auto small = c.Get(1, "/", {{"x-small", std::string(8000, 's')}});
  EXPECT_EQ(small.body, "ok");
  auto large = c.Get(3, "/", {{"x-large", std::string(20000, 'l')}});
  EXPECT_EQ(large.status, 431);
  EXPECT_EQ(srv.server().Stats().header_bytes, 0u);
}

TEST(H2, IdleConnectionsCloseAndShutdownLetsStreamsFinish) {
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  ServerOptions o;
  o.idle_timeout = 300ms;
  RunningTLS srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/slow") {
          started.set_value();
          released.wait();
        }
        (void)w.Write("done");
      },
      o);
  {
    H2Client idle(srv.addr());
    ASSERT_TRUE(idle.Preface());
    EXPECT_EQ(idle.Get(1, "/").body, "done");
    auto t0 = std::chrono::steady_clock::now();
    idle.AwaitClose();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  H2Client c(srv.addr());
  ASSERT_TRUE(c.Preface());
  c.Request(1, H2Client::RequestFields("GET", "/slow"), true);
  started.get_future().wait();
  auto shutdown = std::async(std::launch::async, [&] {
    auto [ctx, cancel] = WithTimeout(Context(), 10s);
    return srv.server().Shutdown(ctx);
  });
  std::this_thread::sleep_for(100ms);
  c.Request(3, H2Client::RequestFields("GET", "/"), true);  // too late: it goes elsewhere
  EXPECT_EQ(c.Await(3).reset, kRefusedStream);
  release.set_value();
  auto r = c.Await(1);
  EXPECT_EQ(r.body, "done");
  EXPECT_TRUE(shutdown.get().has_value());
  EXPECT_EQ(c.AwaitClose(), kNoError);
}

// Streams whose client opens no window hold no worker: their answers wait
// in the streams (a file unread) until the stall time-out resets them, while
// a client that reads gets the same answers whole.
TEST(H2, StalledStreamsHoldNoWorker) {
  testutil::TempDir dir;
  const std::string file = testing::Pattern(3 << 20, 0), memory = testing::Pattern(1 << 20, 7);
  std::ofstream(dir / "big.bin", std::ios::binary) << file;
  auto fs = DirFS(dir.path());
  ServerOptions o;
  o.max_workers = 4;
  o.write_stall_timeout = 3s;
  std::atomic<int> written{0};
  RunningTLS srv(
      [&](ResponseWriter& w, Request& r) {
        Status st;
        if (r.path == "/file") {
          ServeContent(w, r, "big.bin", std::nullopt, std::move(*fs->Open("big.bin")));
        } else if (r.path == "/memory") {
          w.header().Set("Content-Type", "application/octet-stream");
          for (std::size_t at = 0; at < memory.size() && st; at += 64 * 1024)
            st = w.Write(std::string_view(memory).substr(at, 64 * 1024));
        } else {
          return (void)w.Write("up");
        }
        if (st) ++written;
      },
      o);
  H2Client stalled(srv.addr());
  ASSERT_TRUE(stalled.Preface({{4 /* SETTINGS_INITIAL_WINDOW_SIZE */, 0}}));
  constexpr int kStreams = 8;
  for (int i = 0; i < kStreams; ++i)
    stalled.Request(2 * i + 1, H2Client::RequestFields("GET", i % 2 ? "/file" : "/memory"), true);
  // Every handler returns, its writes done, though nothing was sent: twice
  // as many as there are workers. (Bounded only so that a fault fails.)
  for (int i = 0; i < 6000 && written < kStreams; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(written, kStreams);
  H2Client reader(srv.addr());
  ASSERT_TRUE(reader.Preface());
  EXPECT_EQ(reader.Get(1, "/").body, "up");
  EXPECT_LE(srv.server().Stats().answer_bytes, kStreams / 2 * memory.size());
  auto f = reader.Get(3, "/file");
  EXPECT_TRUE(f.ended && f.body == file) << f.body.size() << " bytes";
  auto m = reader.Get(5, "/memory");
  EXPECT_TRUE(m.ended && m.body == memory) << m.body.size() << " bytes";
  // The stalled streams end at the stall time-out, and what they held goes.
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(stalled.Await(2 * i + 1).reset, kCancel) << i;
  for (int i = 0; i < 500 && srv.server().Stats().answer_bytes > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.server().Stats().answer_bytes, 0u);
  EXPECT_EQ(srv.server().Stats().answer_files, 0u);
}

// A client that grants each stream a byte now and then makes progress, but
// far below any reader's pace: the streams are reset within twice the stall
// time-out, as if it read nothing, and their files are let go.
TEST(H2, StreamsWhoseWindowTricklesAreReset) {
  testutil::TempDir dir;
  std::ofstream(dir / "big.bin", std::ios::binary) << testing::Pattern(1 << 20, 5);
  auto fs = DirFS(dir.path());
  ServerOptions o;
  o.write_stall_timeout = 1s;
  RunningTLS srv(
      [&](ResponseWriter& w, Request& r) {
        ServeContent(w, r, "big.bin", std::nullopt, std::move(*fs->Open("big.bin")));
      },
      o);
  H2Client c(srv.addr());
  ASSERT_TRUE(c.Preface({{4 /* SETTINGS_INITIAL_WINDOW_SIZE */, 0}}));
  constexpr int kStreams = 8;
  std::set<std::int32_t> open;
  for (int i = 0; i < kStreams; ++i) {
    c.Request(2 * i + 1, H2Client::RequestFields("GET", "/file"), true);
    open.insert(2 * i + 1);
  }
  std::map<std::int32_t, std::uint32_t> resets;
  // A byte to every stream still open each round, each answered with the
  // byte or the stream's reset. (Bounded only so that a fault fails.)
  for (int round = 0; round < 600 && !open.empty(); ++round) {
    std::this_thread::sleep_for(100ms);
    for (auto id : open) c.Send(f::kWindowUpdate, 0, id, f::Be32(1));
    std::set<std::int32_t> waiting = open;
    while (!waiting.empty()) {
      auto fr = c.Next();
      ASSERT_TRUE(fr) << "the connection ended";
      if (fr->type == f::kRstStream) {
        resets[fr->stream] = f::ReadBe32(fr->payload);
        open.erase(fr->stream);
      }
      if (fr->type == f::kRstStream || (fr->type == f::kData && !fr->payload.empty())) waiting.erase(fr->stream);
    }
  }
  EXPECT_TRUE(open.empty()) << open.size() << " streams still trickle";
  for (auto [id, code] : resets) EXPECT_EQ(code, kCancel) << id;
  for (int i = 0; i < 500 && srv.server().Stats().answer_files > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv.server().Stats().answer_files, 0u);
}

// Streams that wait hold within the budget and a small share for each
// connection, the streams of a connection together: past it the
// connections whose answers have waited longest are closed to make room.
TEST(H2, WaitingStreamsStayWithinTheBudget) {
  const std::string memory = testing::Pattern(512 << 10, 6);
  ServerOptions o;
  o.max_workers = 4;
  o.answer_budget = 1 << 20;
  std::atomic<int> done{0};
  RunningTLS srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path != "/memory") return (void)w.Write("up");
        w.header().Set("Content-Type", "application/octet-stream");
        (void)w.Write(memory);
        ++done;
      },
      o);
  constexpr int kConnections = 6, kStreams = 4;
  std::vector<std::unique_ptr<H2Client>> stalled;
  for (int i = 0; i < kConnections; ++i) {
    stalled.push_back(std::make_unique<H2Client>(srv.addr(), 20s, nullptr, testing::Apart(std::size_t(i))));
    ASSERT_TRUE(stalled.back()->Preface({{4 /* SETTINGS_INITIAL_WINDOW_SIZE */, 0}}));
    for (int j = 0; j < kStreams; ++j)
      stalled.back()->Request(2 * j + 1, H2Client::RequestFields("GET", "/memory"), true);
  }
  // (Bounded only so that a fault fails rather than hangs.)
  for (int i = 0; i < 6000 && done < kConnections * kStreams; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done, kConnections * kStreams);
  EXPECT_LE(srv.server().Stats().answer_bytes, o.answer_budget + kConnections * 64 * 1024);
  H2Client reader(srv.addr());
  ASSERT_TRUE(reader.Preface());
  auto m = reader.Get(1, "/memory");
  EXPECT_TRUE(m.ended && m.body == memory) << m.body.size() << " bytes";
}

// Connections whose windows stay shut and that each ask for a page on many
// streams hold a few workers each, never the pool: the rest of their
// requests wait on their connections, and another client's request is
// answered meanwhile. Their handlers all end though nobody reads, the
// answers that wait within the budget.
TEST(H2, ManyStreamsOfAConnectionTakeAFewWorkers) {
  constexpr int kConnections = 4, kStreams = 16;
  const std::string page = testing::Pattern(8 << 10, 3);
  ServerOptions o;
  // Strangers may have an eighth of them, as many as their streams: only
  // the connections bound them.
  o.max_workers = 8 * kConnections * kStreams;
  o.loops = 2;
  o.answer_budget = 256 << 10;
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  std::map<std::string, int> running, most;  // of each connection
  std::atomic<int> done{0};
  RunningTLS srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path != "/page") return (void)w.Write("up");
        {
          std::unique_lock lock(mu);
          int now = ++running[r.remote_addr];
          most[r.remote_addr] = std::max(most[r.remote_addr], now);
          ++entered;
          cv.notify_all();
          cv.wait(lock, [&] { return open; });
          --running[r.remote_addr];
        }
        (void)w.Write(page);
        ++done;
      },
      o);
  std::vector<std::unique_ptr<H2Client>> stalled;
  for (int i = 0; i < kConnections; ++i) {
    stalled.push_back(std::make_unique<H2Client>(srv.addr(), 20s, nullptr, testing::Apart(std::size_t(i))));
    ASSERT_TRUE(stalled.back()->Preface({{4 /* SETTINGS_INITIAL_WINDOW_SIZE */, 0}}));
    for (int j = 0; j < kStreams; ++j)
      stalled.back()->Request(2 * j + 1, H2Client::RequestFields("GET", "/page"), true);
  }
  {
    // A few handlers of every connection have begun. (Bounded only so that
    // a fault fails rather than hangs.)
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return entered >= kConnections * 4; })) << entered;
  }
  testing::Client other(std::make_unique<testing::TLSClient>(srv.addr(), "\x08http/1.1"));
  EXPECT_EQ(other.Get("/").body, "up");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(most.size(), std::size_t(kConnections));
    for (auto& [conn, n] : most) EXPECT_LE(n, 4) << conn;
    open = true;
  }
  cv.notify_all();
  for (int i = 0; i < 6000 && done < kConnections * kStreams; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done, kConnections * kStreams);
  {
    std::lock_guard lock(mu);
    for (auto& [conn, n] : most) EXPECT_LE(n, 4) << conn;
  }
  for (int i = 0; i < 9000 && srv.server().Stats().answer_bytes > o.answer_budget; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(srv.server().Stats().answer_bytes, o.answer_budget);
  EXPECT_EQ(other.Get("/").body, "up");
}

// Past the answer budget a large write goes out as the client takes it: a
// piece at a time into the stream, or written by the worker over HTTP/1.1.
TEST(H2, AWritePastTheBudgetGoesAsTheClientReads) {
  const std::string big = testing::Pattern(3 << 20, 0);
  ServerOptions o;
  o.answer_budget = 0;
  RunningTLS srv([&](ResponseWriter& w, Request&) { EXPECT_TRUE(w.Write(big)); }, o);
  H2Client c(srv.addr());
  ASSERT_TRUE(c.Preface());
  auto r = c.Get(1, "/");
  EXPECT_TRUE(r.ended && r.body == big) << r.body.size() << " bytes";
  testing::Client h1(std::make_unique<testing::TLSClient>(srv.addr(), "\x08http/1.1"));
  EXPECT_TRUE(h1.Get("/").body == big);
}

TEST(H2, StalledClientsMeetTheirDeadlines) {
  std::promise<std::string> write_result;
  ServerOptions o;
  // Long enough for a TLS handshake and preface on a loaded machine.
  o.read_header_timeout = 1s;
  o.write_stall_timeout = 1s;
  o.answer_budget = 0;  // a writer whose stream holds 256 KiB waits for its client
  RunningTLS srv(
      [&](ResponseWriter& w, Request&) {
        Status st;
        for (int i = 0; i < 64 && st; ++i) st = w.Write(std::string(64 * 1024, 'x'));
        write_result.set_value(st ? "written" : st.error().Text());
      },
      o);
  {
    // A client that never opens its window: the handler's writes fail, its
    // stream is reset, and the connection goes on.
    H2Client c(srv.addr());
    ASSERT_TRUE(c.Preface({{4 /* SETTINGS_INITIAL_WINDOW_SIZE */, 0}}));
    c.Request(1, H2Client::RequestFields("GET", "/"), true);
    auto done = write_result.get_future();
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done.get(), ErrTimeout().Text());
    EXPECT_EQ(c.Await(1).reset, kCancel);
  }
  struct Case {
    std::string name;
    std::function<void(H2Client&)> send;
  };
  for (auto& tc : std::vector<Case>{
           {"no preface", [](H2Client&) {}},
           {"a header block that never ends",
            [](H2Client& c) {
              c.Preface();
              c.Send(f::kHeaders, 0, 1, c.Block(H2Client::RequestFields("GET", "/")));
            }},
       }) {
    SCOPED_TRACE(tc.name);
    H2Client c(srv.addr());
    tc.send(c);
    auto t0 = std::chrono::steady_clock::now();
    c.AwaitClose();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
}

TEST(H2, AtTheConnectionCapTheLongestIdleConnectionMakesRoom) {
  ServerOptions o;
  o.max_connections = 2;
  RunningTLS srv([](ResponseWriter& w, Request&) { (void)w.Write("ok"); }, o);
  H2Client first(srv.addr()), second(srv.addr());
  for (auto* c : {&first, &second}) {
    ASSERT_TRUE(c->Preface());
    EXPECT_EQ(c->Get(1, "/").body, "ok");
  }
  H2Client third(srv.addr());  // accepted once the first has made room
  ASSERT_TRUE(third.Preface());
  EXPECT_EQ(third.Get(1, "/").body, "ok");
  EXPECT_EQ(first.AwaitClose(), std::optional<std::uint32_t>(0));  // told with GOAWAY NO_ERROR
  EXPECT_EQ(second.Get(3, "/").body, "ok");
}

// The client's end of a socket pair: blocking, every wait bounded.
class PairEnd : public Stream {
 public:
  explicit PairEnd(int fd) : fd_(fd) {
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~PairEnd() override { ::close(fd_); }
  Result<std::size_t> Read(std::span<char> buf, std::optional<SteadyTime>) override {
    auto n = ::recv(fd_, buf.data(), buf.size(), 0);
    return std::size_t(n < 0 ? 0 : n);
  }
  Status Write(std::string_view data, std::optional<SteadyTime>) override {
    while (!data.empty()) {
      auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return Fail(Error::New("send failed"));
      data.remove_prefix(std::size_t(n));
    }
    return {};
  }
  void Close() override {}

 private:
  int fd_;
};

// A stream of the program's own whose TLS chose "h2", served by `srv`, and
// an HTTP/2 client at its other end.
std::unique_ptr<H2Client> StreamClient(Server& srv) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return nullptr;
  ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  if (!srv.ServeStream(std::make_unique<detail::SocketStream>(sv[0]), {"relayed", true, Context(), "h2"})) return nullptr;
  return std::make_unique<H2Client>(std::make_unique<PairEnd>(sv[1]));
}

bool Eventually(const std::function<bool()>& f) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms))
    if (f()) return true;
  return false;
}

TEST(H2, ServedOverAStreamOfTheProgramsOwn) {
  const std::string big(3 << 20, 'x');
  std::promise<void> release;
  auto released = release.get_future().share();
  ServerOptions o;
  o.write_stall_timeout = 500ms;
  o.handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/big") return (void)w.Write(big);
    if (r.path == "/slow") released.wait();
    (void)w.Write(fmt::format("{} {} {} {}", r.proto, r.remote_addr, r.tls, r.path));
  };
  Server srv(o);

  auto c = StreamClient(srv);
  ASSERT_TRUE(c && c->Preface());
  EXPECT_EQ(c->Get(1, "/who").body, "HTTP/2.0 relayed true /who");
  c->Request(3, H2Client::RequestFields("GET", "/slow"), true);
  EXPECT_EQ(c->Get(5, "/fast").body, "HTTP/2.0 relayed true /fast");  // while /slow still runs
  release.set_value();
  EXPECT_EQ(c->Await(3).body, "HTTP/2.0 relayed true /slow");
  auto b = c->Get(7, "/big");  // through the windows as the client opens them
  EXPECT_TRUE(b.ended);
  EXPECT_EQ(b.body.size(), big.size());

  // A client that opens every window and then stops reading: the stream's
  // writer stalls, and the connection ends after the stall time-out.
  auto stalled = StreamClient(srv);
  ASSERT_TRUE(stalled && stalled->Preface({{4, 0x7fffffff}}));  // SETTINGS_INITIAL_WINDOW_SIZE
  stalled->Send(f::kWindowUpdate, 0, 0, f::Be32(0x7fffffff - 65535));
  stalled->Request(1, H2Client::RequestFields("GET", "/big"), true);
  EXPECT_TRUE(Eventually([&] { return srv.Stats().connections == 1; }));

  // Shutdown ends the idle connection at once.
  auto [ctx, cancel] = WithTimeout(Context(), 5s);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv.Shutdown(ctx));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  c->AwaitClose();
}

}  // namespace
}  // namespace velmo::http
