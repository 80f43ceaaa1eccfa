#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "base/files.hpp"
#include "certs/acme.hpp"
#include "certs/cloudflare.hpp"
#include "certs/dns01.hpp"
#include "certs/files.hpp"
#include "certs/testcerts.hpp"
#include "testutil/testutil.hpp"

namespace velmo::certs {
namespace {

using namespace std::chrono_literals;
using testing::MakeCert;

const Time kNow = Time(std::chrono::seconds(1'800'000'000));  // 2027-01-15T08:00:00Z

struct Logs {
  std::shared_ptr<log::MemoryOutput> out = std::make_shared<log::MemoryOutput>();
  log::Logger logger{out, log::Format::Json, log::Level::Debug};
  std::string All() const {
    std::string s;
    for (auto& l : out->Lines()) s += l;
    return s;
  }
  // The lines whose message is msg.
  std::vector<std::string> Find(std::string_view msg) const {
    std::vector<std::string> found;
    std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
    for (auto& l : out->Lines())
      if (l.find(needle) != std::string::npos) found.push_back(l);
    return found;
  }
};

TEST(Check, NamesDatesAndHosts) {
  auto two = MakeCert({"DNS:a.test", "DNS:b.test", "IP:10.0.0.1"}, kNow - 24h, kNow + 24h);
  auto wild = MakeCert({"DNS:*.home.test"}, kNow - 24h, kNow + 24h);
  auto ip = MakeCert({"IP:192.168.1.2"}, kNow - 24h, kNow + 24h);
  struct Case {
    const Certificate* cert;
    std::string host;
    Time at;
    std::string want;  // "" passes
  } cases[] = {
      {nullptr, "a.test", kNow, "no certificate"},
      {two.get(), "b.test", kNow, ""},
      {two.get(), "B.TEST", kNow, ""},
      {two.get(), "c.test", kNow, "the certificate isn't for c.test, the origin's host (it names [a.test b.test 10.0.0.1])"},
      {two.get(), "b.test", kNow - 24h, ""},  // the exact start counts as valid
      {two.get(), "b.test", kNow - 25h,
       "the certificate isn't valid until " + Stamp(kNow - 24h) + " (is this machine's clock right?)"},
      {two.get(), "b.test", kNow + 24h, "the certificate expired on " + Stamp(kNow + 24h)},  // the exact end is expired
      {wild.get(), "x.home.test", kNow, ""},
      {wild.get(), "a.x.home.test", kNow, "the certificate isn't for a.x.home.test, the origin's host (it names [*.home.test])"},
      {wild.get(), "home.test", kNow, "the certificate isn't for home.test, the origin's host (it names [*.home.test])"},
      {ip.get(), "192.168.1.2", kNow, ""},
      {ip.get(), "192.168.1.3", kNow, "the certificate isn't for 192.168.1.3, the origin's host (it names [192.168.1.2])"},
  };
  for (auto& c : cases) {
    auto st = Check(c.cert ? c.cert->Leaf() : nullptr, c.host, c.at);
    EXPECT_EQ(st ? "" : st.error().Text(), c.want) << c.host << " at " << Stamp(c.at);
  }
  EXPECT_EQ(Stamp(kNow), "2027-01-15T08:00:00Z");
}

TEST(Check, LoadPairRefusesAForeignKey) {
  auto a = MakeCert({"DNS:a.test"}, kNow - 24h, kNow + 24h);
  auto b = MakeCert({"DNS:a.test"}, kNow - 24h, kNow + 24h);
  EXPECT_TRUE(LoadPair(CertPEM(a->Leaf()), KeyPEM(a->key.get())));
  EXPECT_FALSE(LoadPair(CertPEM(a->Leaf()), KeyPEM(b->key.get())));
  EXPECT_FALSE(LoadPair("junk", KeyPEM(a->key.get())));
  EXPECT_TRUE(KeyPEM(a->key.get()).starts_with("-----BEGIN EC PRIVATE KEY-----"));
}

TEST(Problems, LinesAndHints) {
  Problem two{"urn:ietf:params:acme:error:unauthorized", "two failed",
              {{"urn:ietf:params:acme:error:dns", "no TXT", "a.test"}, {"urn:ietf:params:acme:error:caa", "CAA forbids", ""}}};
  Error refused = NewProblemError(403, two);
  EXPECT_EQ(acmeProblem(refused),
            "urn:ietf:params:acme:error:unauthorized: two failed; a.test: urn:ietf:params:acme:error:dns: no TXT; "
            "urn:ietf:params:acme:error:caa: CAA forbids");
  EXPECT_EQ(acmeHint(refused), "");
  EXPECT_EQ(acmeProblem(Errorf("ordering a certificate: {}", refused)), acmeProblem(refused));  // through wrapping

  Error limited = Errorf("step: {}", NewProblemError(429, {"urn:ietf:params:acme:error:rateLimited", "too many", {}}));
  EXPECT_EQ(acmeHint(limited),
            "Let's Encrypt's rate limit: Velmo tries again later; use Let's Encrypt staging (--acme-directory) for trials");
  EXPECT_EQ(acmeHint(NewProblemError(403, {"urn:ietf:params:acme:error:caa", "no", {}})),
            "Let's Encrypt won't issue for this name: check its CAA records allow letsencrypt.org");
  EXPECT_EQ(acmeHint(NewProblemError(403, {"urn:ietf:params:acme:error:rejectedIdentifier", "no", {}})),
            "Let's Encrypt won't issue for this name: check its CAA records allow letsencrypt.org");

  Error authz = NewAuthorizationError({"https://ca/authz/1", "a.test",
                                       {NewProblemError(0, {"urn:ietf:params:acme:error:dns", "NXDOMAIN", {}}), Error::New("plain")}});
  EXPECT_EQ(acmeProblem(Errorf("the TXT record x didn't satisfy Let's Encrypt: {}", authz)),
            "urn:ietf:params:acme:error:dns: NXDOMAIN | plain");

  auto attrs = failure(limited);
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[0].key, "err");
  EXPECT_EQ(attrs[1].key, "problem");
  EXPECT_EQ(attrs[2].key, "fix");
  EXPECT_EQ(failure(Error::New("plain")).size(), 1u);

  // Member names are matched without regard to case.
  auto p = ParseProblem(R"({"Type":"t","DETAIL":"d","subProblems":[{"type":"s","detail":"x","identifier":{"Value":"h"}}]})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->String(), "t: d; h: s: x");
}

// Answers each request with the next scripted answer and keeps the requests.
struct Scripted final : Transport {
  std::deque<Result<HTTPResponse>> answers;
  std::vector<HTTPRequest> seen;
  Result<HTTPResponse> RoundTrip(const Context&, const HTTPRequest& r) override {
    seen.push_back(r);
    if (answers.empty()) return Fail(Error::New("no more answers"));
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

HTTPResponse Answer(int status, std::string body) { return {status, {}, std::move(body)}; }

TEST(LoggingTransport, LevelsProblemsAndBodies) {
  Logs logs;
  auto base = std::make_shared<Scripted>();
  LoggingTransport t(base, logs.logger);
  std::string big(100'000, 'x');
  base->answers = {Answer(200, ""), Answer(201, "{}"),
                   Answer(429, R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"slow down"})"),
                   Answer(400, big), Answer(500, R"({"type":"","detail":"d"})"), Fail(Error::New("connection refused"))};
  Context ctx;
  ASSERT_TRUE(t.RoundTrip(ctx, {"HEAD", "https://ca/nonce", {}, ""}));
  ASSERT_TRUE(t.RoundTrip(ctx, {"POST", "https://ca/order", {}, ""}));
  auto limited = t.RoundTrip(ctx, {"POST", "https://ca/order", {}, ""});
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->status, 429);  // an answer, not an error: the client reads the status
  auto cut = t.RoundTrip(ctx, {"POST", "https://ca/x", {}, ""});
  EXPECT_EQ(cut->body.size(), 65536u);
  EXPECT_TRUE(t.RoundTrip(ctx, {"POST", "https://ca/y", {}, ""}));
  EXPECT_FALSE(t.RoundTrip(ctx, {"GET", "https://ca/dir", {}, ""}));

  auto lines = logs.out->Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_NE(lines[0].find(R"("level":"DEBUG")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("level":"INFO")"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("level":"WARN","msg":"tls: ACME request refused")"), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find(R"("problem":"urn:ietf:params:acme:error:rateLimited: slow down")"), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3].find("problem"), std::string::npos);
  EXPECT_EQ(lines[4].find("problem"), std::string::npos);  // an empty type is no problem
  EXPECT_NE(lines[5].find("tls: ACME request failed"), std::string::npos);
}

TEST(Folders, DirectoryKeys) {
  struct {
    std::string url, key;
  } cases[] = {
      {"https://acme-v02.api.letsencrypt.org/directory", "acme-v02.api.letsencrypt.org_directory"},
      {"https://127.0.0.1:14000/dir", "127.0.0.1_14000_dir"},
      {"https://ca.test/acme/dir/", "ca.test_acme_dir"},
      {"///", "default"},
      {"", "default"},
  };
  for (auto& c : cases) EXPECT_EQ(directoryKey(c.url), c.key) << c.url;
}

TEST(Folders, LegacyFilesMoveOnlyForLetsEncrypt) {
  testutil::TempDir tmp;
  Logs logs;
  auto prod = MakeCert({"DNS:a.test"}, kNow - 24h, kNow + 24h, "R3");
  auto staging = MakeCert({"DNS:a.test"}, kNow - 24h, kNow + 24h, "(STAGING) Pretend Pear X1");
  std::filesystem::create_directories(tmp / "acme/autocert/sub");
  std::ofstream(tmp / "acme/autocert/a.test") << KeyPEM(prod->key.get()) << CertPEM(prod->Leaf());
  std::ofstream(tmp / "acme/autocert/old.test") << CertPEM(staging->Leaf());
  std::ofstream(tmp / "acme/autocert/acme_account+key") << KeyPEM(prod->key.get());

  ACME other{(tmp / "acme").string(), "a.test", "https://ca.test/dir", "", nullptr, nullptr, logs.logger};
  ASSERT_TRUE(other.dir("autocert"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "acme/autocert/a.test"));

  ACME le = other;
  le.Directory = std::string(kLetsEncrypt);
  auto folder = le.dir("autocert");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(std::filesystem::exists(*folder + "/a.test"));
  EXPECT_TRUE(std::filesystem::exists(*folder + "/acme_account+key"));
  EXPECT_TRUE(std::filesystem::exists(tmp / "acme/autocert/old.test"));  // staging stays
  EXPECT_TRUE(std::filesystem::exists(tmp / "acme/autocert/sub"));
  EXPECT_EQ(logs.Find("tls: moved a stored certificate file into Let's Encrypt's folder").size(), 2u);
  std::ofstream(tmp / "acme/autocert/later.test") << CertPEM(prod->Leaf());
  ASSERT_TRUE(le.dir("autocert"));  // the folder exists: nothing moves
  EXPECT_TRUE(std::filesystem::exists(tmp / "acme/autocert/later.test"));
}

Cloudflare Client(std::shared_ptr<Scripted> t, const Logs& logs) { return {"secret-token", "https://cf.test/v4", t, logs.logger}; }

TEST(Cloudflare, FindsTheZoneFromTheLongestName) {
  Logs logs;
  auto t = std::make_shared<Scripted>();
  t->answers = {Answer(200, R"({"success":true,"result":[]})"),
                Answer(200, R"({"success":true,"result":[{"id":"z9","name":"b.test","name_servers":["ns1.cf","ns2.cf"]}]})")};
  auto z = Client(t, logs).FindZone(Context(), "a.b.test");
  ASSERT_TRUE(z) << z.error().Text();
  EXPECT_EQ(z->id, "z9");
  EXPECT_EQ(z->name_servers, (std::vector<std::string>{"ns1.cf", "ns2.cf"}));
  ASSERT_EQ(t->seen.size(), 2u);
  EXPECT_EQ(t->seen[0].url, "https://cf.test/v4/zones?name=a.b.test");
  EXPECT_EQ(t->seen[1].url, "https://cf.test/v4/zones?name=b.test");
  EXPECT_EQ(t->seen[0].headers[0].second, "Bearer secret-token");
  EXPECT_EQ(logs.All().find("secret-token"), std::string::npos);

  t->answers = {Answer(200, R"({"success":true,"result":[]})"), Answer(200, R"({"success":true,"result":[]})")};
  auto none = Client(t, logs).FindZone(Context(), "a.b.test");
  EXPECT_EQ(none.error().Text(), "the Cloudflare API token can't see a zone holding a.b.test: give it Zone → DNS → Edit on that zone");
  EXPECT_EQ(t->seen.size(), 4u);  // never the top-level label alone
}

TEST(Cloudflare, Failures) {
  Logs logs;
  auto t = std::make_shared<Scripted>();
  Zone zone{"z1", "b.test", {"ns"}};
  struct Case {
    std::string name;
    std::vector<HTTPResponse> answers;
    std::function<std::string()> call;
    std::string want;
  } cases[] = {
      {"200 without success",
       {Answer(200, R"({"success":false,"errors":[{"code":1000,"message":"bad"},{"code":7,"message":"worse"}]})")},
       [&] { return Client(t, logs).Delete(Context(), zone, "r1").error().Text(); },
       "deleting the TXT record: Cloudflare answered 200: bad (1000); worse (7)"},
      {"not JSON",
       {Answer(502, "<html>")},
       [&] { return Client(t, logs).Delete(Context(), zone, "r1").error().Text(); },
       "deleting the TXT record: Cloudflare answered 502"},
      {"403 finding the zone",
       {Answer(403, R"({"success":false,"errors":[{"code":9109,"message":"Invalid access token"}]})")},
       [&] { return Client(t, logs).FindZone(Context(), "a.b.test").error().Text(); },
       "Cloudflare doesn't accept the API token (VELMO_CLOUDFLARE_API_TOKEN): Cloudflare answered 403: Invalid access token (9109)"},
      {"403 adding",
       {Answer(403, R"({"success":false,"errors":[]})")},
       [&] { return Client(t, logs).AddTXT(Context(), zone, "_acme-challenge.b.test", "v").error().Text(); },
       "the Cloudflare API token can't edit DNS for b.test: give it Zone → DNS → Edit on that zone (Cloudflare answered 403)"},
      {"zone without name servers",
       {Answer(200, R"({"success":true,"result":[{"id":"z","name":"b.test","name_servers":[]}]})")},
       [&] { return Client(t, logs).FindZone(Context(), "b.test").error().Text(); },
       "Cloudflare names no name servers for the zone b.test"},
      {"identical record listed nowhere",
       {Answer(400, R"({"success":false,"errors":[{"code":81058,"message":"exists"}]})"), Answer(200, R"({"success":true,"result":[]})")},
       [&] { return Client(t, logs).AddTXT(Context(), zone, "_acme-challenge.b.test", "v").error().Text(); },
       "the TXT record _acme-challenge.b.test is there already, but can't be found to reuse: delete it in Cloudflare (<nil>)"},
  };
  for (auto& c : cases) {
    t->answers.clear();
    for (auto& a : c.answers) t->answers.push_back(a);
    EXPECT_EQ(c.call(), c.want) << c.name;
  }
}

TEST(Cloudflare, AdoptsAnIdenticalRecord) {
  Logs logs;
  auto t = std::make_shared<Scripted>();
  t->answers = {Answer(400, R"({"success":false,"errors":[{"code":81058,"message":"An identical record already exists."}]})"),
                Answer(200, R"({"success":true,"result":[{"id":"rec7"}]})")};
  auto added = Client(t, logs).AddTXT(Context(), {"z 1", "b.test", {"ns"}}, "_acme-challenge.b.test", "a+b/c");
  ASSERT_TRUE(added) << added.error().Text();
  EXPECT_EQ(added->id, "rec7");
  EXPECT_TRUE(added->adopted);
  EXPECT_EQ(t->seen[0].body,
            R"({"comment":"Velmo's Let's Encrypt challenge, deleted after use","content":"a+b/c","name":"_acme-challenge.b.test","ttl":60,"type":"TXT"})");
  EXPECT_EQ(t->seen[1].url, "https://cf.test/v4/zones/z%201/dns_records?content=a%2Bb%2Fc&name=_acme-challenge.b.test&type=TXT");
}

}  // namespace
}  // namespace velmo::certs

namespace velmo::certs {
namespace {

using namespace std::chrono_literals;

struct Pair {
  std::string cert, key;
};
Pair PEMs(const std::shared_ptr<const Certificate>& c) { return {CertPEM(c->Leaf()), KeyPEM(c->key.get())}; }

TEST(Files, ReloadsAtMostOnceAMinuteAndKeepsTheOldPairOnFailure) {
  testutil::TempDir tmp;
  auto clk = std::make_shared<clock::Fake>(kNow);
  auto out = std::make_shared<log::MemoryOutput>();
  log::Logger logger(out, log::Format::Json, log::Level::Debug);
  std::string cf = (tmp / "cert.pem").string(), kf = (tmp / "key.pem").string();
  auto write = [&](const Pair& p, bool cert = true, bool key = true) {
    if (cert) std::ofstream(cf, std::ios::trunc) << p.cert;
    if (key) std::ofstream(kf, std::ios::trunc) << p.key;
  };
  auto soon = testing::MakeCert({"DNS:velmo.test"}, kNow - 24h, kNow + 13 * 24h);
  write(PEMs(soon));
  auto f = Files::Load(cf, kf, "velmo.test", clk, logger);
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_NE(out->Lines().back().find("tls: the certificate expires soon"), std::string::npos);
  auto first = (*f)->GetCertificate();

  auto fresh = testing::MakeCert({"DNS:velmo.test"}, kNow - 24h, kNow + 14 * 24h + 10min);  // 14 days from the reload
  write(PEMs(fresh));
  clk->Advance(59s);
  EXPECT_EQ((*f)->GetCertificate(), first);  // within the minute: not read
  clk->Advance(60s);
  auto second = (*f)->GetCertificate();
  EXPECT_NE(second, first);
  EXPECT_NE(out->Lines().back().find("tls: loaded the certificate"), std::string::npos);

  // A certificate without its key keeps the old pair; the key in place is taken next time.
  auto other = testing::MakeCert({"DNS:velmo.test"}, kNow - 24h, kNow + 90 * 24h);
  write(PEMs(other), true, false);
  clk->Advance(61s);
  EXPECT_EQ((*f)->GetCertificate(), second);
  EXPECT_NE(out->Lines().back().find("aren't a certificate and its key"), std::string::npos);
  write(PEMs(other), false, true);
  clk->Advance(61s);
  auto third = (*f)->GetCertificate();
  EXPECT_NE(third, second);

  std::filesystem::remove(kf);
  clk->Advance(61s);
  EXPECT_EQ((*f)->GetCertificate(), third);
  EXPECT_NE(out->Lines().back().find("\"err\":\"--tls-key: "), std::string::npos) << out->Lines().back();

  // At start every failure is the start's.
  auto wrong = testing::MakeCert({"DNS:a.test", "DNS:b.test", "IP:10.0.0.1"}, kNow - 24h, kNow + 90 * 24h);
  write(PEMs(wrong));
  auto refused = Files::Load(cf, kf, "velmo.test", clk, logger);
  EXPECT_EQ(refused.error().Text(), cf + ": the certificate isn't for velmo.test, the origin's host (it names [a.test b.test 10.0.0.1])");
  EXPECT_TRUE(Files::Load(cf, (tmp / "none").string(), "velmo.test", clk, logger).error().Text().starts_with("--tls-key: "));
}

}  // namespace
}  // namespace velmo::certs
