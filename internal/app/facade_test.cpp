/*
 * Runs a whole server inside the test process and talks to it over real loopback connections.
 * ServeWith runs on a second thread while the test reads the chosen port from the log, signs in
 * and walks the API. Each stage feeds the next: the secret buys a sign-in code, the code a cookie,
 * and the /me answer holds the CSRF token that later posts carry, so the requests can't be
 * reordered freely. Both threads share the log buffer, which is searched a last time after the
 * server has stopped.
 */
#include <gtest/gtest.h>

#include "images/images.hpp"

#include <sstream>
#include <thread>

#include "app/serve.hpp"
#include "http/testclient.hpp"
#include "testutil/testutil.hpp"

namespace velmo::app {
namespace {

using namespace std::chrono_literals;

using testutil::LockedBuf;

// `velmo run` in desktop mode on a fresh data directory, signed in as the
// desktop shell does: the owner made through /desktop/owner, a session
// from a one-time code.
TEST(APIFacade, AccountOperationsAnswerThroughTheTableAndUnbuiltDomains501) {
  // Used twice: the server reads it as a line from its input, and the test sends it as the bearer
  // token, so both must come from this one value.
  const std::string secret = "0123456789abcdef0123456789abcdef";
  testutil::TempDir dir;
  std::ostringstream parse_out;
  // Port 0 lets the system pick a free port, so parallel runs don't collide; the real port is then
  // known only from the log.
  std::vector<std::string> args = {"--data", dir.path().string(), "--listen", "127.0.0.1:0",
                                   "--desktop-secret-stdin"};
  auto cfg = config::Parse("run", args, [](std::string_view) { return std::string(); }, parse_out);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  std::istringstream in(secret + "\n");
  LockedBuf buf;
  std::ostream out(&buf);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  // The thread holds its own copy of ctx but refers to result, in, out and cfg on this stack
  // frame, so these must live until the join.
  std::thread server([&, ctx = ctx] { result = ServeWith(ctx, in, out, *cfg, {}); });
  std::string addr;
  // Up to 1000 tries with 5 ms between them, so a server that never comes up fails the test after
  // about five seconds instead of hanging it.
  for (int i = 0; i < 1000 && addr.empty(); ++i) {
    std::string log = buf.text();
    // Waits for both the address and the "listening" message, since an address alone doesn't show
    // that connections are accepted. The 8 is the length of "addr":" with its quotes, so the cut
    // starts at the first character of the address.
    if (auto at = log.find("\"addr\":\""); at != std::string::npos && log.find("\"msg\":\"listening\"") != std::string::npos)
      addr = log.substr(at + 8, log.find('"', at + 8) - at - 8);
    else
      std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(addr.empty()) << buf.text();

  // Opens a new connection for each request and asks for it to be closed. `extra` has to be whole
  // header lines, each ending in CRLF, because it is pasted in right before Content-Length.
  auto send = [&](std::string method, std::string target, std::string extra = "", std::string body = "") {
    http::testing::Client c(addr);
    c.Send(fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", method,
                       target, addr, extra, body.size(), body));
    return c.Read();
  };
  std::string bearer = "Authorization: Bearer " + secret + "\r\n";
  auto owner = send("POST", "/desktop/owner", bearer + "Content-Type: application/json\r\n",
                    R"({"owner":{"name":"Ada Lovelace","username":"ada","time_zone":"London"}})");
  ASSERT_EQ(owner.status, 201) << owner.body;
  auto code = send("POST", "/desktop/session", bearer);
  ASSERT_EQ(code.status, 201) << code.body;
  // Skips the 8 characters of "code":" and then takes everything up to the closing quote.
  auto c0 = code.body.find("\"code\":\"") + 8;
  auto signin = send("GET", "/desktop/session?code=" + code.body.substr(c0, code.body.find('"', c0) - c0));
  ASSERT_EQ(signin.status, 303);
  std::string cookie = signin.header.Get("Set-Cookie");
  // Only the name=value pair before the first semicolon goes back to the server; the attributes
  // after it are meant for the client.
  cookie = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";

  auto me = send("GET", "/api/v1/me", cookie);
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find("\"name\":\"Ada Lovelace\""), std::string::npos) << me.body;

  auto tasks = send("GET", "/api/v1/tasks?limit=5", cookie);
  EXPECT_EQ(tasks.status, 200) << tasks.body;
  auto notes = send("GET", "/api/v1/notes?limit=5", cookie);
  EXPECT_EQ(notes.status, 200) << notes.body;
  // The answer ends in a newline, which a raw literal would show as a line break, so an ordinary
  // literal is joined on.
  EXPECT_EQ(notes.body, R"({"data":[],"meta":{"limit":5,"next_cursor":null}})" "\n");
  // The PDF export is served: a note that isn't there is not found.
  auto pdf = send("GET", "/api/v1/notes/01hzzzzzzzzzzzzzzzzzzzzzzz/pdf", cookie);
  EXPECT_EQ(pdf.status, 404);
  EXPECT_EQ(pdf.body, R"({"error":{"code":"not_found","message":"Not found."}})" "\n");

  auto vocab = send("GET", "/api/v1/relationship_types", cookie);
  EXPECT_EQ(vocab.status, 200);
  EXPECT_TRUE(vocab.body.starts_with("{\"data\":{\"relationships\":")) << vocab.body;

  auto feed = send("GET", "/api/v1/deletions?count=true", cookie);
  EXPECT_EQ(feed.status, 200);
  EXPECT_EQ(feed.body, R"({"data":[],"meta":{"limit":25,"next_cursor":null,"total_count":0}})" "\n");

  auto tip = send("GET", "/api/v1/getting_started", cookie);
  EXPECT_EQ(tip.status, 200) << tip.body;

  // An image upload answers with its variants, served through its file link.
  images::RGBA img;
  img.width = img.height = 64;
  // Four bytes a pixel, 64 * 64 * 4 = 16384 in all, each set to 200.
  img.pix.assign(64 * 64 * 4, 200);
  auto jpeg = images::EncodeJPEG(img, 90);
  ASSERT_TRUE(jpeg);
  // The 14 is the length of "csrf_token":" with its quotes. The token comes from the /me body read
  // earlier, so that request has to succeed first.
  auto t0 = me.body.find("\"csrf_token\":\"") + 14;
  std::string csrf = "X-CSRF-Token: " + me.body.substr(t0, me.body.find('"', t0) - t0) + "\r\n";
  auto up = send("POST", "/api/v1/uploads", cookie + csrf + "Content-Type: image/jpeg\r\n", *jpeg);
  EXPECT_EQ(up.status, 201) << up.body;
  auto link = up.body.find("/files/");
  ASSERT_NE(link, std::string::npos) << up.body;
  std::string path = up.body.substr(link, up.body.find('"', link) - link);
  // Sent without the cookie: the link alone is enough to fetch the file.
  auto file = send("GET", path);
  EXPECT_EQ(file.status, 200) << path;
  EXPECT_EQ(send("GET", path, "Range: bytes=0-3\r\n").status, 206);
  // Two ranges: one multipart answer holding both, each part as stored.
  auto parts = send("GET", path, "Range: bytes=0-3,8-11\r\n");
  EXPECT_EQ(parts.status, 206);
  std::string type = parts.header.Get("Content-Type");
  EXPECT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  std::string boundary = type.substr(type.find('=') + 1);
  const std::string size = std::to_string(file.body.size());
  // Range ends are inclusive, so 0-3 and 8-11 are four bytes each, matching substr(0, 4) and
  // substr(8, 4). The total after the slash is the size of the full file fetched above.
  EXPECT_EQ(parts.body, "--" + boundary + "\r\nContent-Range: bytes 0-3/" + size +
                            "\r\nContent-Type: image/jpeg\r\n\r\n" + file.body.substr(0, 4) + "\r\n--" + boundary +
                            "\r\nContent-Range: bytes 8-11/" + size + "\r\nContent-Type: image/jpeg\r\n\r\n" +
                            file.body.substr(8, 4) + "\r\n--" + boundary + "--\r\n");

  // Calendar feeds: an address that resolves to a metadata service is
  // refused, the sync-now actions ignore an idempotency key under a
  // session, and no feed address reaches the log.
  const std::string json = "Content-Type: application/json\r\n";
  // The path holds a marker text that the last check of the test looks for in the log.
  auto refused = send("POST", "/api/v1/calendar_feeds", cookie + csrf + json,
                      R"({"calendar_feed":{"address":"http://169.254.169.254/latest/s3cr3t-token","color":"red"}})");
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_NE(refused.body.find("couldn't be read because Velmo doesn't support that kind of address"), std::string::npos)
      << refused.body;
  auto syncAll = send("POST", "/api/v1/calendar_feeds/sync", cookie + csrf + "Idempotency-Key: k1\r\n");
  EXPECT_EQ(syncAll.status, 200) << syncAll.body;
  EXPECT_EQ(syncAll.body, "{\"data\":[]}\n");
  auto keyed = send("POST", "/api/v1/calendar_feeds", cookie + csrf + json + "Idempotency-Key: k1\r\n", "{}");
  EXPECT_EQ(keyed.status, 400) << keyed.body;
  EXPECT_EQ(send("GET", "/api/v1/calendar_feeds", cookie).status, 200);

  // The message differs from that of the missing note above, which tells an unknown route from an
  // unknown record.
  auto none = send("GET", "/api/v1/no/such/thing", cookie);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"error":{"code":"not_found","message":"No such endpoint."}})" "\n");

  // Cancelling comes first, as the join would otherwise wait on a server that is still serving.
  // The join also puts the server thread's write to result before the read below.
  cancel();
  server.join();
  EXPECT_TRUE(result) << result.error().Text();
  EXPECT_EQ(buf.text().find("s3cr3t"), std::string::npos);
}

}  // namespace
}  // namespace velmo::app
