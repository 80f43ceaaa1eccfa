#include "http/server.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <iostream>
#include <deque>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include "base/syserr.hpp"
#include "http/body.hpp"
#include "http/files.hpp"
#include "http/testclient.hpp"
#include "http/tlsclient.hpp"
#include "testutil/testutil.hpp"

namespace velmo::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Running;

void Text(ResponseWriter& w, std::string_view body) {
  w.header().Set("Content-Type", "text/plain");
  (void)w.Write(body);
}

TEST(Server, AnswersWithLengthAndKeepsTheConnection) {
  Running s([](ResponseWriter& w, Request& r) { Text(w, r.method + " " + r.path + " " + r.raw_query + " " + r.host); });
  Client c(s.addr());
  auto a = c.Get("/a%20b?x=1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "GET /a b x=1 test");
  EXPECT_EQ(a.header.Get("Content-Length"), "17");
  EXPECT_FALSE(a.header.Get("Date").empty());
  auto b = c.Get("/second");  // same connection
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "GET /second  test");
}

// Requests in a row: pipelined ones, one whose header comes in pieces, and
// next requests that are refused or malformed, each answered in order.
TEST(Server, ServesRequestsInARowOnOneConnection) {
  Running s([](ResponseWriter& w, Request& r) { Text(w, r.path); });
  Client piped(s.addr());
  piped.Send("GET /1 HTTP/1.1\r\nHost: t\r\n\r\nGET /2 HTTP/1.1\r\nHost: t\r\n\r\n"
             "GET /3 HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(piped.Read().body, "/1");
  EXPECT_EQ(piped.Read().body, "/2");
  EXPECT_EQ(piped.Read().status, 501);
  EXPECT_TRUE(piped.ReadsEOF());

  Client pieces(s.addr());
  for (int i = 0; i < 20; ++i) {
    pieces.Send("GET /piece HTTP/1.1\r\nHo");
    std::this_thread::sleep_for(1ms);
    pieces.Send("st: t\r\n\r\n");
    EXPECT_EQ(pieces.Read().body, "/piece");
  }

  Client bad(s.addr());
  bad.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\nGET /x HTTP/1.1\r\nNo colon here\r\n\r\n");
  EXPECT_EQ(bad.Read().body, "/ok");
  EXPECT_EQ(bad.Read().status, 400);
  EXPECT_TRUE(bad.ReadsEOF());
}

// Every byte after a request's body belongs to the next request, whether
// the handler read the body or answered without it.
TEST(Server, ARequestPipelinedBehindABodyIsServed) {
  Running s([](ResponseWriter& w, Request& r) {
    if (r.path == "/read") {
      auto body = ReadAll(*r.body);
      w.WriteHeader(201);
      (void)w.Write(body ? *body : body.error().Text());
      return;
    }
    if (r.path == "/refuse") return TextError(w, "no", 401);
    Text(w, "next");
  });
  struct Case {
    std::string name;
    std::string first;
    int status;
  };
  Case cases[] = {
      {"a body the handler reads", "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", 201},
      {"a chunked body the handler reads",
       "POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 201},
      {"a body the handler leaves", "POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", 401},
      {"a body of an unknown route", "POST /nowhere HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", 200},
  };
  for (const auto& tc : cases) {
    for (int i = 0; i < 40; ++i) {
      Client c(s.addr());
      c.Send(tc.first + "GET /next HTTP/1.1\r\nHost: t\r\n\r\n");
      if (i % 2) ::shutdown(static_cast<detail::SocketStream&>(c.stream()).fd(), SHUT_WR);  // and says no more
      auto first = c.Read();
      ASSERT_EQ(first.status, tc.status) << tc.name << ", round " << i;
      auto next = c.Read();
      ASSERT_EQ(next.status, 200) << tc.name << ", round " << i;
      EXPECT_EQ(next.body, "next") << tc.name;
    }
  }
}

std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A handler that never blocks runs on the loop that read its request, and
// its answers to pipelined requests go out in order; the others run on
// workers.
TEST(Server, NonBlockingHandlersRunOnTheLoop) {
  ServerOptions o;
  o.nonblocking = [](const Request& r) { return r.path.starts_with("/loop"); };
  Running s([](ResponseWriter& w, Request& r) { Text(w, r.path + " " + ThreadName()); }, o);
  Client c(s.addr());
  EXPECT_EQ(c.Get("/loop").body, "/loop http-loop");
  EXPECT_EQ(c.Get("/pool").body, "/pool http-worker");
  std::string piped;
  for (int i = 0; i < 50; ++i) piped += fmt::format("GET /loop/{} HTTP/1.1\r\nHost: t\r\n\r\n", i);
  c.Send(piped + "GET /pool HTTP/1.1\r\nHost: t\r\n\r\nGET /loop/last HTTP/1.1\r\nHost: t\r\n\r\n");
  for (int i = 0; i < 50; ++i) EXPECT_EQ(c.Read().body, fmt::format("/loop/{} http-loop", i));
  EXPECT_EQ(c.Read().body, "/pool http-worker");
  EXPECT_EQ(c.Read().body, "/loop/last http-loop");
}

TEST(Server, HTTP10ClientsKeepAliveOnlyWhenTheyAsk) {
  Running s([](ResponseWriter& w, Request& r) {
    if (r.path == "/stream") {
      (void)w.Write("part");
      (void)w.Flush();  // no chunking in HTTP/1.0: the end of the connection ends the body
      return;
    }
    Text(w, r.proto);
  });
  Client kept(s.addr());
  kept.Send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto a = kept.Read();
  EXPECT_EQ(a.body, "HTTP/1.0");
  EXPECT_EQ(a.header.Get("Connection"), "keep-alive");
  kept.Send("GET /stream HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto b = kept.Read();
  EXPECT_EQ(b.body, "part");
  EXPECT_FALSE(b.header.Has("Transfer-Encoding"));

  Client once(s.addr());
  once.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(once.Read().keep_alive);
  EXPECT_TRUE(once.ReadsEOF());
}

TEST(Server, HeadSendsNoBody) {
  Running s([](ResponseWriter& w, Request&) { Text(w, "hello"); });
  Client c(s.addr());
  c.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.Read(/*head=*/true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header.Get("Content-Length"), "5");
  auto next = c.Get("/");  // nothing of a body was left on the connection
  EXPECT_EQ(next.body, "hello");
}

TEST(Server, LargeAnswersAreChunkedAndFlushesStream) {
  std::string big(100000, 'x');
  Running s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/flush") {
      (void)w.Write("first");
      (void)w.Flush();
      return;
    }
    Text(w, big);
  });
  Client c(s.addr());
  auto r = c.Get("/");
  EXPECT_EQ(r.header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.body, big);
  auto f = c.Get("/flush");
  EXPECT_EQ(f.header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(f.body, "first");
}

// A handler sees its body once all of it is here: a small one in memory, a
// large one in a spool file, whatever pieces it came in.
TEST(Server, BodiesArriveWholeAndLargeOnesAreSpooled) {
  testutil::TempDir spool;
  ServerOptions o;
  o.spool_dir = spool.path().string();
  std::unique_ptr<Running> s;
  s = std::make_unique<Running>(
      [&](ResponseWriter& w, Request& r) {
        std::size_t in_memory = s->server().Stats().body_bytes;
        auto body = ReadAll(*r.body);
        Text(w, body ? fmt::format("{} {} {}", body->size(), *body == std::string(body->size(), 'b'), in_memory)
                     : body.error().Text());
      },
      o);
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t in_memory;
  };
  for (const auto& tc : {Case{"a small body", 10, 10}, Case{"a large body", 3 << 20, 0}}) {
    Client c(s->addr());
    std::string body(tc.size, 'b');
    c.Send(fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", body.size()));
    for (std::size_t at = 0; at < body.size(); at += 100000) c.Send(std::string_view(body).substr(at, 100000));
    EXPECT_EQ(c.Read().body, fmt::format("{} true {}", tc.size, tc.in_memory)) << tc.name;
  }
  EXPECT_EQ(s->server().Stats().body_bytes, 0u);
}

TEST(BodyStore, HoldsSmallBodiesInMemoryWithinTheBudget) {
  detail::BodyMemory mem;
  mem.budget = 100;
  std::vector<std::unique_ptr<detail::BodyStore>> stores;
  auto gathered = [](detail::BodyStore& b, std::optional<Error> err = std::nullopt) {
    auto body = b.Open(std::move(err));
    auto all = ReadAll(*body);
    return all ? *all : all.error().Text();
  };
  detail::BodyStore a(mem), b(mem);
  ASSERT_TRUE(a.Append(std::string(60, 'a')));
  EXPECT_EQ(mem.used, 60u);
  ASSERT_TRUE(b.Append(std::string(60, 'b')));  // past the budget: spooled
  EXPECT_EQ(mem.used, 60u);
  EXPECT_EQ(gathered(b), std::string(60, 'b'));
  detail::BodyStore large(mem);
  ASSERT_TRUE(large.Append("x"));
  ASSERT_TRUE(large.Append(std::string(detail::BodyStore::kInMemory, 'y')));  // past a body's share: spooled
  EXPECT_EQ(mem.used, 60u);
  EXPECT_EQ(gathered(large), "x" + std::string(detail::BodyStore::kInMemory, 'y'));
  EXPECT_EQ(gathered(a, ErrTimeout()), ErrTimeout().Text());  // the bytes, then the error
  EXPECT_EQ(mem.used, 0u);
}

// A body bound for the spool takes room for all of itself before it is
// read: past the room for senders its admission did not authenticate, or
// the space the spool's file system keeps free, the request is answered 503
// with Retry-After at once, the body unsent. An authenticated sender has the
// larger room, and a body that stays in memory needs none.
TEST(Server, BodiesFindingNoRoomInTheSpoolAreRefusedBeforeTheyAreRead) {
  for (bool floor : {false, true}) {
    SCOPED_TRACE(floor ? "the space kept free" : "the room for unknown senders");
    ServerOptions o;
    o.admission = true;
    o.read_header_timeout = std::chrono::hours(1);
    o.anonymous_spool = 1 << 20;
    o.spool_budget = 4 << 20;
    o.spool_floor = floor ? std::uint64_t(1) << 62 : 0;  // more than any disk has
    std::unique_ptr<Running> s;
    s = std::make_unique<Running>(
        [](ResponseWriter& w, Request& r) {
          if (r.admitting) {
            if (r.header.Has("X-Known")) (void)MarkAuthenticated(w);
            return;
          }
          auto body = ReadAll(*r.body);
          Text(w, body ? std::to_string(body->size()) : body.error().Text());
        },
        o);
    auto start = [&](Client& c, std::size_t size, bool known) {
      c.Send(fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n{}\r\n", size, known ? "X-Known: 1\r\n" : ""));
    };
    // Two unknown senders of 600 KB: the first has room, the second not.
    Client first(s->addr()), second(s->addr()), known(s->addr()), small(s->addr());
    start(first, 600'000, false);
    if (!floor) {
      // Its room is taken once it is admitted, which its answer shows only
      // after the body: wait until the server holds it.
      while (s->server().Stats().spool_bytes < 600'000) std::this_thread::sleep_for(1ms);
    }
    start(second, 600'000, false);
    auto refused = second.Read();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.header.Get("Retry-After"), "10");
    EXPECT_FALSE(refused.keep_alive);
    // A known sender still has room, save the space kept free.
    start(known, 2'000'000, true);
    if (floor) {
      EXPECT_EQ(known.Read().status, 503);
      EXPECT_EQ(first.Read().status, 503);
    } else {
      known.Send(std::string(2'000'000, 'k'));
      EXPECT_EQ(known.Read().body, "2000000");
      first.Send(std::string(600'000, 'a'));
      EXPECT_EQ(first.Read().body, "600000");
    }
    // A body that stays in memory needs no room.
    start(small, 1000, false);
    small.Send(std::string(1000, 's'));
    EXPECT_EQ(small.Read().body, "1000");
    EXPECT_EQ(s->server().Stats().bodies_refused, floor ? 3u : 1u);
    EXPECT_EQ(s->server().Stats().spool_bytes, 0u);
    s.reset();
  }
}

TEST(Server, ReadsChunkedBodiesAndAnswersExpectContinue) {
  Running s([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body);
    Text(w, fmt::format("{} {}", r.content_length, body ? *body : body.error().Text()));
  });
  Client c(s.addr());
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.Read().body, "-1 abcde");

  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadSome(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("xyz");
  EXPECT_EQ(c.Read().body, "3 xyz");
}

// With admission, a request is refused on its header before a byte more of
// its body is read: the answer comes at once (even with no deadline to end
// the wait), and the body is read away when it is small and of known
// length, else the connection closes.
TEST(Server, AdmissionRefusesFromTheHeaderBeforeTheBody) {
  ServerOptions o;
  o.admission = true;
  o.read_header_timeout = std::chrono::hours(1);
  std::atomic<int> bodies{0};
  Running s(
      [&](ResponseWriter& w, Request& r) {
        if (r.admitting) {
          if (r.path == "/refuse") TextError(w, "no", 413);
          return;
        }
        if (r.body) ++bodies;
        Text(w, "served");
      },
      o);
  struct Case {
    std::string name;
    std::string header;
    std::string body;  // sent after the answer
    bool kept;
  };
  Case cases[] = {
      {"a small body, read away", "Content-Length: 4\r\n", "abcd", true},
      {"a large body", "Content-Length: 100000000\r\n", "", false},
      {"a chunked body", "Transfer-Encoding: chunked\r\n", "", false},
      {"a body waiting for 100 Continue", "Content-Length: 4\r\nExpect: 100-continue\r\n", "", false},
  };
  for (const auto& tc : cases) {
    Client c(s.addr());
    c.Send("POST /refuse HTTP/1.1\r\nHost: x\r\n" + tc.header + "\r\n");
    auto r = c.Read();
    EXPECT_EQ(r.status, 413) << tc.name;
    EXPECT_EQ(r.keep_alive, tc.kept) << tc.name;
    if (!tc.kept) {
      EXPECT_TRUE(c.ReadsEOF()) << tc.name;
      continue;
    }
    c.Send(tc.body);
    EXPECT_EQ(c.Get("/after").body, "served") << tc.name;
  }
  EXPECT_EQ(bodies, 0);

  // Admitted, the body is gathered and the handler runs with it.
  Client c(s.addr());
  c.Send("POST /take HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.ReadSome(), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("abcd");
  EXPECT_EQ(c.Read().body, "served");
  EXPECT_EQ(bodies, 1);
}

// Admission sets the body's limit: a declared length past it, or a chunk
// whose size line passes it, fails the body at once, without waiting for
// the bytes.
TEST(Server, TheBodyLimitFailsABodyAsSoonAsItIsKnownToPassIt) {
  ServerOptions o;
  o.admission = true;
  o.read_header_timeout = std::chrono::hours(1);
  Running s(
      [](ResponseWriter& w, Request& r) {
        if (r.admitting) {
          (void)w.SetBodyLimit(1000);
          return;
        }
        auto body = ReadAll(*r.body);
        TextError(w, body ? std::to_string(body->size()) : body.error().Text(), body ? 200 : 413);
      },
      o);
  struct Case {
    std::string name;
    std::string header;
    std::string body;
    int status;
  };
  Case cases[] = {
      {"a body within the limit", "Content-Length: 1000\r\n", std::string(1000, 'a'), 200},
      {"a declared length past it", "Content-Length: 1001\r\n", "", 413},
      {"a chunk past it", "Transfer-Encoding: chunked\r\n", "10\r\n0123456789abcdef\r\n3e9\r\nabc", 413},
  };
  for (const auto& tc : cases) {
    Client c(s.addr());
    c.Send("POST / HTTP/1.1\r\nHost: x\r\n" + tc.header + "\r\n");
    c.Send(tc.body);
    auto r = c.Read();
    EXPECT_EQ(r.status, tc.status) << tc.name;
    if (tc.status == 413) {
      EXPECT_EQ(r.body, ErrBodyTooLarge().Text() + "\n") << tc.name;
      EXPECT_FALSE(r.keep_alive) << tc.name;
    }
  }
}

TEST(Server, RefusesOversizedAndMalformedHeaders) {
  Running s([](ResponseWriter& w, Request&) { Text(w, "ok"); });
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  std::string fits(1000 * 1000, 'a');
  std::string huge((1 << 20) + 8192, 'a');
  Case cases[] = {
      {"a header under the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + fits + "\r\n\r\n", 200},
      {"a header over the limit", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + huge + "\r\n\r\n", 431},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
      {"a bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"length and chunking together", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"two different lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", 400},
      {"HTTP/1.0 framed by chunking", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"a coding other than chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"chunked after another coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"a field split by a bare line feed", "GET / HTTP/1.1\r\nHost: x\r\nX: a\nInjected: b\r\n\r\n", 400},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400},
      {"a method of 100 KB", std::string(100 * 1000, 'M') + " / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const auto& tc : cases) {
    Client c(s.addr());
    c.Send(tc.request);
    auto r = c.Read();
    EXPECT_EQ(r.status, tc.status) << tc.name;
    if (tc.status != 200) {
      EXPECT_FALSE(r.keep_alive) << tc.name;
    }
  }
}

TEST(Server, BrokenChunkingFailsTheBodyReadAsMalformed) {
  std::promise<Error> failed;
  Running s([&](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.body);
    if (!body) failed.set_value(body.error());
    TextError(w, "bad body", 400);
  });
  struct Case {
    std::string name;
    std::string body;
  };
  Case cases[] = {
      {"a chunk size of 19 hex digits", "1000000000000000000\r\nabc\r\n0\r\n\r\n"},
      {"a chunk size that is no number", "zz\r\nabc\r\n0\r\n\r\n"},
      {"a chunk longer than its size", "2\r\nabcdef\r\n0\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    failed = {};
    Client c(s.addr());
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + tc.body);
    auto err = failed.get_future().get();
    EXPECT_TRUE(err.Is(ErrMalformedBody())) << tc.name << ": " << err.Text();
    auto r = c.Read();
    EXPECT_EQ(r.status, 400) << tc.name;
    EXPECT_FALSE(r.keep_alive) << tc.name;  // the framing is lost: the connection cannot go on
  }
}

// A client that stops in the middle of its body costs a connection, not a
// handler: with every worker's worth of stalled bodies, and more, others
// are still served, and a stalled body that resumes is served too.
TEST(Server, StalledBodiesHoldNoHandlers) {
  ServerOptions o;
  o.max_workers = 4;
  // The chunked body takes room in the spool for its limit, which must
  // leave room for the others whichever of them the loops reach first.
  o.max_body_bytes = 1 << 20;
  Running s(
      [](ResponseWriter& w, Request& r) {
        auto body = r.body ? ReadAll(*r.body) : Result<std::string>(std::string());
        Text(w, body ? fmt::format("{} bytes", body->size()) : body.error().Text());
      },
      o);
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < 3 * 4; ++i) {
    stalled.push_back(std::make_unique<Client>(s.addr()));
    stalled.back()->Send("POST /stalled HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n0123456789");
  }
  Client chunked(s.addr());
  chunked.Send("POST /stalled HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100\r\nabc");
  Client other(s.addr());
  EXPECT_EQ(other.Get("/").body, "0 bytes");
  auto& resumed = *stalled.front();
  resumed.Send(std::string(100000 - 10, 'x'));
  EXPECT_EQ(resumed.Read().body, "100000 bytes");
}

TEST(Server, ASlowClientDoesNotHoldUpOthers) {
  std::latch release(1);
  Running s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/block") release.wait();
    Text(w, "done");
  });
  Client stalled(s.addr());
  stalled.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Half: ");  // never finishes its header
  Client blocked(s.addr());
  blocked.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");  // its handler waits
  Client other(s.addr());
  EXPECT_EQ(other.Get("/").body, "done");
  release.count_down();
  EXPECT_EQ(blocked.Read().body, "done");
}

TEST(Server, AClientThatStopsReadingFailsTheWritesOfItsOwnRequestOnly) {
  ServerOptions o;
  o.write_stall_timeout = 50ms;
  std::promise<std::string> failed;
  Running s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path != "/flood") return Text(w, "small");
        std::string mib(1 << 20, 'x');
        for (int i = 0; i < 1024; ++i) {
          auto st = w.Write(mib);
          if (!st) return failed.set_value(st.error().Text());
        }
        failed.set_value("all written");
      },
      o);
  Client reader(s.addr());
  Client sink(s.addr());
  sink.Send("GET /flood HTTP/1.1\r\nHost: x\r\n\r\n");  // and never reads the answer
  EXPECT_EQ(failed.get_future().get(), "i/o timeout");
  EXPECT_EQ(reader.Get("/").body, "small");
}

TEST(Server, HeaderTimeoutEndsAStalledRequest) {
  ServerOptions o;
  o.read_header_timeout = 50ms;
  Running s([](ResponseWriter& w, Request&) { Text(w, "x"); }, o);
  Client c(s.addr());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(c.ReadsEOF());
}

TEST(Server, ReadDeadlineFailsAStalledBody) {
  std::promise<std::string> got;
  ServerOptions o;
  o.admission = true;
  Running s(
      [&](ResponseWriter& w, Request& r) {
        if (r.admitting) {
          EXPECT_TRUE(w.SetReadDeadline(std::chrono::steady_clock::now() + 50ms));
          return;
        }
        auto body = ReadAll(*r.body);
        got.set_value(body ? "read" : body.error().Text());
        TextError(w, "slow", 400);
      },
      o);
  Client c(s.addr());
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_EQ(got.get_future().get(), "i/o timeout");
  auto r = c.Read();
  EXPECT_EQ(r.status, 400);  // the answer still goes out
  EXPECT_FALSE(r.keep_alive);
}

// A body keeps a pace, as answers do: one that trickles in a byte at a time
// ends once its grace (the header time-out) is spent, long before its read
// deadline and before it has all come, while uploads at an ordinary speed,
// steady or in bursts, arrive whole.
TEST(Server, BodiesBelowThePaceEndEarly) {
  ServerOptions o;
  o.admission = true;
  o.read_header_timeout = 2s;
  Running s(
      [&](ResponseWriter& w, Request& r) {
        if (r.admitting) {
          EXPECT_TRUE(w.SetReadDeadline(std::chrono::steady_clock::now() + 60s));
          return;
        }
        auto body = ReadAll(*r.body);
        Text(w, body ? fmt::format("got {}", body->size()) : body.error().Text());
      },
      o);
  struct Upload {
    const char* name;
    std::size_t piece;
    std::chrono::milliseconds every;
    int pieces;
    std::string want;
  };
  const Upload uploads[] = {
      {"a byte at a time", 1, 100ms, 100, "i/o timeout"},
      {"steady", 2048, 100ms, 40, "got 81920"},
      {"in bursts", 48 << 10, 1500ms, 4, "got 196608"},
  };
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::thread> sending;
  for (const auto& u : uploads) {
    clients.push_back(std::make_unique<Client>(s.addr()));
    ASSERT_TRUE(clients.back()->Send(
        fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", u.piece * std::size_t(u.pieces))));
    sending.emplace_back([&u, &c = *clients.back()] {
      const std::string piece(u.piece, 'b');
      for (int i = 0; i < u.pieces && c.Send(piece); ++i) std::this_thread::sleep_for(u.every);
    });
  }
  for (std::size_t i = 0; i < std::size(uploads); ++i) EXPECT_EQ(clients[i]->Read().body, uploads[i].want) << uploads[i].name;
  for (auto& t : sending) t.join();
}

TEST(Server, RequestContextEndsWhenTheClientGoesAway) {
  // The first request finds the watcher asleep; the second arrives while it
  // watches the first, and is taken up at its next look.
  std::promise<std::string> ended[2];
  std::latch started[2]{std::latch(1), std::latch(1)};
  Running s([&](ResponseWriter&, Request& r) {
    int i = r.path == "/second";
    started[i].count_down();
    r.ctx.WaitDone();
    ended[i].set_value(r.ctx.Err()->Text());
  });
  auto first = std::make_unique<Client>(s.addr());
  first->Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  started[0].wait();
  {
    Client c(s.addr());
    c.Send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
    started[1].wait();
  }  // the client closes its connection
  EXPECT_EQ(ended[1].get_future().get(), "context canceled");
  first.reset();
  EXPECT_EQ(ended[0].get_future().get(), "context canceled");
}

TEST(Server, CrashingAndAbortingHandlersEndOnlyTheirConnection) {
  Running s([](ResponseWriter& w, Request& r) {
    if (r.path == "/crash") throw std::runtime_error("boom");
    if (r.path == "/abort") throw AbortHandler();
    Text(w, "fine");
  });
  for (std::string path : {"/crash", "/abort"}) {
    Client c(s.addr());
    c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(c.ReadsEOF()) << path;
  }
  EXPECT_EQ(Client(s.addr()).Get("/").body, "fine");
  auto log = s.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("http: panic serving 127.0.0.1:"), std::string::npos);
  EXPECT_NE(log[0].find("boom"), std::string::npos);
}

TEST(Server, ResponseRulesOfStatusAndLength) {
  Running s([](ResponseWriter& w, Request& r) {
    if (r.path == "/204") {
      w.WriteHeader(204);
      EXPECT_TRUE(w.Write("x").error().Is(ErrBodyNotAllowed()));
    } else if (r.path == "/declared") {
      w.header().Set("Content-Length", "3");
      EXPECT_TRUE(w.Write("abc"));
      EXPECT_TRUE(w.Write("d").error().Is(ErrContentLength()));
    } else if (r.path == "/html") {
      (void)w.Write("<!DOCTYPE html><html></html>");
    } else if (r.path == "/twice") {
      w.WriteHeader(201);
      w.WriteHeader(500);
    } else if (r.path == "/close") {
      w.header().Set("Connection", "close");
      Text(w, "bye");
    }
  });
  Client c(s.addr());
  auto a = c.Get("/204");
  EXPECT_EQ(a.status, 204);
  EXPECT_FALSE(a.header.Has("Content-Length"));
  auto b = c.Get("/declared");
  EXPECT_EQ(b.body, "abc");
  auto h = c.Get("/html");
  EXPECT_EQ(h.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(c.Get("/twice").status, 201);
  auto cl = c.Get("/close");
  EXPECT_FALSE(cl.keep_alive);
  EXPECT_TRUE(c.ReadsEOF());
  EXPECT_EQ(s.log(), std::vector<std::string>{"http: superfluous response.WriteHeader call"});
}

TEST(Server, ShutdownLetsRequestsInFlightFinish) {
  std::latch started(1), release(1);
  Running s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      started.count_down();
      release.wait();
    }
    Text(w, "finished");
  });
  Client idle(s.addr());
  EXPECT_EQ(idle.Get("/").status, 200);
  Client busy(s.addr());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  started.wait();

  auto shut = std::async(std::launch::async, [&] { return s.server().Shutdown(Context()); });
  auto served = s.WaitServe();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(ErrServerClosed()));
  EXPECT_TRUE(idle.ReadsEOF());                // idle connections close at once
  EXPECT_FALSE(Client(s.addr()).connected());  // nothing new is accepted

  release.count_down();
  auto r = busy.Read();
  EXPECT_EQ(r.body, "finished");
  EXPECT_FALSE(r.keep_alive);
  EXPECT_TRUE(shut.get());
}

TEST(Server, ShutdownDeadlineClosesWhatRemains) {
  std::latch started(1);
  std::promise<std::string> ended;
  Running s([&](ResponseWriter&, Request& r) {
    started.count_down();
    r.ctx.WaitDone();
    ended.set_value(r.ctx.Err()->Text());
  });
  Client busy(s.addr());
  busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  started.wait();
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  auto st = s.server().Shutdown(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded()));
  EXPECT_EQ(ended.get_future().get(), "context canceled");
  EXPECT_TRUE(busy.ReadsEOF());
  cancel();
}

// One end of an in-memory duplex pipe.
class PipeEnd : public Stream {
 public:
  struct Pipe {
    std::mutex mu;
    std::condition_variable cv;
    std::string data[2];
    bool closed = false;
  };
  PipeEnd(std::shared_ptr<Pipe> p, int side) : p_(std::move(p)), side_(side) {}
  ~PipeEnd() override { Close(); }
  Result<std::size_t> Read(std::span<char> buf, std::optional<SteadyTime> deadline) override {
    std::unique_lock lock(p_->mu);
    auto& in = p_->data[side_];
    auto ready = [&] { return !in.empty() || p_->closed; };
    if (deadline) {
      if (!p_->cv.wait_until(lock, *deadline, ready)) return Fail(ErrTimeout());
    } else {
      p_->cv.wait(lock, ready);
    }
    if (in.empty()) return std::size_t{0};
    std::size_t n = std::min(buf.size(), in.size());
    std::copy_n(in.data(), n, buf.data());
    in.erase(0, n);
    return n;
  }
  Status Write(std::string_view data, std::optional<SteadyTime>) override {
    std::lock_guard lock(p_->mu);
    if (p_->closed) return Fail(ErrConnClosed());
    p_->data[1 - side_].append(data);
    p_->cv.notify_all();
    return {};
  }
  void Close() override {
    std::lock_guard lock(p_->mu);
    p_->closed = true;
    p_->cv.notify_all();
  }

 private:
  std::shared_ptr<Pipe> p_;
  int side_;
};

TEST(Server, ServesOverAStreamOfItsOwn) {
  static const ContextKey<std::string> kDevice{"device"};
  Running s([](ResponseWriter& w, Request& r) {
    const std::string* dev = r.ctx.Value(kDevice);
    Text(w, fmt::format("{} {} {}", r.remote_addr, r.tls, dev ? *dev : "none"));
  });
  auto pipe = std::make_shared<PipeEnd::Pipe>();
  StreamInfo info{"remote-device-7", true, WithValue(Context(), kDevice, "phone")};
  ASSERT_TRUE(s.server().ServeStream(std::make_unique<PipeEnd>(pipe, 0), info));
  Client c(std::make_unique<PipeEnd>(pipe, 1));
  EXPECT_EQ(c.Get("/").body, "remote-device-7 true phone");
  EXPECT_EQ(c.Get("/again").status, 200);

  EXPECT_TRUE(s.server().Shutdown(Context()));  // the idle stream is closed
  auto late = s.server().ServeStream(std::make_unique<PipeEnd>(std::make_shared<PipeEnd::Pipe>(), 0), info);
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrServerClosed()));
}

// The threads of this process, as the kernel counts them.
int Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  return -1;
}

TEST(Server, IdleConnectionsHoldNoThreads) {
  constexpr int kIdle = 1000;
  if (RaiseOpenFileLimit() < 2 * kIdle + 200) GTEST_SKIP() << "the open-file limit is too low for this test";
  ServerOptions o;
  o.loops = 2;  // whatever the machine's processors
  Running s([](ResponseWriter& w, Request&) { Text(w, "up"); }, o);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<Client>(s.addr(), testing::Dial{.from = testing::Apart(i)}));
    ASSERT_EQ(idle.back()->Get("/").status, 200) << i;  // and then kept alive, idle
  }
  EXPECT_EQ(s.server().Stats().connections, std::size_t(kIdle));
  EXPECT_LT(Threads(), 40);  // the test's own, the loops, the watcher and a few workers

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Client(s.addr()).Get("/").body, "up");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // generous: "promptly", not a speed check
  EXPECT_EQ(idle.front()->Get("/").body, "up");             // the oldest is still served
  EXPECT_EQ(idle.back()->Get("/").body, "up");
}

TEST(Server, AtTheConnectionCapTheLongestIdleMakesRoom) {
  ServerOptions o;
  o.max_connections = 20;
  Running s([](ResponseWriter& w, Request&) { Text(w, "up"); }, o);
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<Client>(s.addr(), testing::Dial{.from = testing::Apart(i)}));
    ASSERT_EQ(idle.back()->Get("/").status, 200);
  }
  // Twenty more connect and say nothing: each takes the place of the one
  // that has waited longest.
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<Client>(s.addr(), testing::Dial{.from = testing::Apart(20 + i)}));
  EXPECT_EQ(Client(s.addr()).Get("/").body, "up");
  EXPECT_TRUE(idle.front()->ReadsEOF());  // closed to make room
  EXPECT_LE(s.server().Stats().connections, 20u);
}

// When every connection is at work, a new one is closed at once rather
// than any of them, and one that comes after is served.
TEST(Server, AtTheConnectionCapRequestsInFlightAreKeptAndNewConnectionsRefused) {
  ServerOptions o;
  o.max_connections = 3;
  std::latch release(1);
  std::atomic<int> started{0};
  Running s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/block") {
          ++started;
          release.wait();
        }
        Text(w, "done");
      },
      o);
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<Client>(s.addr()));
    busy.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  while (started < 3) std::this_thread::sleep_for(1ms);
  Client refused(s.addr());
  char c;
  auto n = refused.stream().Read(std::span(&c, 1), std::chrono::steady_clock::now() + testing::kGuard);
  EXPECT_TRUE(n && *n == 0) << "not closed at once";
  release.count_down();
  for (auto& c : busy) EXPECT_EQ(c->Read().body, "done");
  busy.clear();
  while (s.server().Stats().connections > 0) std::this_thread::sleep_for(1ms);  // they have gone
  EXPECT_EQ(Client(s.addr()).Get("/").body, "done");
}

// Of connections that wait alike, strangers' make room before one that has
// made an authenticated request, however long it has waited.
TEST(Server, AtTheConnectionCapStrangersMakeRoomBeforeTheOwner) {
  ServerOptions o;
  o.max_connections = 8;
  Running s(
      [](ResponseWriter& w, Request& r) {
        if (r.header.Has("X-Owner")) {
          ASSERT_TRUE(MarkAuthenticated(w));
        }
        Text(w, "up");
      },
      o);
  Client owner(s.addr());
  ASSERT_EQ(owner.Get("/", "X-Owner: 1\r\n").body, "up");
  std::vector<std::unique_ptr<Client>> strangers;
  for (int i = 0; i < 21; ++i) {
    strangers.push_back(std::make_unique<Client>(s.addr()));
    ASSERT_EQ(strangers.back()->Get("/").body, "up") << i;
  }
  EXPECT_TRUE(strangers.front()->ReadsEOF());  // closed to make room
  EXPECT_EQ(owner.Get("/").body, "up");
}

// The owner's idle kept-alive connection is closed for room only after
// every stranger's, readers that stopped included.
TEST(Server, AtTheConnectionCapTheOwnersIdleConnectionGoesLast) {
  const std::string big = testing::Pattern(4 << 20, 10);
  ServerOptions o;
  o.max_connections = 8;
  Running s(
      [&](ResponseWriter& w, Request& r) {
        if (r.header.Has("X-Owner")) {
          ASSERT_TRUE(MarkAuthenticated(w));
        }
        if (r.path == "/big") return (void)w.Write(big);
        Text(w, "up");
      },
      o);
  Client owner(s.addr());
  ASSERT_EQ(owner.Get("/", "X-Owner: 1\r\n").body, "up");
  std::vector<std::unique_ptr<Client>> readers;  // strangers who stop reading
  for (int i = 0; i < 7; ++i) {
    readers.push_back(std::make_unique<Client>(s.addr(), 4096));
    ASSERT_TRUE(readers.back()->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_FALSE(readers.back()->ReadSome().empty());
  }
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Client(s.addr()).Get("/").body, "up") << i;
  EXPECT_EQ(owner.Get("/").body, "up");
}

// Answers with the file "big.bin" of `fs`, which the loop sends once the
// handler has handed it over.
template <class Files>
void ServeBig(Files& fs, ResponseWriter& w, Request& r) {
  auto f = fs.Open("big.bin");
  if (!f) return TextError(w, f.error().Text(), 500);
  ServeContent(w, r, "big.bin", std::nullopt, std::move(*f));
}

// An owner's download whose reader takes a burst every second and a half is
// at work, and is never closed for room, while strangers' uploads that move
// are, to let more strangers in.
TEST(Server, OwnersTransfersThatMoveInBurstsAreNotClosedForRoom) {
  testutil::TempDir dir;
  const std::string file = testing::Pattern(8 << 20, 11);
  std::ofstream(dir / "big.bin", std::ios::binary) << file;
  auto fs = DirFS(dir.path());
  ServerOptions o;
  o.max_connections = 8;
  std::atomic<int> uploads{0};
  Running s(
      [&](ResponseWriter& w, Request& r) {
        if (r.header.Has("X-Owner")) {
          ASSERT_TRUE(MarkAuthenticated(w));
        }
        if (r.path == "/upload") {
          ++uploads;
          return Text(w, "got it");
        }
        if (r.path != "/file") return Text(w, "up");
        return ServeBig(*fs, w, r);
      },
      o);
  Client owner(s.addr(), 64 << 10);
  ASSERT_EQ(owner.Get("/", "X-Owner: 1\r\n").body, "up");
  ASSERT_TRUE(owner.Send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Strangers upload, 4 KB every 50 ms, and more keep coming, each of which
  // needs room; those that finish count.
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  auto stranger = [&] {
    constexpr int kPieces = 40;
    Client c(s.addr());
    if (!c.Send(fmt::format("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", 4096 * kPieces)))
      return;
    ++started;
    const std::string piece(4096, 'u');
    for (int i = 0; i < kPieces && !done; ++i, std::this_thread::sleep_for(50ms))
      if (!c.Send(piece)) return;
  };
  std::vector<std::thread> strangers;
  for (int i = 0; i < 6; ++i) strangers.emplace_back(stranger);
  std::thread coming([&] {
    std::vector<std::thread> more;
    while (!done) {
      more.emplace_back(stranger);
      std::this_thread::sleep_for(200ms);
    }
    for (auto& t : more) t.join();
  });
  std::size_t got = 0;
  for (int burst = 0; burst < 5; ++burst) {
    std::this_thread::sleep_for(1500ms);
    char buf[256 << 10];
    auto n = owner.stream().Read(buf, std::chrono::steady_clock::now() + testing::kGuard);
    ASSERT_TRUE(n && *n > 0) << "burst " << burst << ": the owner's download was cut";
    got += *n;
  }
  for (std::string more; got <= file.size() && !(more = owner.ReadSome()).empty();) got += more.size();
  done = true;
  coming.join();
  for (auto& t : strangers) t.join();
  EXPECT_GT(got, file.size()) << "the owner's download was cut";
  EXPECT_GT(started.load(), 2 * int(o.max_connections)) << "the strangers did not need room";
}

// For handlers of the tests below: a request with "X-Owner" is marked the
// owner's, and one for "/block" waits in its handler until Open.
struct Blocks {
  std::latch release{1};
  std::atomic<int> blocked{0};
  void Handle(ResponseWriter& w, Request& r) {
    if (r.header.Has("X-Owner")) {
      ASSERT_TRUE(MarkAuthenticated(w));
    }
    if (r.path == "/block") {
      ++blocked;
      release.wait();
    }
  }
  // Until `n` requests wait in their handlers.
  void WaitFor(int n) {
    while (blocked < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void Open() { release.count_down(); }
};

// A stranger's transfer that has just begun but already moves fast is at
// work: when room is wanted and every other connection is in its handler,
// the slowest transfer goes, here an upload past its first second at
// 1 KB/s, not a download in its first second at the speed of the loopback.
TEST(Server, ATransferThatMovesFastFromItsStartIsNotTakenForOneJustBegun) {
  testutil::TempDir dir;
  const std::string big = testing::Pattern(16 << 20, 13);
  std::ofstream(dir / "big.bin", std::ios::binary) << big;
  auto fs = DirFS(dir.path());
  ServerOptions o;
  o.max_connections = 4;
  o.loops = 1;
  Blocks blocks;
  Running s(
      [&](ResponseWriter& w, Request& r) {
        blocks.Handle(w, r);
        if (r.path == "/upload") (void)ReadAll(*r.body);
        if (r.path == "/big") {  // from the loop, once the handler has handed it over
          return ServeBig(*fs, w, r);
        }
        Text(w, "up");
      },
      o);
  // The upload moves above the pace for longer than its grace.
  Client upload(s.addr(), testing::Dial{.from = testing::Apart(1)});
  ASSERT_TRUE(upload.Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"));
  std::atomic<bool> cut{false}, done{false};
  std::thread uploading([&] {
    const std::string piece(256, 'u');
    while (!done && !cut) {
      if (!upload.Send(piece)) cut = true;
      std::this_thread::sleep_for(250ms);
    }
  });
  std::this_thread::sleep_for(1500ms);
  std::vector<std::unique_ptr<Client>> handlers;
  for (int i = 0; i < 2; ++i) {
    handlers.push_back(std::make_unique<Client>(s.addr(), testing::Dial{.from = testing::Apart(2 + std::size_t(i))}));
    ASSERT_TRUE(handlers.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  blocks.WaitFor(2);
  // The download begins, and as soon as it has moved a little another
  // connection needs room.
  Client download(s.addr(), testing::Dial{.from = testing::Apart(4)});
  ASSERT_TRUE(download.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got;
  for (std::string more; got.size() < (1u << 20) && !(more = download.ReadSome()).empty();) got += more;
  ASSERT_GE(got.size(), 1u << 20);
  Client next(s.addr(), testing::Dial{.from = testing::Apart(5)});
  EXPECT_EQ(next.Get("/").body, "up");
  auto whole = [&] {
    auto at = got.find("\r\n\r\n");
    return at != std::string::npos && got.size() >= at + 4 + big.size();
  };
  for (std::string more; !whole() && !(more = download.ReadSome()).empty();) got += more;
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 40);
  auto body = got.find("\r\n\r\n");
  EXPECT_EQ(body == std::string::npos ? 0 : got.size() - body - 4, big.size()) << "the download was cut";
  EXPECT_TRUE(upload.ReadsEOF()) << "the upload was kept";
  done = true;
  uploading.join();
  blocks.Open();
  for (auto& c : handlers) EXPECT_EQ(c->Read().body, "up");
}

// What one stranger's client holds is bounded: past its share of requests
// in handlers, of bodies arriving or of connections, its newest is refused
// at once (a request answered 503 before its body is read, a connection
// closed as it comes), while another client is served, and a connection
// of its that the owner's request marked leaves it a place.
TEST(Server, AClientPastItsShareHasItsNewestRefused) {
  ServerOptions o;
  o.max_connections = 128;  // a client's share: 8 connections, 4 of them with bodies arriving,
  o.max_workers = 64;       // and 4 requests in handlers
  Blocks blocks;
  Running s(
      [&](ResponseWriter& w, Request& r) {
        blocks.Handle(w, r);
        if (r.path == "/upload") {
          auto body = ReadAll(*r.body);
          return Text(w, body ? fmt::format("got {}", body->size()) : body.error().Text());
        }
        Text(w, "up");
      },
      o);
  auto from = [&](std::size_t who) { return std::make_unique<Client>(s.addr(), testing::Dial{.from = testing::Apart(who)}); };
  const std::size_t a = 0, b = 1;

  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(from(a));
    ASSERT_TRUE(held.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  blocks.WaitFor(4);
  auto r = from(a)->Get("/");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.header.Get("Retry-After"), "10");
  EXPECT_EQ(from(b)->Get("/").body, "up");
  blocks.Open();
  for (auto& c : held) EXPECT_EQ(c->Read().body, "up");
  held.clear();

  const std::string upload = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc";
  for (int i = 0; i < 4; ++i) {
    held.push_back(from(a));
    ASSERT_TRUE(held.back()->Send(upload));
  }
  while (s.server().Stats().body_bytes < 4 * 3) std::this_thread::sleep_for(1ms);  // all four arriving
  auto fifth = from(a);
  ASSERT_TRUE(fifth->Send(upload));
  EXPECT_EQ(fifth->Read().status, 503);
  auto other = from(b);
  ASSERT_TRUE(other->Send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"));
  EXPECT_EQ(other->Read().body, "got 3");

  for (int i = 0; i < 4; ++i) {
    held.push_back(from(a));
    ASSERT_EQ(held.back()->Get("/").body, "up");
  }
  EXPECT_TRUE(from(a)->ReadsEOF());  // its ninth
  EXPECT_EQ(from(b)->Get("/").body, "up");
  EXPECT_EQ(held.back()->Get("/", "X-Owner: 1\r\n").body, "up");
  // The loop takes the mark in once the handler is done, which may be just
  // after its answer went out: the connection's next answer comes after.
  EXPECT_EQ(held.back()->Get("/").body, "up");
  EXPECT_EQ(from(a)->Get("/").body, "up");
}

// Strangers together take a share of the workers: with their requests
// blocking every worker they may have, each client within its own share,
// the owner's request on a connection it authenticated finds a worker, and
// the strangers' that wait go on, in turn, once the owner's is answered.
TEST(Server, StrangersTakeAShareOfTheWorkersAndTheOwnersFindAWorker) {
  ServerOptions o;
  o.max_workers = 8;  // strangers may have 2 of them
  Blocks blocks;
  Running s(
      [&](ResponseWriter& w, Request& r) {
        blocks.Handle(w, r);
        Text(w, "up");
      },
      o);
  Client owner(s.addr());
  ASSERT_EQ(owner.Get("/", "X-Owner: 1\r\n").body, "up");
  constexpr int kStrangers = 12;  // more than all the workers
  std::vector<std::unique_ptr<Client>> strangers;
  for (int i = 0; i < kStrangers; ++i) {
    strangers.push_back(std::make_unique<Client>(s.addr(), testing::Dial{.from = testing::Apart(std::size_t(i))}));
    ASSERT_TRUE(strangers.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  blocks.WaitFor(2);
  EXPECT_EQ(owner.Get("/").body, "up");
  EXPECT_EQ(blocks.blocked.load(), 2);
  blocks.Open();
  for (auto& c : strangers) EXPECT_EQ(c->Read().body, "up");
}

// What strangers' handlers hold as they build their answers is bounded as
// the workers they may have are, and a burst of them that waits behind
// itself holds up its own requests, not one that comes after it: with 64
// requests, from as many clients, waiting for their 2 workers, one that
// comes once they have waited a second is answered while most still wait.
TEST(Server, ABurstOfStrangersHoldsUpItsOwnRequestsOnly) {
  ServerOptions o;
  o.max_workers = 16;  // strangers may have 2 of them
  const std::string answer = testing::Pattern(64 << 10, 12);
  std::atomic<int> building{0}, most{0}, done{0};
  Running s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path != "/build") return Text(w, "up");
        int now = ++building;
        for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
        }
        std::this_thread::sleep_for(100ms);  // builds its answer
        --building;
        (void)w.Write(answer);
        ++done;
      },
      o);
  constexpr int kBurst = 64;
  std::vector<std::unique_ptr<Client>> burst;
  for (int i = 0; i < kBurst; ++i) {
    burst.push_back(std::make_unique<Client>(s.addr(), testing::Dial{.from = testing::Apart(std::size_t(i))}));
    ASSERT_TRUE(burst.back()->Send("GET /build HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  std::this_thread::sleep_for(1100ms);  // the burst has waited the second past which its newest go first
  EXPECT_EQ(Client(s.addr(), testing::Dial{.from = testing::Apart(kBurst)}).Get("/").body, "up");
  EXPECT_LT(done.load(), kBurst * 3 / 4);
  for (auto& c : burst) EXPECT_EQ(c->Read().body.size(), answer.size());
  EXPECT_LE(most.load(), 2);
}

// Through a proxy whose requests name their client, each client it names
// counts apart: the proxy's connections are no client's of their own, the
// one past its share has its newest refused, and a connection the owner's
// request marked is a stranger's again for another client's request.
TEST(Server, ThroughAProxyEachClientItNamesCountsApart) {
  ServerOptions o;
  o.max_connections = 128;  // a client's share: 8 connections and 4 requests in handlers
  o.max_workers = 64;
  o.proxy = [](std::string_view addr) { return addr == "127.0.0.1"; };
  o.client = [](const Request& r) { return r.header.Get("X-Forwarded-For"); };
  Blocks blocks;
  Running s(
      [&](ResponseWriter& w, Request& r) {
        blocks.Handle(w, r);
        Text(w, "up");
      },
      o);
  std::vector<std::unique_ptr<Client>> proxy;
  for (int i = 0; i < 12; ++i) proxy.push_back(std::make_unique<Client>(s.addr()));
  auto as = [](std::string_view client) { return fmt::format("X-Forwarded-For: {}\r\n", client); };
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(proxy[i]->Send(fmt::format("GET /block HTTP/1.1\r\nHost: x\r\n{}\r\n", as("203.0.113.7"))));
  blocks.WaitFor(4);
  EXPECT_EQ(proxy[4]->Get("/", as("203.0.113.7")).status, 503);
  EXPECT_EQ(proxy[5]->Get("/", as("203.0.113.8")).body, "up");
  EXPECT_EQ(proxy[6]->Get("/", "X-Owner: 1\r\n" + as("198.51.100.1")).body, "up");
  EXPECT_EQ(proxy[6]->Get("/", as("203.0.113.7")).status, 503);
  EXPECT_EQ(proxy[11]->Get("/", as("203.0.113.9")).body, "up");
  blocks.Open();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(proxy[i]->Read().body, "up");
}

TEST(Server, StalledLargeHeadersStayWithinTheBudget) {
  ServerOptions o;
  o.header_budget = 1 << 20;
  o.read_header_timeout = 3s;
  Running s([](ResponseWriter& w, Request&) { Text(w, "up"); }, o);
  constexpr int kStalled = 24;
  std::string half = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(200 * 1024, 'a');  // never ends
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(std::make_unique<Client>(s.addr()));
    stalled.back()->Send(half);
  }
  EXPECT_EQ(Client(s.addr()).Get("/").body, "up");  // a normal request still passes
  EXPECT_LE(s.server().Stats().header_bytes, o.header_budget);
  int refused = 0;
  for (auto& c : stalled) {
    auto r = c->Read();  // 431 at once, or the end of the connection at the header deadline
    if (r.status == 431) ++refused;
    else EXPECT_EQ(r.status, 0);
  }
  EXPECT_GE(refused, kStalled - 8);
  stalled.clear();
  for (int i = 0; i < 500 && s.server().Stats().header_bytes > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.server().Stats().header_bytes, 0u);  // every buffer was given back
}

// Clients that stop reading their answers hold no worker: what the socket
// does not take is written by the connection's loop as they read on, a file
// read as it goes, and each answer's bytes are held once.
template <class Server, class Connect>
void StalledReadersHoldNoWorker(Connect connect) {
  testutil::TempDir dir;
  const std::string file = testing::Pattern(24 << 20, 1), memory = testing::Pattern(12 << 20, 2);
  std::ofstream(dir / "big.bin", std::ios::binary) << file;
  auto fs = DirFS(dir.path());
  ServerOptions o;
  o.max_workers = 4;
  o.answer_budget = std::size_t(128) << 20;
  std::atomic<int> done{0};
  Server s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/file") {
          ServeContent(w, r, "big.bin", std::nullopt, std::move(*fs->Open("big.bin")));
        } else if (r.path == "/memory") {
          w.header().Set("Content-Type", "application/octet-stream");
          (void)w.Write(memory);
        } else {
          return Text(w, "up");
        }
        ++done;
      },
      o);
  constexpr int kStalled = 8;
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    stalled.push_back(connect(s.addr(), testing::Apart(i)));
    stalled.back()->Send(fmt::format("GET /{} HTTP/1.1\r\nHost: x\r\n\r\n", i % 2 ? "file" : "memory"));
  }
  // Every handler returns though nobody reads: twice as many as there are
  // workers. (Bounded only so that a fault fails rather than hangs.)
  for (int i = 0; i < 6000 && done < kStalled; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done, kStalled);
  EXPECT_EQ(connect(s.addr(), testing::Apart(kStalled))->Get("/").body, "up");  // a ninth request
  EXPECT_LE(s.server().Stats().answer_bytes, kStalled / 2 * memory.size());
  for (int i = 0; i < kStalled; ++i) {
    auto r = stalled[i]->Read();
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_TRUE(r.body == (i % 2 ? file : memory)) << i << ": " << r.body.size() << " bytes";
  }
  for (int i = 0; i < 500 && s.server().Stats().answer_bytes > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.server().Stats().answer_bytes, 0u);
}

TEST(Server, ReadersThatStopHoldNoWorker) {
  StalledReadersHoldNoWorker<Running>([](const std::string& addr, const std::string& from) {
    return std::make_unique<Client>(addr, testing::Dial{.rcvbuf = 4096, .from = from});
  });
}

TEST(Server, ReadersThatStopHoldNoWorkerOverTLS) {
  StalledReadersHoldNoWorker<testing::RunningTLS>([](const std::string& addr, const std::string& from) {
    return std::make_unique<Client>(std::make_unique<testing::TLSClient>(addr, "\x08http/1.1", 20s, nullptr, from));
  });
}

// Answers that wait for readers who stopped reading hold within the budget
// and a small share for each connection: past it the answers that have
// waited longest are ended to make room, so no handler waits on another's
// reader, and a reader who reads gets its answer whole. The last answer,
// with no other left to end, waits for its own reader until the stall
// time-out. (The answers are larger than what the kernel takes into a
// socket's send queue.)
TEST(Server, WaitingAnswersStayWithinTheBudget) {
  const std::string memory = testing::Pattern(16 << 20, 6);
  ServerOptions o;
  o.max_workers = 4;
  o.answer_budget = 1 << 20;
  o.write_stall_timeout = 2s;
  std::atomic<int> done{0};
  Running s(
      [&](ResponseWriter& w, Request& r) {
        if (r.path != "/memory") return Text(w, "up");
        w.header().Set("Content-Type", "application/octet-stream");
        (void)w.Write(memory);
        ++done;
      },
      o);
  constexpr int kReaders = 8;
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < kReaders; ++i) {
    stalled.push_back(std::make_unique<Client>(s.addr(), testing::Dial{.rcvbuf = 4096, .from = testing::Apart(i)}));
    stalled.back()->Send("GET /memory HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // What the answers hold, looked at while they are written. (Bounded only
  // so that a fault fails rather than hangs.)
  std::size_t most = 0;
  for (int i = 0; i < 60000 && done < kReaders; ++i) {
    most = std::max(most, s.server().Stats().answer_bytes);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(done, kReaders);
  // Each connection's share, and a piece for each worker: writers that see
  // room at once may each put theirs in before the others' count.
  EXPECT_LE(most, o.answer_budget + (kReaders + o.max_workers) * 64 * 1024);
  EXPECT_EQ(Client(s.addr()).Get("/").body, "up");
  auto r = Client(s.addr()).Get("/memory");
  EXPECT_TRUE(r.status == 200 && r.body == memory) << r.body.size() << " bytes";
}

// A writer never waits on its client for room another's answer holds: with
// the budget held by an answer whose handler goes on (nothing that can be
// ended), writers of answers smaller than the budget go on past it, their
// handlers end though their readers have stopped, and what waits is ended,
// the longest waiting first, until the queues are within the budget. (The
// answers are larger than what the kernel takes into a socket's send
// queue.)
TEST(Server, WritersOfStoppedReadersNeverWaitForRoom) {
  const std::string hold = testing::Pattern(24 << 20, 7), big = testing::Pattern(16 << 20, 8);
  ServerOptions o;
  o.max_workers = 8;
  o.loops = 2;
  o.answer_budget = std::size_t(32) << 20;
  o.write_stall_timeout = 600s;  // a writer waiting on its client would outlast the test
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, open = false;
  std::atomic<int> done{0};
  Running s(
      [&](ResponseWriter& w, Request& r) {
        w.header().Set("Content-Type", "application/octet-stream");
        if (r.path == "/hold") {
          (void)w.Write(hold);
          std::unique_lock lock(mu);
          held = true;
          cv.notify_all();
          cv.wait(lock, [&] { return open; });
          return;
        }
        if (r.path != "/big") return Text(w, "up");
        (void)w.Write(big);
        ++done;
      },
      o);
  auto holder = std::make_unique<Client>(s.addr(), 4096);
  holder->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  {
    // (Bounded only so that a fault fails rather than hangs.)
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return held; }));
  }
  constexpr int kReaders = 4;
  std::vector<std::unique_ptr<Client>> stalled;
  for (int i = 0; i < kReaders; ++i) {
    stalled.push_back(std::make_unique<Client>(s.addr(), testing::Dial{.rcvbuf = 4096, .from = testing::Apart(i)}));
    stalled.back()->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (int i = 0; i < 6000 && done < kReaders; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done, kReaders);
  for (int i = 0; i < 500 && s.server().Stats().answer_bytes > o.answer_budget; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(s.server().Stats().answer_bytes, o.answer_budget);
  EXPECT_EQ(Client(s.addr()).Get("/").body, "up");
  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
  auto r = holder->Read();
  EXPECT_TRUE(r.status == 200 && r.body == hold) << r.body.size() << " bytes";
}

// Runs as a child of the tests below (the variables name the file limit, the
// number of loops and whether it serves TLS): serves with the soft open-file
// limit lowered, the address on stdout, until stdin ends. "/work" opens
// what a request's own work might (an engine's pipes, a file) and says
// whether it could; "/file" serves a file of 4 MB; "/stats" says how often
// the server met the limit and how often "/file" could not open its file.
TEST(ServerChild, ServesUnderALowFileLimit) {
  const char* limit = std::getenv("VELMO_HTTP_CHILD_NOFILE");
  if (!limit) GTEST_SKIP() << "run by the tests of the descriptor cap";
  testutil::TempDir dir;
  std::ofstream(dir / "big.bin", std::ios::binary) << testing::Pattern(4 << 20, 3);
  auto fs = DirFS(dir.path());
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = std::stoul(limit);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &rl), 0);
  ServerOptions o;
  o.loops = std::stoul(std::getenv("VELMO_HTTP_CHILD_LOOPS"));
  std::atomic<int> unopened{0};
  std::function<std::vector<std::string>()> log;
  auto handler = [&](ResponseWriter& w, Request& r) {
    if (r.path == "/upload") {
      auto body = ReadAll(*r.body);
      w.WriteHeader(201);
      (void)w.Write(body ? fmt::format("got {}", body->size()) : body.error().Text());
      return;
    }
    if (r.path == "/file") {
      auto f = fs->Open("big.bin");
      if (!f) {
        ++unopened;
        return TextError(w, f.error().Text(), 500);
      }
      return ServeContent(w, r, "big.bin", std::nullopt, std::move(*f));
    }
    if (r.path == "/stats") {
      auto lines = log();
      auto limited = std::count_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.find("Too many open files") != l.npos; });
      return Text(w, fmt::format("limit met {}, files unopened {}", limited, unopened.load()));
    }
    if (r.path != "/work") return Text(w, "up");
    std::vector<int> fds;
    for (int i = 0; i < 8; ++i) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) break;
      fds.insert(fds.end(), {p[0], p[1]});
    }
    int f = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    bool ok = fds.size() == 16 && f >= 0;
    for (int fd : fds) ::close(fd);
    if (f >= 0) ::close(f);
    Text(w, ok ? "opened" : "out of descriptors");
  };
  auto serve = [&](auto& s) {
    log = [&s] { return s.log(); };
    std::cout << "addr " << s.addr() << std::endl;
    char c;
    while (::read(0, &c, 1) > 0) {
    }
  };
  if (std::getenv("VELMO_HTTP_CHILD_TLS")) {
    testing::RunningTLS s(handler, o);
    serve(s);
  } else {
    Running s(handler, o);
    serve(s);
  }
}

// The child above, serving under `limit` open files with `loops` loops.
class LowLimitServer {
 public:
  LowLimitServer(int limit, int loops, bool tls = false) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env = {"VELMO_HTTP_CHILD_NOFILE=" + std::to_string(limit),
                                    "VELMO_HTTP_CHILD_LOOPS=" + std::to_string(loops)};
    if (tls) env.push_back("VELMO_HTTP_CHILD_TLS=1");
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=ServerChild.ServesUnderALowFileLimit";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    int spawned = posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    if (spawned != 0) pid_ = 0;
    std::string seen;
    char buf[256];
    while (pid_ && addr_.empty()) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, -1) <= 0) break;
      auto n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;  // the child did not start
      seen.append(buf, std::size_t(n));
      if (auto at = seen.find("addr "); at != std::string::npos) {
        auto end = seen.find('\n', at);
        if (end != std::string::npos) addr_ = seen.substr(at + 5, end - at - 5);
      }
    }
    ::close(out[0]);
  }
  ~LowLimitServer() { Wait(); }
  const std::string& addr() const { return addr_; }
  // Ends the child (it ends with its input): whether it exited cleanly,
  // which a sanitizer's report would not.
  bool Wait() {
    if (stdin_ >= 0) ::close(std::exchange(stdin_, -1));
    if (pid_ > 0) ::waitpid(std::exchange(pid_, 0), &status_, 0);
    return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }

 private:
  pid_t pid_ = 0;
  int stdin_ = -1;
  int status_ = -1;
  std::string addr_;
};

// What the owner's requests find beside clients that hold what they may:
// the server answers, its own work opens what it needs, a file is served
// whole, and the server never met the limit.
template <class Connect>
void OwnerIsServed(const std::string& addr, Connect connect) {
  EXPECT_EQ(connect(addr)->Get("/").body, "up");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(connect(addr)->Get("/work").body, "opened");
  auto f = connect(addr)->Get("/file");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body.size(), std::size_t(4 << 20));
  EXPECT_EQ(connect(addr)->Get("/stats").body, "limit met 0, files unopened 0");
}

std::unique_ptr<Client> PlainClient(const std::string& addr) { return std::make_unique<Client>(addr); }

// Connections take descriptors only as far as the server's own work (its
// loops' sets, what requests open) leaves them: past that, the longest
// waiting one makes room before any call runs out, however many loops the
// server has.
TEST(Server, ServesMoreConnectionsThanTheFileLimitAllows) {
  for (int loops : {2, 16, 64}) {
    SCOPED_TRACE(fmt::format("{} loops", loops));
    // The limit grows with the loops, whose sets take a few descriptors each.
    const int limit = 128 + 4 * loops, connections = 3 * limit;
    if (RaiseOpenFileLimit() < std::size_t(connections + 200)) GTEST_SKIP() << "the open-file limit is too low";
    LowLimitServer child(limit, loops);
    ASSERT_FALSE(child.addr().empty()) << "the child did not start";
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < connections; ++i) {
      held.push_back(std::make_unique<Client>(child.addr(), testing::Dial{.from = testing::Apart(i)}));
      ASSERT_TRUE(held.back()->connected());
    }
    // Served without the server ever running out: it made room before.
    OwnerIsServed(child.addr(), PlainClient);
    held.clear();
    EXPECT_TRUE(child.Wait()) << "the child failed";
  }
}

// Answers that wait for readers who stopped reading hold their files' descriptors
// as well as their sockets: both count against what clients may hold, so
// the longest waiting reader is closed to make room, or a request refused
// (503) when none waits, and the owner's requests find what they need.
TEST(Server, ReadersThatStopShareTheDescriptorCap) {
  constexpr int kLimit = 256, kReaders = 150;  // twice the descriptors the cap leaves them
  if (RaiseOpenFileLimit() < std::size_t(kReaders + 200)) GTEST_SKIP() << "the open-file limit is too low";
  LowLimitServer child(kLimit, 2);
  ASSERT_FALSE(child.addr().empty()) << "the child did not start";
  std::vector<std::unique_ptr<Client>> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.push_back(std::make_unique<Client>(child.addr(), testing::Dial{.rcvbuf = 4096, .from = testing::Apart(i)}));
    readers.back()->Send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Each reads the start of its answer and no more, or finds its
  // connection closed to make room.
  for (auto& r : readers) {
    std::string head = r->ReadSome();
    EXPECT_TRUE(head.empty() || head.starts_with("HTTP/1.1 200 ") || head.starts_with("HTTP/1.1 503 "))
        << head.substr(0, head.find('\r'));
  }
  OwnerIsServed(child.addr(), PlainClient);
  readers.clear();
  EXPECT_TRUE(child.Wait()) << "the child failed";
}

// The same over HTTP/2, whose streams wait with a window of 0: a few
// connections asking for all the streams they may have, and many
// connections opened first, each then asking for as many.
TEST(Server, StreamsThatWaitShareTheDescriptorCap) {
  constexpr int kLimit = 256, kStreams = 100;
  if (RaiseOpenFileLimit() < 600) GTEST_SKIP() << "the open-file limit is too low";
  std::signal(SIGPIPE, SIG_IGN);  // the server may close a connection the test still writes to
  LowLimitServer child(kLimit, 2, /*tls=*/true);
  ASSERT_FALSE(child.addr().empty()) << "the child did not start";
  std::vector<std::int32_t> ids;
  for (int i = 0; i < kStreams; ++i) ids.push_back(2 * i + 1);
  for (int connections : {2, 12}) {
    SCOPED_TRACE(fmt::format("{} connections", connections));
    std::vector<std::unique_ptr<testing::H2Client>> waiting;
    for (int i = 0; i < connections; ++i) {
      waiting.push_back(std::make_unique<testing::H2Client>(child.addr(), 20s, nullptr, testing::Apart(i)));
      ASSERT_TRUE(waiting.back()->Preface({{4 /* SETTINGS_INITIAL_WINDOW_SIZE */, 0}}));
    }
    for (auto& c : waiting)
      for (auto id : ids) c->Request(id, testing::H2Client::RequestFields("GET", "/file"), true);
    // Every stream is answered and waits, or is refused; a connection may
    // be closed to make room.
    for (auto& c : waiting)
      for (auto& [id, r] : c->AwaitHeaders(ids))
        EXPECT_TRUE(r.status == 200 || r.reset) << "stream " << id << ": " << r.status;
    OwnerIsServed(child.addr(), [](const std::string& addr) {
      return std::make_unique<Client>(std::make_unique<testing::TLSClient>(addr, "\x08http/1.1"));
    });
  }
  EXPECT_TRUE(child.Wait()) << "the child failed";
}

// Strangers who open connection after connection and send nothing make the
// server close connections for room all along. The owner's transfers that
// move meanwhile, slowly, are never among them: uploads over HTTP/1.1 and
// HTTP/2 and a download.
TEST(Server, TransfersThatMoveAreNotClosedForRoom) {
  constexpr int kLimit = 256, kStrangers = 600;  // the cap leaves clients about 170
  if (RaiseOpenFileLimit() < std::size_t(kStrangers + 200)) GTEST_SKIP() << "the open-file limit is too low";
  std::signal(SIGPIPE, SIG_IGN);
  LowLimitServer child(kLimit, 2, /*tls=*/true);
  ASSERT_FALSE(child.addr().empty()) << "the child did not start";
  const std::string& addr = child.addr();
  auto h1 = [&] { return Client(std::make_unique<testing::TLSClient>(addr, "\x08http/1.1")); };
  constexpr std::size_t kPiece = 4096;
  constexpr int kPieces = 60;  // 240 KiB in a few seconds, within a stream's window
  const std::string piece(kPiece, 'u');
  auto slowly = [] { std::this_thread::sleep_for(40ms); };

  // The transfers begin before the strangers come.
  Client upload = h1();
  ASSERT_TRUE(upload.Send(fmt::format("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", kPiece * kPieces)));
  testing::H2Client upload2(addr);
  ASSERT_TRUE(upload2.Preface());
  auto fields = testing::H2Client::RequestFields("POST", "/upload");
  fields.emplace_back("content-length", std::to_string(kPiece * kPieces));
  ASSERT_TRUE(upload2.Request(1, fields, false));
  Client download = h1();
  ASSERT_TRUE(download.Send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n"));

  std::atomic<bool> done{false};
  std::atomic<int> opened{0};
  std::thread strangers([&] {
    std::deque<std::unique_ptr<Client>> held;
    while (!done) {
      held.push_back(std::make_unique<Client>(addr, testing::Dial{.from = testing::Apart(std::size_t(opened.load()))}));
      if (held.size() > std::size_t(kStrangers)) held.pop_front();
      ++opened;
      std::this_thread::sleep_for(2ms);
    }
  });
  auto sent = std::async(std::launch::async, [&] {
    for (int i = 0; i < kPieces; ++i, slowly())
      if (!upload.Send(piece)) return false;
    return true;
  });
  auto sent2 = std::async(std::launch::async, [&] {
    for (int i = 0; i < kPieces; ++i, slowly())
      if (!upload2.Send(0 /* DATA */, i + 1 == kPieces ? 1 /* END_STREAM */ : 0, 1, piece)) return false;
    return true;
  });
  std::string got;
  for (std::string more; got.size() < std::size_t(4 << 20) + 4096 && !(more = download.ReadSome()).empty();) {
    if (got.size() / (64 << 10) != (got.size() + more.size()) / (64 << 10)) slowly();  // about as long as the uploads
    got += more;
  }
  EXPECT_TRUE(sent.get());
  EXPECT_TRUE(sent2.get());
  auto up = upload.Read();
  auto up2 = upload2.Await(1);
  done = true;
  strangers.join();
  EXPECT_GT(opened.load(), kStrangers / 2) << "the strangers did not fill the cap";
  EXPECT_EQ(up.status, 201);
  EXPECT_EQ(up.body, fmt::format("got {}", kPiece * kPieces));
  EXPECT_EQ(up2.status, 201);
  EXPECT_EQ(up2.body, fmt::format("got {}", kPiece * kPieces));
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 ")) << got.substr(0, 40);
  auto body = got.find("\r\n\r\n");
  EXPECT_EQ(body == std::string::npos ? 0 : got.size() - body - 4, std::size_t(4 << 20));
  EXPECT_TRUE(child.Wait()) << "the child failed";
}

// A reader on a slow link keeps taking its answer from the kernel's queue,
// which holds more than the reader takes in the stall time-out, so the
// socket is not writable for long: it is kept while it reads, and one that
// stops reading is cut.
TEST(Server, ReadersOnASlowLinkAreKeptWhileTheyRead) {
  testutil::TempDir dir;
  std::ofstream(dir / "big.bin", std::ios::binary) << testing::Pattern(32 << 20, 5);
  auto fs = DirFS(dir.path());
  ServerOptions o;
  o.write_stall_timeout = 4s;  // a few of the window updates a small receive buffer makes
  Running s(
      [&](ResponseWriter& w, Request& r) {
        return ServeBig(*fs, w, r);
      },
      o);
  // Two that take about 3 KB and 8 KB a second, through a small receive
  // buffer, and one that takes its first bytes and no more.
  struct Reader {
    std::chrono::milliseconds every;
    std::unique_ptr<Client> c;
    std::size_t got = 0;
  };
  std::vector<Reader> readers;
  for (auto every : {330ms, 125ms, 0ms}) {
    readers.push_back({every, std::make_unique<Client>(s.addr(), 4096)});
    ASSERT_TRUE(readers.back().c->Send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  auto read = [](Reader& r) {
    char buf[1024];
    auto n = r.c->stream().Read(buf, std::chrono::steady_clock::now() + testing::kGuard);
    if (!n || *n == 0) return false;
    r.got += *n;
    return true;
  };
  for (auto& r : readers) ASSERT_TRUE(read(r));
  // A closed connection's reader would still read for minutes what the
  // kernel holds for it: the server's count of connections tells.
  std::atomic<bool> done{false};
  std::vector<std::future<bool>> steady;
  for (int i = 0; i < 2; ++i)
    steady.push_back(std::async(std::launch::async, [&, i] {
      while (!done) {
        std::this_thread::sleep_for(readers[std::size_t(i)].every);
        if (!read(readers[std::size_t(i)])) return false;  // each read is of a kilobyte at most
      }
      return true;
    }));
  for (auto guard = std::chrono::steady_clock::now() + 60s;  // generous: the stopped one is cut
       s.server().Stats().connections > 2 && std::chrono::steady_clock::now() < guard;)
    std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(3 * o.write_stall_timeout);
  EXPECT_EQ(s.server().Stats().connections, 2u);
  done = true;
  for (auto& f : steady) EXPECT_TRUE(f.get());
}

// Readers behind a small receive buffer, whose kernel lets the answer go in
// chunks of a few KB, are kept while they read at the pace or just above it,
// however the chunks fall; one below the pace is cut. The rates and the
// stall time-out are 240 bytes a second and 60 s sped up 32 times, so that
// 400 s of reading take 12.5 s.
TEST(Server, ReadersJustAboveThePaceAreKept) {
  constexpr int kSpeed = 32;
  testutil::TempDir dir;
  const std::string file = testing::Pattern(4 << 20, 9);
  std::ofstream(dir / "big.bin", std::ios::binary) << file;
  auto fs = DirFS(dir.path());
  ServerOptions o;
  o.min_rate = 240 * kSpeed;
  o.write_stall_timeout = std::chrono::seconds(60) / kSpeed;
  Running s(
      [&](ResponseWriter& w, Request& r) {
        return ServeBig(*fs, w, r);
      },
      o);
  struct Reader {
    int rate;  // bytes a second, before the speed-up
    std::unique_ptr<Client> c;
    std::size_t got = 0;
    bool failed = false;
  };
  std::vector<Reader> readers;
  for (int rate : {250, 260, 280, 300, 200}) {
    readers.push_back({rate, std::make_unique<Client>(s.addr(), testing::Dial{.rcvbuf = 4096, .mss = 1448,
                                                                              .from = testing::Apart(readers.size())})});
    ASSERT_TRUE(readers.back().c->Send("GET /file HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Each reads what its rate allows every half second (sped up), until told
  // to stop.
  std::atomic<bool> stop{false};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> reading;
  for (auto& r : readers)
    reading.emplace_back([&, &r = r] {
      char buf[4096];
      for (auto tick = start; !stop; std::this_thread::sleep_until(tick += 500ms / kSpeed)) {
        auto due = std::size_t(double(r.rate * kSpeed) *
                               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        while (r.got < due && !r.failed) {
          auto n = r.c->stream().Read(std::span(buf, std::min(sizeof buf, due - r.got)),
                                      std::chrono::steady_clock::now() + testing::kGuard);
          if (!n || *n == 0) r.failed = true;
          else r.got += *n;
        }
      }
    });
  // Those at the pace or above it are kept for 400 s (twice the time in
  // which the kernel's chunks once cut them); the one below it is cut (its
  // connection ends, though the kernel still holds some of its answer).
  auto kept = start + 400s / kSpeed, guard = start + 1200s / kSpeed;  // generous: near 360 s
  while (std::chrono::steady_clock::now() < guard &&
         (s.server().Stats().connections > 4 || std::chrono::steady_clock::now() < kept))
    std::this_thread::sleep_for(10ms);
  stop = true;
  for (auto& t : reading) t.join();
  EXPECT_EQ(s.server().Stats().connections, 4u);
  // What the connections carried, read at once: the whole answer for those
  // kept, less for the one cut.
  for (auto& r : readers) {
    std::size_t all = r.got;  // the head and as much of the body as came
    for (std::string more; all <= file.size() && !(more = r.c->ReadSome()).empty();) all += more.size();
    if (r.rate >= 240) {
      EXPECT_FALSE(r.failed) << r.rate << " B/s";
      EXPECT_GT(all, file.size()) << r.rate << " B/s: cut after " << r.got << " bytes";
    } else {
      EXPECT_LT(all, file.size()) << r.rate << " B/s: kept";
    }
  }
}

TEST(Listen, ReportsTheAddressAndThePlatformsError) {
  auto ln = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  EXPECT_TRUE(ln->Addr().starts_with("127.0.0.1:"));
  EXPECT_NE(ln->Addr(), "127.0.0.1:0");
  auto again = Listen("tcp", ln->Addr());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "listen tcp " + ln->Addr() + ": bind: address already in use");
  EXPECT_EQ(ErrnoOf(again.error()), EADDRINUSE);
  auto local = Listen("tcp", "localhost:0");
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->Addr().starts_with("127.0.0.1:"));
  EXPECT_FALSE(Listen("tcp", "127.0.0.1"));
}

}  // namespace
}  // namespace velmo::http
