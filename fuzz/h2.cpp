// HTTP/2 as the server reads it off a TLS connection that chose "h2": the
// input is everything a client sends after the connection preface and its
// SETTINGS — frames of every type in any order, HPACK blocks, padding,
// priorities, flow-control windows, resets and CONTINUATION runs. The
// handler reads the request body and answers in pieces. Beyond not
// crashing: every 32nd input a fresh connection is still served. Each
// connection after the first resumes its TLS session without a key
// exchange, so an input costs its frames rather than a handshake.
//
// Input: the bytes a client sends after its preface.
#include "fuzz.hpp"
#include "http/tlsclient.hpp"

namespace velmo::fuzz {
namespace {

using namespace std::chrono_literals;

void Handle(http::ResponseWriter& w, http::Request& r) {
  std::size_t got = 0;
  if (r.body) {
    auto body = http::ReadAll(*r.body, 1 << 20);
    if (!body) {
      http::TextError(w, body.error().Text(), 400);
      return;
    }
    got = body->size();
  }
  w.header().Set("Content-Type", "text/plain");
  if (r.path == "/stream") {  // several DATA frames, each waiting on the windows
    for (int i = 0; i < 8; ++i) {
      if (!w.Write(std::string(10000, 'x')) || !w.Flush()) return;
    }
  }
  (void)w.Write(std::to_string(got));
}

http::testing::RunningTLS* server = nullptr;

// The server's threads must end before the program's statics go, so it is
// stopped by a handler registered after everything it uses was made.
http::testing::RunningTLS& TheServer() {
  if (!server) {
    server = new http::testing::RunningTLS(Handle, http::ServerOptions{
                                                       .read_header_timeout = 2s,
                                                       .idle_timeout = 2s,
                                                       .write_stall_timeout = 2s,
                                                       .max_header_bytes = 1 << 16,
                                                   });
    SSL_CTX_set_options(server->context(), SSL_OP_ALLOW_NO_DHE_KEX);
    std::atexit([] { delete std::exchange(server, nullptr); });
  }
  return *server;
}

// The session every connection resumes, taken from the first.
SSL_SESSION* session = nullptr;

}  // namespace
}  // namespace velmo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmo;
  using namespace velmo::fuzz;
  using http::testing::H2Client;
  static std::size_t runs = 0;
  auto& srv = TheServer();
  {
    H2Client c(srv.addr(), 300ms, session);
    Check(c.tls().ok() && c.tls().alpn() == "h2", "the TLS handshake chooses h2");
    if (c.Preface() && c.Raw(Input(data, size))) {
      // Frames the server answers in order; the PING's answer says it has
      // read everything before it. An input that ends inside a frame takes
      // the PING in: the end of the client's side ends the connection then.
      c.Send(http::testing::kPing, 0, 0, "velmo-fz");
      c.tls().CloseWrite();
      while (auto f = c.Next()) {
        if (f->type == http::testing::kPing && (f->flags & http::testing::kAck) && f->payload == "velmo-fz") break;
      }
    }
    if (!session) session = c.tls().Session();  // the server's ticket has been read with the frames
  }
  if (++runs % 32 == 0) {
    H2Client c(srv.addr(), 10s, session);
    Check(c.Preface(), "a fresh connection takes a preface");
    auto r = c.Get(1, "/after");
    Check(r.status == 200 && r.body == "0", "a fresh connection is still served", r.body);
  }
  return 0;
}
