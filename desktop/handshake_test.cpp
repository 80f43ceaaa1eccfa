#include "desktop/handshake.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "desktop/commands.hpp"
#include "desktop/endpoints.hpp"
#include "desktop/fakehttp.hpp"
#include "desktop/shell.hpp"
#include "desktop/textutil.hpp"

namespace velmo::desktop {
namespace {

using namespace std::chrono_literals;
using testing::FakeAnswer;
using testing::FakeHTTP;
using testing::FakeRequest;

// Goes through ShellTooOld, so `tooOld` is true just when the shell ranks below the minimum or the
// minimum is unreadable. For "1.0.0-beta.11" against "1.0.0-beta.2" the last identifiers compare
// as numbers, 11 over 2, where plain text order would put 11 first and call the shell too old.
TEST(Versions, SemverPrecedence) {
  struct Case {
    std::string shell, minimum;
    bool tooOld;
  } cases[] = {
      {"1.0.0", "0.0.0", false},
      {"0.0.0-beta.1", "0.0.0", true},
      {"2.0.0-beta.2", "2.0.0", true},
      {"2.0.0+build.5", "2.0.0+other", false},
      {"v2.1.0", "v2.0.9", false},
      {"2.1.0", "2.1", true},  // not a full version: every shell too old
      {"not a version", "1.0.0", false},
      {"1.0.0-alpha", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", false},
      {"1.0.0-beta.11", "1.0.0-beta.2", false},
      {"1.0.0-rc.1", "1.0.0-beta.11", false},
      {"01.0.0", "1.0.0", false},  // the shell's version unreadable: accepted
  };
  for (const auto& c : cases) EXPECT_EQ(ShellTooOld(c.shell, c.minimum), c.tooOld) << c.shell << " vs " << c.minimum;
}

TEST(Versions, LocalOrTailnet) {
  struct Case {
    std::string ip, host;
    bool want;
  } cases[] = {
      {"127.0.0.1", "localhost", true},    {"::1", "localhost", true},
      {"::ffff:127.0.0.1", "x", true},     {"192.168.1.20", "192.168.1.20", false},
      {"100.101.102.103", "box.tail1234.ts.net.", true}, {"100.101.102.103", "100.101.102.103", false},
      {"fd7a:115c:a1e0::1", "anything", true}, {"2001:db8::1", "x", false}, {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalOrTailnet(c.ip, c.host), c.want) << c.ip << " " << c.host;
}

TEST(ProbeServer, AcceptsAndRefuses) {
  std::string doc = R"({"app":"velmo","version":"3.1.0","apis":["v1"]})";
  int status = 200;
  // `doc` and `status` are captured by reference: the loop below changes them, and the same server
  // then answers the next check differently.
  FakeHTTP server([&](const FakeRequest& r) {
    if (r.target == "/moved") return FakeAnswer{302, "", "Location: /.well-known/velmo\r\n"};
    return FakeAnswer{status, doc};
  });
  HttpClient http;
  std::string addr = "127.0.0.1:" + std::to_string(server.port());
  // Without an argument the typed address carries a path and a query, so each such check also
  // shows that normalizing drops them before the discovery path is added.
  auto check = [&](std::string typed = "") {
    return ProbeServer(Context::Background(), typed.empty() ? "http://" + addr + "/some/path?q" : typed, "2.0.0", http);
  };
  ServerCheck ok = check();
  ASSERT_TRUE(ok.ok) << ok.detail;
  EXPECT_EQ(ok.url, "http://" + addr);
  EXPECT_EQ(ok.version, "3.1.0");
  EXPECT_TRUE(ok.plain_http);
  EXPECT_TRUE(ok.local_or_tailnet);
  EXPECT_EQ(server.requests().back().target, "/.well-known/velmo");
  // Compares the whole text, so the order of the keys is fixed here as well as their names. The
  // document's "apis" is unknown to the reader and does no harm.
  EXPECT_EQ(WriteServerCheck(ok), R"({"ok":true,"url":"http://)" + addr +
                                      R"(","version":"3.1.0","plain_http":true,"local_or_tailnet":true})");

  // `detail` is compared as a prefix, because a parse failure goes on with a line and column. The
  // minimum "2.1" lacks its third number, is therefore unreadable, and refuses the shell 2.0.0 for
  // that reason, not by comparison. The document followed by "[]" fails only in the check for
  // trailing text.
  struct Case {
    std::string doc;
    int status;
    CheckReason reason;
    std::string detail;
  } cases[] = {
      {"{}", 200, CheckReason::NotVelmo, "not a discovery document: missing field `app`"},
      {R"({"app":"Velmo"})", 200, CheckReason::NotVelmo, "app is Velmo"},
      {R"({"app":"velmo","min_shell_version":"2.1"})", 200, CheckReason::ShellTooOld, "needs 2.1, this is 2.0.0"},
      {R"({"app":"velmo"} [])", 200, CheckReason::NotVelmo, "not a discovery document: "},
      {"", 404, CheckReason::NotVelmo, "/.well-known/velmo answered 404 Not Found"},
  };
  for (const auto& c : cases) {
    doc = c.doc;
    status = c.status;
    ServerCheck r = check();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.reason, c.reason) << c.doc;
    EXPECT_TRUE(r.detail.starts_with(c.detail)) << r.detail;
    if (c.reason == CheckReason::ShellTooOld) {
      EXPECT_EQ(r.min_shell_version, "2.1");
      EXPECT_EQ(WriteServerCheck(r), R"({"ok":false,"reason":"shell_too_old","min_shell_version":"2.1","detail":"needs 2.1, this is 2.0.0"})");
    }
  }
  // Refused while normalizing, before a request is made; the next address is well formed but
  // expects nothing to listen on port 1.
  EXPECT_EQ(check("ftp://files").reason, CheckReason::Invalid);
  EXPECT_EQ(check("http://127.0.0.1:1").reason, CheckReason::Unreachable);
}

// A TLS server on 127.0.0.1 whose certificate no one trusts: a fresh
// self-signed one. It only shakes hands.
class UntrustedTLS {
 public:
  UntrustedTLS() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    // The field counts from zero, so 2 means an X.509 version 3 certificate.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from a minute ago for an hour, so the dates are in order and the missing trust is what
    // the client objects to.
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name, which together with signing by its own key makes it
    // self-signed. The signature covers the fields above, so it has to come after them.
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    // The SSL context holds its own references to both, so the local ones are released here.
    X509_free(cert);
    EVP_PKEY_free(key);
    // The listening socket and port exist before the thread starts, since the loop uses the socket
    // at once and origin() may be called as soon as the constructor returns.
    fd_ = testing::ListenOnLoopback(port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        // Comes back with -1 after 100 ms without a client, which lets the loop see `stop_`.
        int c = testing::NextConnection(fd_);
        if (c < 0) continue;
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, c);
        SSL_accept(ssl);  // the client refuses the certificate and hangs up
        // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object doesn't
        // close it and the connection is closed separately.
        SSL_free(ssl);
        ::close(c);
      }
    });
  }
  // The thread uses both the socket and the context, so it is joined before either is released.
  ~UntrustedTLS() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A certificate the system doesn't trust is its own reason, also when the
// typed address reaches the server through a redirect (http to https, the
// usual one).
TEST(ProbeServer, AnUntrustedCertificateIsTheReasonBehindARedirectToo) {
  UntrustedTLS tls;
  // Declared after `tls`, so it is destroyed first: its function reads the origin of `tls` on each
  // request.
  FakeHTTP plain([&](const FakeRequest&) {
    return FakeAnswer{301, "", "Location: " + tls.origin() + "/.well-known/velmo\r\n"};
  });
  HttpClient http;
  for (const std::string& typed : {tls.origin(), plain.origin()}) {
    ServerCheck c = ProbeServer(Context::Background(), typed, "2.0.0", http);
    EXPECT_FALSE(c.ok) << typed;
    // For the redirect to pass, the 301 must not count as an arrived status: ProbeServer would
    // then call the server unreachable without looking for the word in the text.
    EXPECT_EQ(Word(c.reason), "certificate") << typed << ": " << c.detail;
    EXPECT_NE(Lower(c.detail).find("certificate"), std::string::npos) << c.detail;
  }
}

// Walks one child server through three states: it answers with a code, it refuses while still
// running, and it has exited. The failure text joins the status with the last output line pushed
// into `recent`, and once `exit` is set its kind replaces the one drawn from the answer.
TEST(DesktopEndpoints, FailuresAreHeldAgainstTheServer) {
  FakeAnswer answer{201, R"({"code":"abc","more":1})"};
  FakeHTTP server([&](const FakeRequest&) { return answer; });
  ServerChild child;
  child.origin = server.origin();
  child.secret = std::string(64, 'a');
  child.recent->Push("last line");
  HttpClient http;
  auto code = RequestSignInCode(Context::Background(), child, http);
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, "abc");
  auto req = server.requests().back();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/desktop/session");
  EXPECT_NE(req.head.find("Authorization: Bearer " + child.secret), std::string::npos);

  answer = {401, R"({"error":{}})"};
  auto t0 = std::chrono::steady_clock::now();
  // `exit` is still unset, so the call waits for it before giving up; this makes the test take at
  // least five seconds.
  auto refused = RequestSignInCode(Context::Background(), child, http);
  ASSERT_FALSE(refused);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5s);  // waited for the server's own explanation
  EXPECT_EQ(refused.error().text, "asking for a sign-in code: 401 Unauthorized\nlast line");
  EXPECT_EQ(refused.error().kind, FailureKind::Other);

  // A server that has stopped explains at once.
  child.exit->Set({"velmo: listen: address already in use", FailureKind::PortInUse});
  // A 200 with an empty body is no usable answer, so the call fails, and the exit recorded above
  // supplies the kind.
  answer = {200, ""};
  auto stopped = CreateOwner(Context::Background(), child, http, NewOwner{"Ada", "ada", "", std::nullopt});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, FailureKind::PortInUse);
}

// Both 200 and 201 are successes, and the result is the answer's `created`: false means the server
// replied that no owner was made, not that the call failed.
TEST(DesktopEndpoints, OwnerAnswers) {
  FakeAnswer answer{200, R"({"created":false})"};
  FakeHTTP server([&](const FakeRequest&) { return answer; });
  ServerChild child;
  child.origin = server.origin();
  child.secret = "s";
  HttpClient http;
  EXPECT_EQ(CreateOwner(Context::Background(), child, http, NewOwner{"Ada", "ada", "UTC", std::nullopt}), false);
  // An unset error_reports is left out of the body, whereas an empty time_zone, as in the second
  // request, is still written.
  EXPECT_EQ(server.requests().back().body, R"({"name":"Ada","username":"ada","time_zone":"UTC"})");
  answer = {201, R"({"created":true,"id":"x"})"};
  EXPECT_EQ(CreateOwner(Context::Background(), child, http, NewOwner{"Ada", "ada", "", true}), true);
  EXPECT_EQ(server.requests().back().body, R"({"name":"Ada","username":"ada","time_zone":"","error_reports":true})");
  // An owner may also come as an array, its values taken by position; those not given stay unset
  // or empty.
  auto owner = ReadNewOwner(R"(["Ann","ann"])");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->username, "ann");
  EXPECT_FALSE(owner->error_reports);
  // A repeated key is refused, while in the next line a null choice, an unknown key and a missing
  // name are all accepted, the name reading as empty.
  EXPECT_FALSE(ReadNewOwner(R"({"name":"a","name":"b"})"));
  EXPECT_EQ(ReadNewOwner(R"({"error_reports":null,"x":1})")->name, "");
}

TEST(ErrorReportChoice, Exchanges) {
  FakeAnswer answer{200, R"({"error_reports":true,"error_reports_forced":false,"other":1})"};
  FakeHTTP server([&](const FakeRequest&) { return answer; });
  HttpClient http;
  ServerAccess access{server.origin(), "secret"};
  auto got = GetServerErrorReports(Context::Background(), access, http);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (ServerReports{true, false}));
  EXPECT_EQ(server.requests().back().method, "GET");
  // Both fields are required: a record without error_reports_forced is a failure, not a default of
  // false.
  answer = {200, R"({"error_reports":true})"};
  EXPECT_FALSE(GetServerErrorReports(Context::Background(), access, http));
  // The sentence for 422 is fixed, whatever the body says.
  answer = {422, "anything"};
  EXPECT_EQ(SetServerErrorReports(Context::Background(), access, http, false).error(),
            "Beta releases always send error reports.");
  EXPECT_EQ(server.requests().back().method, "PUT");
  EXPECT_EQ(server.requests().back().body, R"({"error_reports":false})");
  answer = {401, ""};
  EXPECT_EQ(GetServerErrorReports(Context::Background(), access, http).error(), "the server answered 401");
}

// The status decides before the body is read: an answer other than 200 whose
// body never ends is told by its status, not by the time-out; a redirect is
// still followed to the answer that counts.
TEST(ErrorReportChoice, TheStatusDecidesBeforeTheBody) {
  const std::string record = R"({"error_reports":false,"error_reports_forced":true})";
  struct Case {
    // The cases with 100000 and true claim a body of that length, send a few bytes or none, and
    // keep the connection open, so a client that waited for the whole body would run into its
    // time-out. The 302 has no Location, so there is nothing to follow and its own status is
    // reported; the 307 has one and leads to the record.
    FakeAnswer first;
    std::expected<ServerReports, std::string> want;
  } cases[] = {
      {{401, "{", {}, {}, 100000, true}, std::unexpected(std::string("the server answered 401"))},
      {{404, "", {}, {}, 100000, true}, std::unexpected(std::string("the server answered 404"))},
      {{503, "<html>", {}, {}, 100000, true}, std::unexpected(std::string("the server answered 503"))},
      {{302, "", {}, {}, 100000, true}, std::unexpected(std::string("the server answered 302"))},
      {{422, "because", {}, {}, 100000, true}, std::unexpected(std::string("Beta releases always send error reports."))},
      {{307, "", "Location: /elsewhere\r\n"}, ServerReports{false, true}},
  };
  for (const auto& c : cases) {
    FakeHTTP server([&](const FakeRequest& r) {
      // The redirect's target gets the full record; the first request gets the case's answer.
      return r.target == "/elsewhere" ? FakeAnswer{200, record} : c.first;
    });
    HttpClient http;
    auto got = GetServerErrorReports(Context::Background(), ServerAccess{server.origin(), "secret"}, http);
    EXPECT_EQ(got, c.want) << c.first.status << ": " << (got ? "a record" : got.error());
  }
}

TEST(TextUtilities, Table) {
  EXPECT_EQ(PathIfSameOrigin("http://127.0.0.1:4000/notes?x=1#top", "http://127.0.0.1:4000"), "/notes?x=1#top");
  EXPECT_EQ(PathIfSameOrigin("http://127.0.0.1:4001/notes", "http://127.0.0.1:4000"), std::nullopt);
  // Port 443 is the default for https, so writing it out doesn't make another origin.
  EXPECT_EQ(PathIfSameOrigin("https://x.example.com:443/", "https://x.example.com"), "/");
  // A path that begins with two slashes would be read as a host when resolved against an address,
  // so it isn't handed out as a path.
  EXPECT_EQ(PathIfSameOrigin("http://a//evil.example.com", "http://a"), std::nullopt);
  EXPECT_EQ(PathIfSameOrigin("http://a/", std::nullopt), std::nullopt);
  // Text that can't be read as an address comes back unchanged, so a message can still show
  // something.
  EXPECT_EQ(UrlHost("not an address"), "not an address");
  EXPECT_EQ(UrlHost("http://[::1]:8080/x"), "[::1]");
  EXPECT_EQ(UrlHost("https://Updates.Example.com/x"), "updates.example.com");
  EXPECT_EQ(FormatReleaseDate("2026-03-05"), "5 March 2026");
  // 2026 is no leap year and 2028 is, so the day is checked against the calendar, not just against
  // 31.
  EXPECT_EQ(FormatReleaseDate("2026-02-29"), std::nullopt);
  EXPECT_EQ(FormatReleaseDate("2028-02-29"), "29 February 2028");
  EXPECT_EQ(FormatReleaseDate("2026-3-05"), std::nullopt);
  EXPECT_EQ(FormatReleaseDate("2026-03-05T00:00:00Z"), std::nullopt);
  EXPECT_EQ(FormatOne("1.2.3"), "Velmo 1.2.3's manifest isn't valid, so it wasn't fetched.");
}

// A name that begins with a dotted quad is a name, whatever follows it.
TEST(TextUtilities, AddressesWhoseNameBeginsLikeAnIPv4Address) {
  EXPECT_EQ(UrlOrigin("https://192.168.1.20.example.com/x"), "https://192.168.1.20.example.com");
  EXPECT_EQ(UrlHost("https://10.0.0.1.nip.io/x"), "10.0.0.1.nip.io");
  EXPECT_EQ(PathIfSameOrigin("https://10.0.0.1.nip.io/notes", "https://10.0.0.1.nip.io"), "/notes");
  EXPECT_EQ(ServerPathAddress("https://10.0.0.1.nip.io", "/notes?x=1"), "https://10.0.0.1.nip.io/notes?x=1");
}

// 413 keeps the older phrase "Request Entity Too Large", and a code without a known phrase still
// gives a text, also far outside the usual three digits.
TEST(TextUtilities, StatusTexts) {
  EXPECT_EQ(StatusText(404), "404 Not Found");
  EXPECT_EQ(StatusText(413), "413 Request Entity Too Large");
  EXPECT_EQ(StatusText(599), "599 <unknown status code>");
  EXPECT_EQ(StatusText(100000), "100000 <unknown status code>");
}

TEST(TextUtilities, UpdateFailureSentences) {
  using K = UpdateFailure::Kind;
  // The capital U is deliberate input: the sentences below name the host in lower case.
  constexpr std::string_view base = "https://Updates.example.com/stable/desktop.json";
  // Only some kinds pass their text on: FileSystem and Other append it and LeftAt uses it as a
  // path, while BodyRead, DownloadText, Http and Signature give a fixed sentence that leaves it
  // out.
  struct Case {
    UpdateFailure failure;
    std::string_view address;
    std::string sentence;
  } cases[] = {
      {{K::FileSystem, "rename /opt/v: Permission denied"}, base, "Couldn't replace the app: rename /opt/v: Permission denied."},
      {{K::BadAnswer, ""}, base, "updates.example.com didn't answer with an update for this PC."},
      {{K::BadAnswer, ""}, "not an address", "not an address didn't answer with an update for this PC."},
      {{K::BodyRead, "Failure when receiving data"}, base, "The download didn't finish."},
      {{K::Http, "Couldn't connect"}, base, "Couldn't reach updates.example.com."},
      {{K::Http, ""}, "http://[::1]:8080/x", "Couldn't reach [::1]."},
      {{K::DownloadText, "cut off"}, base, "The download didn't finish."},
      {{K::Signature, "bad"}, base, "The update's signature didn't verify, so it wasn't installed."},
      {{K::LeftAt, "/tmp/old"}, "x", "Couldn't replace the app, and the previous copy is at /tmp/old."},
      {{K::Other, "no update endpoints"}, base, "Couldn't replace the app: no update endpoints."},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeUpdateError(c.failure, c.address), c.sentence) << c.failure.text;
}

// What the HTTP client's failures become: before the status it is the
// connection's, after it the body's.
TEST(TextUtilities, UpdateFailuresOfTheHttpClient) {
  FakeHTTP cut([](const FakeRequest&) {
    FakeAnswer a{200, "partial"};
    // Seven bytes are sent where 100000 are claimed, and the server then closes: the status has
    // arrived, so the failure belongs to the body.
    a.content_length = 100000;
    return a;
  });
  HttpClient http;
  HttpRequest req;
  req.url = cut.origin() + "/stable/desktop.json";
  req.timeout = 5s;
  auto body = http.Send(Context::Background(), req);
  ASSERT_FALSE(body);
  EXPECT_EQ(UpdateFailureOf(body.error()).kind, UpdateFailure::Kind::BodyRead) << body.error().Text();
  req.url = "http://127.0.0.1:1/x";
  auto refused = http.Send(Context::Background(), req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(UpdateFailureOf(refused.error()).kind, UpdateFailure::Kind::Http);
  // An error that doesn't come from the HTTP client becomes Other and keeps its text.
  auto other = UpdateFailureOf(Error::New("the folder is gone"));
  EXPECT_EQ(other.kind, UpdateFailure::Kind::Other);
  EXPECT_EQ(other.text, "the folder is gone");
}

// The limit of 65536 bytes is inclusive: a body of exactly that size is returned, one byte more
// gives an empty text. A 404 also gives an empty text, and only the silent server produces an
// error.
TEST(UpdateFiles, StatusSizeAndSilence) {
  FakeAnswer answer{200, std::string(65536, 'm')};
  FakeHTTP server([&](const FakeRequest&) { return answer; });
  HttpClient http;
  auto fetch = [&](std::chrono::milliseconds t = 30s) {
    return SendUpdateRequest(Context::Background(), http, server.origin() + "/stable/desktop.json",
                             "https://updates.example.com", 65536, t);
  };
  EXPECT_EQ(fetch()->size(), 65536u);
  answer.body += "m";
  EXPECT_EQ(*fetch(), "");
  answer = {404, "missing"};
  EXPECT_EQ(*fetch(), "");
  // The answer is held back for 3 s against a time-out of 500 ms. The sentence names the host of
  // the address passed for messages, not the local server that was asked.
  answer = {200, "late", "", 3s};
  EXPECT_EQ(fetch(500ms).error(), "Couldn't reach updates.example.com.");
}

// An override is used when it is https, or plain http to this machine, and its trailing slashes
// are dropped. Plain http to another host, a user and password in the address, or no override at
// all give the default endpoint.
TEST(ReportsEndpoint, OverrideRules) {
  EXPECT_EQ(ErrorReportsEndpoint("http://127.0.0.1:9000//"), "http://127.0.0.1:9000");
  EXPECT_EQ(ErrorReportsEndpoint("https://reports.example.com"), "https://reports.example.com");
  EXPECT_EQ(ErrorReportsEndpoint("http://reports.example.com"), kDefaultReportsEndpoint);
  EXPECT_EQ(ErrorReportsEndpoint("https://u:p@reports.example.com"), kDefaultReportsEndpoint);
  EXPECT_EQ(ErrorReportsEndpoint(nullptr), kDefaultReportsEndpoint);
}

}  // namespace
}  // namespace velmo::desktop
