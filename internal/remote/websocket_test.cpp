/*
 * Drives the client over connections to a FakePeer whose lambda plays the relay's side of one
 * connection byte by byte, while the test body dials, reads and writes. Most tests have the peer
 * read the upgrade request, accept it, send hand-built frames and record what comes back. A
 * std::promise carries that record to the test body, and waiting on its future also orders the two
 * sides, so nothing is compared before the peer has seen it. The tests climb through the layers:
 * URL parsing, the handshake with and without TLS, the frame rules of Conn, then Stream's view of
 * the same messages as bytes.
 */
#include "remote/websocket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "remote/fakerelay_test.hpp"

namespace velmo::remote::ws {
namespace {

using testing::FakePeer;
using testing::Peer;
using namespace std::chrono_literals;

// Checks the defaults ParseEndpoint fills in. A missing port becomes 443 for wss and https and 80
// for ws, a missing path becomes "/", the scheme matches in upper case too, and Address puts the
// brackets back around an IPv6 host. The target keeps "%2F" undecoded, since decoding it would
// change the route the relay sees.
TEST(Endpoint, PortsSchemesAndLiterals) {
  struct Case {
    std::string url;
    bool tls;
    std::string address, target;
  } cases[] = {
      {"wss://relay.example/v1/serve?route=a%2Fb", true, "relay.example:443", "/v1/serve?route=a%2Fb"},
      {"https://relay.example", true, "relay.example:443", "/"},
      {"ws://[::1]/v1/accept", false, "[::1]:80", "/v1/accept"},
      {"http://relay.example:8080/x", false, "relay.example:8080", "/x"},
      {"WS://127.0.0.1:9/", false, "127.0.0.1:9", "/"},
  };
  for (const auto& c : cases) {
    auto e = ParseEndpoint(c.url);
    ASSERT_TRUE(e) << c.url << ": " << e.error().Text();
    EXPECT_EQ(e->tls, c.tls) << c.url;
    EXPECT_EQ(e->Address(), c.address) << c.url;
    EXPECT_EQ(e->target, c.target) << c.url;
  }
  // Without a scheme there is no way to choose TLS or a port, so the URL is refused rather than
  // guessed at. In the next line "80x" must fail as a whole and not be read as port 80.
  EXPECT_FALSE(ParseEndpoint("relay.example/v1"));
  EXPECT_FALSE(ParseEndpoint("ws://relay.example:80x/"));
}

TEST(Dial, SendsTheUpgradeAndTheCallersHeaders) {
  std::promise<std::string> seen;
  FakePeer fake([&](Peer& p) {
    auto req = p.ReadRequest();
    seen.set_value(req);
    p.Accept(req);
    // Keeps the peer in its lambda until the client sends something or goes away, so that the
    // connection is still open while the test looks at the request.
    p.ReadFrame();
  });
  http::Header h;
  h.Set("Authorization", "Bearer t0k");
  // One of the four headers the handshake owns. The check for "nonsense" below shows that the
  // caller's value is dropped, not sent as a second Upgrade line that a lookup by name could miss.
  h.Set("Upgrade", "nonsense");  // replaced
  auto c = Dial(Context(), fake.URL("/v1/serve?route=abc"), h);
  ASSERT_TRUE(c) << c.error().Text();
  auto req = seen.get_future().get();
  EXPECT_TRUE(req.starts_with("GET /v1/serve?route=abc HTTP/1.1\r\n")) << req;
  EXPECT_EQ(Peer::Header(req, "Host"), "127.0.0.1:" + std::to_string(fake.port()));
  EXPECT_EQ(Peer::Header(req, "Authorization"), "Bearer t0k");
  EXPECT_EQ(Peer::Header(req, "Upgrade"), "websocket");
  EXPECT_EQ(Peer::Header(req, "Sec-WebSocket-Version"), "13");
  // The key is 16 random bytes in base64, which with padding makes 24 characters.
  EXPECT_EQ(Peer::Header(req, "Sec-WebSocket-Key").size(), 24u);
  EXPECT_EQ(req.find("nonsense"), std::string::npos);
  (void)(*c)->Close();  // the test is done with it; how it closes is not under test
}

// Plays one canned answer per case and checks how Dial sorts it: a connection, ErrBadAnswer for a
// 101 that fails the checks, or a StatusError for another status. The Upgrade value is compared
// without regard to case, and both it and the accept value are required. The refusal cases cover a
// body with a length, one beyond the 512 bytes kept, and a chunked one.
TEST(Dial, JudgesTheAnswer) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& key)> answer;
    int status;  // 0: success, -1: a bad answer, else a StatusError
    std::string body;
  } cases[] = {
      {"mixed-case Upgrade",
       [](const std::string& k) {
         return "HTTP/1.1 101 OK\r\nUpgrade: WebSocket\r\nSec-WebSocket-Accept: " + AcceptFor(k) + "\r\n\r\n";
       },
       0, ""},
      {"wrong accept",
       [](const std::string&) {
         return std::string("HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: AAAA\r\n\r\n");
       },
       -1, ""},
      {"no Upgrade",
       [](const std::string& k) { return "HTTP/1.1 101 OK\r\nSec-WebSocket-Accept: " + AcceptFor(k) + "\r\n\r\n"; },
       -1, ""},
      {"a refusal's body trimmed",
       [](const std::string&) { return std::string("HTTP/1.1 401 Unauthorized\r\nContent-Length: 9\r\n\r\n  nope \r\n"); },
       401, "nope"},
      {"a long body cut at 512",
       [](const std::string&) {
         return "HTTP/1.1 409 Conflict\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'x');
       },
       409, std::string(512, 'x')},
      {"a chunked body",
       [](const std::string&) {
         // The chunks hold "busy " (5 bytes) and "now" (3 bytes). The expected "busy now" shows
         // that the chunk sizes are stripped and that trimming works on the joined body, because
         // trimming each chunk would lose the inner space.
         return std::string("HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nbusy \r\n3\r\nnow\r\n0\r\n\r\n");
       },
       503, "busy now"},
  };
  for (const auto& c : cases) {
    FakePeer fake([&](Peer& p) {
      auto req = p.ReadRequest();
      // The answer is built from the key in this very request, since a valid Sec-WebSocket-Accept
      // depends on it and each Dial sends its own key.
      p.Send(c.answer(Peer::Header(req, "Sec-WebSocket-Key")));
      p.Ended(2000);
    });
    auto conn = Dial(Context(), fake.URL(), {});
    if (c.status == 0) {
      ASSERT_TRUE(conn) << c.name << ": " << conn.error().Text();
      (void)(*conn)->Close();  // the test is done with it; how it closes is not under test
    } else if (c.status < 0) {
      ASSERT_FALSE(conn) << c.name;
      EXPECT_TRUE(conn.error().Is(ErrBadAnswer())) << c.name << ": " << conn.error().Text();
    } else {
      ASSERT_FALSE(conn) << c.name;
      auto* se = AsStatusError(conn.error());
      ASSERT_NE(se, nullptr) << c.name << ": " << conn.error().Text();
      EXPECT_EQ(se->Status, c.status) << c.name;
      EXPECT_EQ(se->Body, c.body) << c.name;
      EXPECT_EQ(conn.error().Text(), "websocket handshake: " + std::to_string(c.status) + " " + c.body);
    }
  }
}

// The peer takes the request and stays silent, so only the context can end the handshake. The
// error has to be the context's own deadline error, and the 2 s bound lies between the 200 ms
// timeout and the 3000 ms given to the peer, which tells the two apart.
TEST(Dial, EndsWithItsContextWhenThePeerNeverAnswers) {
  FakePeer fake([](Peer& p) {
    p.ReadRequest();
    p.Ended(3000);
  });
  auto [ctx, cancel] = WithTimeout(Context(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto c = Dial(ctx, fake.URL(), {});
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(ErrDeadlineExceeded())) << c.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  cancel();
}

// wss: the relay's certificate is checked against the given roots and the
// URL's host name.
TEST(Dial, TLSChecksTheRelaysCertificate) {
  auto kp = testing::SelfSigned("localhost");
  std::shared_ptr<SSL_CTX> server(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  {
    // A memory BIO reads straight from the string it is given, so kp has to outlive it. The
    // context takes its own references to the certificate and the key, which is why both are freed
    // here at once.
    BIO* cb = BIO_new_mem_buf(kp.certPEM.data(), int(kp.certPEM.size()));
    BIO* kb = BIO_new_mem_buf(kp.keyPEM.data(), int(kp.keyPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(server.get(), cert);
    SSL_CTX_use_PrivateKey(server.get(), key);
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
  }
  FakePeer fake([&](Peer& p) {
    SSL* ssl = SSL_new(server.get());
    SSL_set_fd(ssl, p.fd);
    // This lambda also serves the two dials below that reject the certificate. There the handshake
    // does not complete, and the request and answer are skipped.
    if (SSL_accept(ssl) == 1) {
      std::string req;
      char buf[4096];
      // One SSL_read may return only part of the request, so the loop collects until the blank
      // line that ends the headers, or stops when the connection ends.
      while (req.find("\r\n\r\n") == std::string::npos) {
        int r = SSL_read(ssl, buf, sizeof buf);
        if (r <= 0) break;
        req.append(buf, std::size_t(r));
      }
      // The answer and the first frame leave in one write, so the client can receive frame bytes
      // together with the handshake. Conn must be handed those surplus bytes, or the Read below
      // would wait for a message that has already arrived.
      std::string answer = "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\nSec-WebSocket-Accept: " +
                           AcceptFor(Peer::Header(req, "Sec-WebSocket-Key")) + "\r\n\r\n" + Peer::Frame(0x81, "hi");
      SSL_write(ssl, answer.data(), int(answer.size()));
      // Waits for the client's close frame or the end of the connection before the session is torn
      // down.
      SSL_read(ssl, buf, sizeof buf);
    }
    // SSL_set_fd does not give the session ownership of the descriptor, so this frees the TLS
    // state and leaves p.fd open.
    SSL_free(ssl);
  });
  std::shared_ptr<SSL_CTX> trusting(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  {
    BIO* cb = BIO_new_mem_buf(kp.certPEM.data(), int(kp.certPEM.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(trusting.get()), cert);
    X509_free(cert);
    BIO_free(cb);
    // A fresh client context does not verify its peer. As the caller's context replaces the
    // default configuration, it has to ask for verification itself.
    SSL_CTX_set_verify(trusting.get(), SSL_VERIFY_PEER, nullptr);
  }
  std::string port = std::to_string(fake.port());
  auto c = Dial(Context(), "wss://localhost:" + port + "/v1/serve", {}, trusting.get());
  ASSERT_TRUE(c) << c.error().Text();
  auto m = (*c)->Read();
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->payload, "hi");
  (void)(*c)->CloseWith(1000, "");  // the test is done with it; how it closes is not under test

  // The same certificate under another name, and roots that lack it.
  auto wrongName = Dial(Context(), "wss://127.0.0.1:" + port + "/v1/serve", {}, trusting.get());
  ASSERT_FALSE(wrongName);
  EXPECT_NE(wrongName.error().Text().find("failed to verify certificate"), std::string::npos)
      << wrongName.error().Text();
  auto untrusted = Dial(Context(), "wss://localhost:" + port + "/v1/serve", {});
  // Here the name matches but no context is passed, so the system's roots apply, and they do not
  // hold the self-signed certificate.
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Text().find("failed to verify certificate"), std::string::npos)
      << untrusted.error().Text();
}

// What the client makes of the bytes a peer sends after the upgrade.
TEST(Conn, FrameRules) {
  const std::string big8 = [] {
    // 0x82 is a final binary frame, and 0x7f is an unmasked length field of 127, which announces a
    // 64-bit length in the next eight bytes.
    std::string f = "\x82\x7f";
    // The explicit size is needed because the bytes include zeros, where a plain literal would
    // end. 2^63 does not fit a signed 64-bit integer: taken as one it is negative and would pass a
    // simple "greater than the limit" test.
    f += std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8);  // 2^63
    return f;
  }();
  struct Case {
    std::string name;
    std::string bytes;
    // The message Read returns, or the close it ends with.
    std::optional<Message> message;
    // Used only when message is empty. 1005 stands for a close that carried no usable code.
    int closeCode;
    std::string closeReason;
    // What the client sends back first: opcode and payload (-1: nothing).
    int replyOp;
    // A close payload starts with its code in two big-endian bytes: "\x03\xf1" is 3 * 256 + 241 =
    // 1009, and "\x03\xea" is 1002. Where the reason begins with "a" it is joined on separately,
    // because "a" is a hex digit and would be read as part of the escape.
    std::string replyPayload;
  } cases[] = {
      {"reserved bits are ignored", Peer::Frame(0xF1, "hi"), Message{kText, "hi"}, 0, "", -1, ""},
      {"a masked server frame is unmasked", Peer::Frame(0x82, "data", true), Message{kBinary, "data"}, 0, "", -1, ""},
      {"a text message in three fragments around a ping",
       Peer::Frame(0x01, "one ") + Peer::Frame(0x00, "two ") + Peer::Frame(0x89, "p!") + Peer::Frame(0x80, "three"),
       Message{kText, "one two three"}, 0, "", kPong, "p!"},
      {"a fragmented ping is answered all the same", Peer::Frame(0x09, "frag") + Peer::Frame(0x81, "after"),
       Message{kText, "after"}, 0, "", kPong, "frag"},
      {"a pong is skipped", Peer::Frame(0x8A, "x") + Peer::Frame(0x82, "y"), Message{kBinary, "y"}, 0, "", -1, ""},
      {"invalid UTF-8 in a text message reaches the reader", Peer::Frame(0x81, "\xff\xfe"),
       Message{kText, "\xff\xfe"}, 0, "", -1, ""},
      {"1,048,577 bytes announced", Peer::Frame(0x82, "", false, 1048577), std::nullopt, 1009, "message too big",
       kClose, std::string("\x03\xf1message too big", 17)},
      {"a 2^63 length", big8, std::nullopt, 1009, "message too big", kClose,
       std::string("\x03\xf1message too big", 17)},
      {"a continuation with no message", Peer::Frame(0x80, "x"), std::nullopt, 1002,
       "a continuation with no message", kClose, std::string("\x03\xea", 2) + "a continuation with no message"},
      {"a new message inside another", Peer::Frame(0x01, "a") + Peer::Frame(0x81, "b"), std::nullopt, 1002,
       "a new message inside another", kClose, std::string("\x03\xea", 2) + "a new message inside another"},
      {"an unknown opcode", Peer::Frame(0x83, "x"), std::nullopt, 1002, "an unknown frame", kClose,
       std::string("\x03\xea", 2) + "an unknown frame"},
      {"a close with a reason", Peer::Close(1001, "going away"), std::nullopt, 1001, "going away", kClose,
       std::string("\x03\xe9", 2)},
      {"a close of one byte", Peer::Frame(0x88, "\x07"), std::nullopt, 1005, "", kClose, "\x07"},
      {"a close without payload", Peer::Frame(0x88, ""), std::nullopt, 1005, "", kClose, ""},
      {"a close carrying 1005 is answered without it", Peer::Close(1005), std::nullopt, 1005, "", kClose, ""},
  };
  for (const auto& c : cases) {
    std::promise<Peer::Got> reply;
    FakePeer fake([&](Peer& p) {
      auto req = p.ReadRequest();
      p.Accept(req);
      p.Send(c.bytes);
      // A case that expects no reply has to wait out the whole timeout, so it gets 300 ms. The
      // others return as soon as the frame arrives and can afford a generous 5 s.
      reply.set_value(p.ReadFrame(c.replyOp < 0 ? 300 : 5000));
      p.Ended(2000);
    });
    auto conn = Dial(Context(), fake.URL(), {});
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().Text();
    // Read itself sends the pong or the close frame while it looks for a message, so the reply
    // checked below exists only because of this call.
    auto m = (*conn)->Read();
    if (c.message) {
      ASSERT_TRUE(m) << c.name << ": " << m.error().Text();
      EXPECT_EQ(m->opcode, c.message->opcode) << c.name;
      EXPECT_EQ(m->payload, c.message->payload) << c.name;
    } else {
      ASSERT_FALSE(m) << c.name;
      auto* ce = AsCloseError(m.error());
      ASSERT_NE(ce, nullptr) << c.name << ": " << m.error().Text();
      EXPECT_EQ(ce->Code, c.closeCode) << c.name;
      EXPECT_EQ(ce->Reason, c.closeReason) << c.name;
      // After a close or a broken rule the connection is finished, not merely the one Read that
      // reported it.
      EXPECT_TRUE((*conn)->Closed()) << c.name;
    }
    auto got = reply.get_future().get();
    EXPECT_EQ(got.opcode, c.replyOp) << c.name;
    if (c.replyOp >= 0) {
      EXPECT_TRUE(got.masked) << c.name;
      EXPECT_TRUE(got.fin) << c.name;
      EXPECT_EQ(got.payload, c.replyPayload) << c.name;
    }
    (void)(*conn)->Close();  // the test is done with it; how it closes is not under test
  }
}

TEST(Conn, AWholeMessageBeyondTheLimitFailsTheConnection) {
  std::promise<Peer::Got> reply;
  FakePeer fake([&](Peer& p) {
    p.Accept(p.ReadRequest());
    // Each fragment has 60 bytes and passes a limit of 100 on its own. Only the running total of
    // 120 exceeds it, so the limit must count the message as it is put together.
    p.Send(Peer::Frame(0x02, std::string(60, 'a')) + Peer::Frame(0x80, std::string(60, 'b')));
    reply.set_value(p.ReadFrame());
  });
  auto conn = Dial(Context(), fake.URL(), {});
  ASSERT_TRUE(conn);
  (*conn)->SetReadLimit(100);
  auto m = (*conn)->Read();
  ASSERT_FALSE(m);
  ASSERT_NE(AsCloseError(m.error()), nullptr);
  EXPECT_EQ(AsCloseError(m.error())->Code, 1009);
  EXPECT_EQ(m.error().Text(), "websocket closed: 1009 message too big");
  EXPECT_EQ(reply.get_future().get().opcode, kClose);
}

// The payloads of 5, 300 and 70000 bytes need the three length forms of a frame: up to 125 in the
// header byte itself, up to 65535 in two further bytes, and eight bytes beyond that.
TEST(Conn, WritesMaskedFramesWithEachLengthFormAndClosesOnce) {
  std::promise<std::vector<Peer::Got>> frames;
  FakePeer fake([&](Peer& p) {
    p.Accept(p.ReadRequest());
    std::vector<Peer::Got> got;
    // Three writes and the close frame. The fifth read must time out with opcode -1, which shows
    // that neither the second close nor the late write reached the wire.
    for (int i = 0; i < 4; ++i) got.push_back(p.ReadFrame());
    got.push_back(p.ReadFrame(300));  // nothing after the close
    frames.set_value(got);
  });
  auto conn = Dial(Context(), fake.URL(), {});
  ASSERT_TRUE(conn);
  auto& c = **conn;
  ASSERT_TRUE(c.Write(kText, "short"));
  ASSERT_TRUE(c.Write(kBinary, std::string(300, 'm')));
  ASSERT_TRUE(c.Write(kBinary, std::string(70000, 'l')));
  EXPECT_TRUE(c.CloseWith(1000, "bye"));
  EXPECT_TRUE(c.Close());  // a second close succeeds and sends nothing
  // A write after the close has to report failure, so that a caller does not take the message for
  // sent.
  EXPECT_FALSE(c.Write(kText, "late"));
  auto got = frames.get_future().get();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].payload, "short");
  EXPECT_EQ(got[1].payload.size(), 300u);
  EXPECT_EQ(got[2].payload, std::string(70000, 'l'));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(got[i].masked && got[i].fin) << i;
  EXPECT_EQ(got[3].opcode, kClose);
  // 0x03e8 is 1000, followed by the reason as it was given.
  EXPECT_EQ(got[3].payload, std::string("\x03\xe8", 2) + "bye");
  EXPECT_EQ(got[4].opcode, -1);
}

TEST(Stream, SplitsWritesAt256KiB) {
  std::promise<std::vector<std::size_t>> sizes;
  FakePeer fake([&](Peer& p) {
    p.Accept(p.ReadRequest());
    std::vector<std::size_t> got;
    for (int i = 0; i < 3; ++i) {
      auto f = p.ReadFrame();
      EXPECT_EQ(f.opcode, kBinary);
      got.push_back(f.payload.size());
    }
    EXPECT_EQ(p.ReadFrame(300).opcode, -1);  // writing nothing sends nothing
    sizes.set_value(got);
  });
  auto conn = Dial(Context(), fake.URL(), {});
  ASSERT_TRUE(conn);
  Stream s(*conn, "remote-device");
  ASSERT_TRUE(s.Write(std::string(600000, 's'), std::nullopt));
  ASSERT_TRUE(s.Write("", std::nullopt));
  // 600000 bytes make two full chunks of 262144 and a rest of 75712. The future is ready only
  // after the peer's 300 ms of silence, so the close frame of the Close below cannot fall into
  // that window.
  EXPECT_EQ(sizes.get_future().get(), (std::vector<std::size_t>{262144, 262144, 75712}));
  s.Close();
}

// Checks which endings count as a clean end of the stream. A close with 1000 or without a code
// gives a read of 0 bytes, another code surfaces as a CloseError, and a text message fails the
// connection with 1003 ("\x03\xeb"). In each case the bytes received before the ending must still
// be delivered.
TEST(Stream, EndsAsThePeerCloses) {
  struct Case {
    std::string name, end;
    bool eof;
    // -1 marks the case that must end with ErrTextInStream instead of a CloseError.
    int code;  // of the CloseError otherwise
    int replyOp;
    std::string replyPayload;
  } cases[] = {
      {"1000", Peer::Close(1000), true, 0, kClose, std::string("\x03\xe8", 2)},
      {"no code", Peer::Frame(0x88, ""), true, 0, kClose, ""},
      {"1001", Peer::Close(1001), false, 1001, kClose, std::string("\x03\xe9", 2)},
      {"a text message", Peer::Frame(0x81, "{}"), false, -1, kClose, std::string("\x03\xeb", 2) + "binary messages only"},
  };
  for (const auto& c : cases) {
    std::promise<Peer::Got> reply;
    FakePeer fake([&](Peer& p) {
      p.Accept(p.ReadRequest());
      // The empty binary message comes first because a read of 0 bytes means the end of the
      // stream: Stream has to skip it and wait for the next message.
      p.Send(Peer::Frame(0x82, "") + Peer::Frame(0x82, "abcdef") + c.end);
      reply.set_value(p.ReadFrame());
    });
    auto conn = Dial(Context(), fake.URL(), {});
    ASSERT_TRUE(conn) << c.name;
    Stream s(*conn, "remote-device");
    // Smaller than the six bytes of "abcdef", so the message takes more than one Read and the rest
    // must be kept between calls.
    char buf[4];
    std::string got;
    for (;;) {
      auto n = s.Read(buf, std::nullopt);
      if (!n) {
        EXPECT_FALSE(c.eof) << c.name << ": " << n.error().Text();
        if (c.code > 0) {
          ASSERT_NE(AsCloseError(n.error()), nullptr) << c.name;
          EXPECT_EQ(AsCloseError(n.error())->Code, c.code) << c.name;
        } else {
          EXPECT_TRUE(n.error().Is(ErrTextInStream())) << c.name << ": " << n.error().Text();
        }
        break;
      }
      if (*n == 0) {
        EXPECT_TRUE(c.eof) << c.name;
        break;
      }
      got.append(buf, *n);
    }
    EXPECT_EQ(got, "abcdef") << c.name;
    auto r = reply.get_future().get();
    EXPECT_EQ(r.opcode, c.replyOp) << c.name;
    EXPECT_EQ(r.payload, c.replyPayload) << c.name;
  }
}

TEST(Stream, ReadsTimeOutAtTheirDeadline) {
  FakePeer fake([&](Peer& p) {
    p.Accept(p.ReadRequest());
    p.Ended(3000);
  });
  auto conn = Dial(Context(), fake.URL(), {});
  ASSERT_TRUE(conn);
  Stream s(*conn, "remote-device");
  char buf[8];
  auto start = std::chrono::steady_clock::now();
  // The peer sends nothing after the upgrade, so only the deadline can end this read. It must show
  // up as http::ErrTimeout, the error users of an http::Stream look for, and not as an end of
  // stream.
  auto n = s.Read(buf, std::chrono::steady_clock::now() + 150ms);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(http::ErrTimeout())) << n.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  s.SetRemote("remote-device-7");
  EXPECT_EQ(s.RemoteAddr(), "remote-device-7");
  (void)(*conn)->Close();  // the test is done with it; how it closes is not under test
}

}  // namespace
}  // namespace velmo::remote::ws
