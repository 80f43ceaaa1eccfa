/*
 * Tests the keys, the opening of sealed data, the service times and the whole link. The HPKE tests
 * run against fixed vectors. The link tests run a real Service on a temporary database against
 * FakeAccount, an HTTP server in the same process whose mode, lifetime and current token a test
 * sets to steer the next answer. They then compare three things: what the Service returns, what
 * the kivo_state row holds, and which calls the fake recorded.
 */
#include "kivo/kivo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <thread>

#include "api/recorder_test.hpp"
#include "base/encoding.hpp"
#include "http/server.hpp"
#include "kivo/handlers.hpp"
#include "secret/secret.hpp"
#include "testutil/testutil.hpp"

namespace velmo::kivo {
namespace {

// Sealed by @hpke/core 1.9 (DHKEM(X25519, HKDF-SHA256), HKDF-SHA256).
struct Vector {
  // The keys and the sealed data are base64url; info and pt are plain text.
  std::string suite, sk, pk, info, pt, sealed;
} const kVectors[] = {
    {"aes256", "gE9mAtpwTY2FYgcRBwjbIMIYfhw2lqsTmnLxj2teRVE", "o8_fpqLBNW4Klq4C-RGcij2bOY-JDfX126cO-WgMxyc",
     "velmo send-to item v1", "hello, install",
     "AM_2gWeol6E50FGUa3t6YAWDwW-N2UUHmfj4CDQKDytujcJb11ImvzFnqUiwGdWUQCugWSBZfvHlWZmbL-M"},
    {"aes256", "gE9mAtpwTY2FYgcRBwjbIMIYfhw2lqsTmnLxj2teRVE", "o8_fpqLBNW4Klq4C-RGcij2bOY-JDfX126cO-WgMxyc", "", "",
     "nm3epC2KibBpJFZ-vwvken1d_W7MfQvq2cbFRQlS-nVSKI-faGyNx3G-fyXUuBk_"},
    {"aes128", "IKx2ik_ykGnCsbtjdks-mWuUQpYMQm87IeCGmSPhd2c", "t1L-fs7bMZDOD3IRD_P29O907TcMJQeidB1MgGeOpl8",
     "velmo send-to item v1", "hello, install",
     "hQswDdWGy8GdyjSypIMo7p261Ulik8zYwPTEbTodkQW6H-p3xQzboi9h-A_4njO2TGSD16DZKMuzdBC-McQ"},
    {"aes128", "IKx2ik_ykGnCsbtjdks-mWuUQpYMQm87IeCGmSPhd2c", "t1L-fs7bMZDOD3IRD_P29O907TcMJQeidB1MgGeOpl8", "", "",
     "BLXIXeNdmWhuT72jfDCzi4JuGYvmgcbb7An1e0gn2TGIGG14vBM7hg46NlqobqOd"},
};

TEST(HPKE, OpensWhatHpkeCoreSealed) {
  for (const auto& v : kVectors) {
    // Open takes raw bytes, so the vector is decoded first; the keys stay in base64url, the form
    // the functions themselves read.
    auto sealed = *DecodeBase64URL(v.sealed);
    auto got = v.suite == "aes256" ? Open(v.sk, v.info, sealed) : Open128(v.sk, v.info, sealed);
    ASSERT_TRUE(got) << v.suite << ": " << got.error().Text();
    EXPECT_EQ(*got, v.pt);
    EXPECT_EQ(*PublicKey(v.sk), v.pk);
  }
}

// Takes two digits at a time, so 4f64 gives Od; an odd digit at the end is dropped.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// RFC 9180, appendix A.1.1: DHKEM(X25519, HKDF-SHA256), HKDF-SHA256,
// AES-128-GCM, base mode; the first encryption (sequence 0, aad "Count-0").
// Only the AEAD differs from the install's suite, so this pins the KEM and the
// key schedule to the published values.
TEST(HPKE, OpensTheRFCsFirstEncryption) {
  auto sk = Base64URL(unhex("4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8"));
  EXPECT_EQ(*PublicKey(sk), Base64URL(unhex("3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d")));
  auto info = unhex("4f6465206f6e2061204772656369616e2055726e");
  // The RFC lists the encapsulated key and the ciphertext apart; open expects them joined, with
  // the 32 key bytes first.
  auto sealed = unhex("37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431") +
                unhex("f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a");
  auto got = Open128(sk, info, sealed, unhex("436f756e742d30"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, unhex("4265617574792069732074727574682c20747275746820626561757479"));
  EXPECT_FALSE(Open128(sk, info, sealed));  // the additional data counts
  // One more character in the info gives another info hash, and so another key and nonce.
  EXPECT_FALSE(Open128(sk, "Ode on a Grecian Urn!", sealed, unhex("436f756e742d30")));
}

TEST(HPKE, RefusesWhatDoesNotOpen) {
  const auto& v = kVectors[0];
  auto sealed = *DecodeBase64URL(v.sealed);
  std::string flipped = sealed;
  // Byte 40 lies behind the 32-byte sender key, inside the ciphertext. The keys still derive
  // correctly and only the tag check can notice the change.
  flipped[40] ^= 1;
  struct Case {
    std::string name, key, info, sealed;
  } cases[] = {
      {"another key", NewKeyPair(), v.info, sealed},
      {"another info", v.sk, "velmo forwarded v1", sealed},
      {"cut", v.sk, v.info, sealed.substr(0, sealed.size() - 1)},
      {"under 32 bytes", v.sk, v.info, sealed.substr(0, 31)},
      {"damaged", v.sk, v.info, flipped},
      {"empty", v.sk, v.info, ""},
      {"the other suite", kVectors[2].sk, kVectors[2].info, *DecodeBase64URL(kVectors[2].sealed)},
  };
  // The cases fail at different depths: 31 bytes and none stop at the length check, while the text
  // cut by one byte is still long enough and fails at the tag. All of them must look the same to
  // the caller.
  for (const auto& c : cases) {
    auto got = Open(c.key, c.info, c.sealed);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().Is(ErrSealed())) << c.name << ": " << got.error().Text();
  }
  // A malformed private key is a fault of the key, not of the data, and must not be reported as
  // ErrSealed.
  EXPECT_FALSE(Open("not base64!", v.info, sealed).error().Is(ErrSealed()));
}

TEST(Keys, Forms) {
  auto sk = NewKeyPair();
  // 32 bytes make 43 base64url characters without padding. The refresh token adds its
  // four-character prefix to the same length, hence 47 below.
  EXPECT_EQ(sk.size(), 43u);
  EXPECT_EQ(PublicKey(sk)->size(), 43u);
  auto id = *KeyID(*PublicKey(sk));
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto rt = NewRefreshToken();
  EXPECT_EQ(rt.size(), 47u);
  EXPECT_TRUE(rt.starts_with("vrt_"));
}

TEST(ServiceTimes, ReadAndWritten) {
  auto at = [](std::string_view raw) { return ParseServiceTime(raw); };
  // The same moment as 2023-11-14T22:13:20Z. The case with the offset +02:00 reads 00:13 on the
  // next day and must come back to it, half a second later.
  const Time t0 = FromUnixMillis(1'700'000'000'000);
  struct Case {
    std::string raw;
    std::optional<Time> want;
  } cases[] = {
      {"null", Time{}},
      {R"("2023-11-14T22:13:20Z")", t0},
      {R"( "2023-11-15T00:13:20.5+02:00" )", t0 + std::chrono::milliseconds(500)},
      {"1700000000", t0},
      {"1700000000.9999", t0 + std::chrono::milliseconds(999)},
      {"true", std::nullopt},
      {R"("yesterday")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = at(c.raw);
    if (!c.want) {
      EXPECT_FALSE(got) << c.raw;
      continue;
    }
    ASSERT_TRUE(got) << c.raw << ": " << got.error().Text();
    EXPECT_EQ(got->t, *c.want) << c.raw;
  }
  EXPECT_EQ(at("true").error().Text(), "a time must be RFC 3339 or Unix seconds, got true");
  EXPECT_EQ(ServiceTimeJSON({}), "null");
  EXPECT_EQ(ServiceTimeJSON({t0 + std::chrono::milliseconds(500)}), R"("2023-11-14T22:13:20.5Z")");
  EXPECT_EQ(ServiceTimeJSON({t0}), R"("2023-11-14T22:13:20Z")");
  // Only the flag separates these two calls; the number is 0 in both.
  EXPECT_EQ(msTime(0, false), std::nullopt);
  EXPECT_EQ(msTime(0, true), FromUnixMillis(0));
}

TEST(Answers, DefiniteOrNot) {
  auto se = [](int s) { return std::optional(MakeServiceError({.Status = s})); };
  // Both ends of the 4xx range are covered; 429 sits inside it and is tested as the exception
  // below.
  for (int s : {400, 401, 403, 404, 499}) EXPECT_TRUE(Answered(se(s))) << s;
  for (int s : {429, 500, 503, 302}) EXPECT_FALSE(Answered(se(s))) << s;
  EXPECT_TRUE(Answered(std::nullopt));
  // Wrapping an error must not hide the service's status, since callers add context before
  // Answered is asked.
  EXPECT_TRUE(Answered(se(401)->Wrap("refreshing")));
  EXPECT_FALSE(Answered(Error::New("timed out")));
}

// An account service on 127.0.0.1 that rotates tokens as the link expects.
struct FakeAccount {
  http::Mux mux;
  std::unique_ptr<http::Server> srv;
  std::jthread thread;
  std::string addr;
  std::mutex mu;
  std::string current = "vrt_first";
  std::vector<boost::json::object> calls;
  std::vector<std::string> paths;
  // Atomic because tests read it without taking mu while the server may be counting.
  std::atomic<int> tokenCalls{0};
  int lifetime = 3600;
  std::string mode;  // "", "hang", "copied", "500", "big"
  FakeAccount() {
    mux.Handle("/", [this](http::ResponseWriter& w, http::Request& r) {
      std::string body;
      char buf[4096];
      while (r.body) {
        auto n = r.body->Read(buf);
        if (!n || *n == 0) break;
        body.append(buf, *n);
      }
      // Held until the answer is written, so requests are handled one after the other and a
      // hanging one holds up those behind it.
      std::lock_guard l(mu);
      paths.push_back(r.method + " " + r.path);
      w.header().Set("Content-Type", "application/json");
      // Returns before the counter, so tokenCalls counts token requests only, while paths also
      // records the disconnect.
      if (r.path == "/v1/install") return w.WriteHeader(204);
      ++tokenCalls;
      auto o = boost::json::parse(body).as_object();
      calls.push_back(o);
      // Longer than the one second SetUp allows the client, so the call times out on the client's
      // side.
      if (mode == "hang") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      if (mode == "copied") {
        w.WriteHeader(401);
        (void)w.Write(R"({"error":{"code":"copied","message":"used from two places"}})");
        return;
      }
      if (mode == "500") {
        w.WriteHeader(500);
        (void)w.Write("<html>oops</html>");
        return;
      }
      // One byte over the 65536 the client accepts.
      if (mode == "big") {
        (void)w.Write(std::string(65537, ' '));
        return;
      }
      // Only the current token is accepted. One that was already replaced gets a 401, a definite
      // answer.
      if (o["refresh_token"].as_string() != current) {
        w.WriteHeader(401);
        (void)w.Write(R"({"error":{"code":"invalid_grant","message":"rotated away"}})");
        return;
      }
      // The client named its own successor token; accepting the call makes it the only one valid
      // from now on.
      current = std::string(o["next_refresh_token"].as_string());
      // Sent as Unix seconds with three decimals, which exercises the numeric form of a service
      // time. The 400-character email is there to be cut when it is stored.
      double exp = double(UnixMillis(SystemNow())) / 1000 + lifetime;
      (void)w.Write(fmt::format(R"({{"install_id":"inst_1","access":{{"token":"at{}","expires_at":{:.3f}}},"account":{{"email":"{}"}}}})",
                                tokenCalls.load(), exp, std::string(400, 'e')));
    });
    // Port 0 lets the system pick a free port, read back through Addr, so tests running side by
    // side don't collide.
    auto ln = http::Listen("tcp", "127.0.0.1:0");
    addr = ln->Addr();
    srv = std::make_unique<http::Server>(http::ServerOptions{.handler = mux.AsHandler()});
    // The listener is already open when the thread starts, so a request made right after
    // construction waits in the queue and isn't refused.
    thread = std::jthread([this, l = *ln]() mutable { (void)srv->Serve(l); });
  }
  // Close comes first because the jthread's destructor joins and needs Serve to return. Members go
  // in reverse order, so the thread has ended before srv and mux are destroyed.
  ~FakeAccount() { srv->Close(); }
};

// The order of the members matters: link is declared last and so destroyed first, while the
// database and sealer it points to still exist.
struct Link : ::testing::Test {
  testutil::TempDir dir;
  std::unique_ptr<db::DB> db;
  std::optional<secret::Sealer> sealer;
  FakeAccount fake;
  std::unique_ptr<Service> link;
  void SetUp() override {
    db = std::move(*db::DB::Open(dir / "velmo.db"));
    ASSERT_TRUE(db->Migrate({}));
    sealer = *secret::newSealer(std::string(32, 'k'));
    // The two slashes at the end are deliberate: the request paths and the account URL must come
    // out with single ones.
    link = std::make_unique<Service>(db.get(), &*sealer, log::Logger(), "http://" + fake.addr + "//");
    link->Client.Timeout = std::chrono::seconds(1);
  }
  // Stores the token FakeAccount starts with, so the first token call is accepted. No private key
  // is set here.
  void connect() {
    Row r;
    r.State = "connected";
    r.Refresh = "vrt_first";
    r.InstallName = "Velmo on test";
    ASSERT_TRUE(link->Save({}, r));
  }
  // Reads the column straight from the database, past the Service's unsealing. The argument is
  // pasted into the SQL, so it may be an expression such as a CAST. SQL NULL comes back as the
  // word NULL.
  std::string stored(std::string_view column) {
    std::optional<std::string> v;
    EXPECT_TRUE(db->Read({}, [&](db::Tx& tx) {
      return tx.QueryRow(fmt::format("SELECT {} FROM kivo_state WHERE id = 1", column)).Scan(v);
    }));
    return v.value_or("NULL");
  }
};

TEST_F(Link, NoRowReadsNotConnectedAndWritesNothing) {
  api::testing::Recorder w;
  auto r = api::testing::MakeRequest("GET", "/api/v1/kivo");
  Handlers h;
  h.S = link.get();
  h.GetKivo(w, r);
  EXPECT_EQ(w.status, 200);
  // The whole body is compared, so a change in the order of the keys or a missing final newline
  // fails too.
  EXPECT_EQ(w.body, fmt::format(R"({{"data":{{"account":null,"account_url":"http://{}/connect","available":false,"checked_at":null,"error":null,"install_name":null,"state":"not_connected"}}}})"
                                "\n",
                                fake.addr));
  // Starts at -1 so that a query which never filled it can't pass for an empty table.
  std::int64_t rows = -1;
  ASSERT_TRUE(db->Read({}, [&](db::Tx& tx) { return tx.QueryRow("SELECT count(*) FROM kivo_state").Scan(rows); }));
  EXPECT_EQ(rows, 0);
  EXPECT_TRUE(link->Token({}).error().Is(ErrNotConnected()));
}

// A stored checked_at of 0 is the Unix epoch, not "never": it is answered as
// such and written back as 0.
TEST_F(Link, AStoredZeroCheckedAtIsTheEpochAndNullIsNone) {
  // Times in the status document always carry three decimals, unlike those ServiceTimeJSON writes.
  struct Case {
    std::string stored, answered;
  } cases[] = {
      {"NULL", "null"},
      {"0", R"("1970-01-01T00:00:00.000Z")"},
      {"1700000000000", R"("2023-11-14T22:13:20.000Z")"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(db->Write({}, [&](db::Tx& tx) -> velmo::Status {
      TRY(tx.Exec("DELETE FROM kivo_state"));
      TRY(tx.Exec(fmt::format("INSERT INTO kivo_state (id, state, asked_at, checked_at, updated_at) "
                              "VALUES (1, 'moved', {0}, {0}, 1)",
                              c.stored)));
      return {};
    }));
    api::testing::Recorder w;
    auto r = api::testing::MakeRequest("GET", "/api/v1/kivo");
    Handlers h;
    h.S = link.get();
    h.GetKivo(w, r);
    EXPECT_EQ(w.status, 200) << c.stored;
    EXPECT_NE(w.body.find(R"("checked_at":)" + c.answered + ","), std::string::npos) << c.stored << ": " << w.body;
    // Loading and saving without a change must leave both columns as they were; mixing up 0 and
    // NULL in either direction would show in the next two lines.
    ASSERT_TRUE(link->Save({}, *link->Load({})));
    EXPECT_EQ(stored("CAST(checked_at AS TEXT)"), c.stored);
    EXPECT_EQ(stored("CAST(asked_at AS TEXT)"), c.stored);
  }
}

TEST_F(Link, RotatesTheRefreshTokenAndCachesTheAccessToken) {
  connect();
  auto t1 = link->Token({});
  ASSERT_TRUE(t1) << t1.error().Text();
  EXPECT_EQ(*t1, "at1");
  EXPECT_EQ(fake.paths[0], "POST /v1/token");
  auto row = *link->Load({});
  // After an accepted call the next token has taken the place of the old one, and the pending slot
  // is empty again.
  EXPECT_EQ(row.Refresh, fake.current);
  EXPECT_NE(row.Refresh, "vrt_first");
  EXPECT_TRUE(row.Next.empty());
  // The fake sends 400 characters; 320 are kept.
  EXPECT_EQ(row.Email.size(), 320u);
  EXPECT_EQ(fake.calls[0]["public_key"].as_string(), *PublicKey(row.PrivateKey));
  EXPECT_EQ(stored("refresh_token").substr(0, 3), "v1.");  // sealed, never in the clear
  EXPECT_EQ(*link->Token({}), "at1");                     // cached
  EXPECT_EQ(fake.tokenCalls, 1);
  // Refusing a token that isn't the cached one changes nothing, so a late refusal of an old token
  // can't throw away a newer one.
  link->Refused("someone else's");
  EXPECT_EQ(*link->Token({}), "at1");
  link->Refused("at1");
  EXPECT_EQ(*link->Token({}), "at2");
  // Ten minutes asked of a token with an hour left: kept; of one with less: fetched anew.
  EXPECT_EQ(*link->RemoteToken({}, std::chrono::minutes(10)), "at2");
  // Two hours is more than the 3600 seconds a token lives, so the cached one can't satisfy it and
  // another is fetched.
  EXPECT_EQ(*link->RemoteToken({}, std::chrono::hours(2)), "at3");
}

TEST_F(Link, ATokenWithAtMost120SecondsLeftIsNotHandedOut) {
  connect();
  // One second over the bound, so the second call still gets the cached token, provided it comes
  // within that second.
  fake.lifetime = 121;
  EXPECT_EQ(*link->Token({}), "at1");
  EXPECT_EQ(*link->Token({}), "at1");
  // At the bound, a newly fetched token still goes to the caller that asked for it but isn't
  // served from the cache again. The next call fetches at3.
  fake.lifetime = 120;
  link->Forget();
  EXPECT_EQ(*link->Token({}), "at2");
  EXPECT_EQ(*link->Token({}), "at3");
}

TEST_F(Link, ATimeOutKeepsBothTokensAndTheRetrySendsTheSamePair) {
  connect();
  fake.mode = "hang";
  auto t = link->Token({});
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(ErrUnreachable()));
  auto row = *link->Load({});
  EXPECT_EQ(row.Refresh, "vrt_first");
  EXPECT_EQ(row.Error, "unreachable");
  // The next token was stored although no answer came. The service may have rotated to it already,
  // so it must not be lost or replaced.
  std::string pending = row.Next;
  EXPECT_FALSE(pending.empty());
  // A 500 and an oversized answer leave the outcome just as open as a timeout, so they must not
  // touch the pair either.
  for (const auto& m : {"500", "big"}) {
    fake.mode = m;
    EXPECT_TRUE(link->Token({}).error().Is(ErrUnreachable())) << m;
  }
  fake.mode = "";
  ASSERT_TRUE(link->Token({}));
  // Each attempt, failed or not, must have sent the same two tokens; a new successor on a retry
  // could leave the two sides with different ones.
  for (const auto& c : fake.calls) {
    EXPECT_EQ(c.at("refresh_token").as_string(), "vrt_first");
    EXPECT_EQ(c.at("next_refresh_token").as_string(), pending);
  }
  EXPECT_EQ(link->Load({})->Refresh, pending);
}

TEST_F(Link, ARotatedAwayTokenOrACopiedLinkDisconnects) {
  connect();
  fake.mode = "copied";
  auto s = link->Get({});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "copied");
  EXPECT_FALSE(s->Available);
  // Being told that the link was copied is an answer, so the time of the check is recorded even
  // though the link is lost.
  EXPECT_TRUE(s->CheckedAt);
  EXPECT_EQ(StatusJSON(*s).find(R"("account":null)") != std::string::npos, true);
  EXPECT_EQ(stored("private_key"), "NULL");
  EXPECT_TRUE(link->Token({}).error().Is(ErrNotConnected()));

  connect();
  fake.mode = "";
  // Makes the stored token look replaced by someone else; the fake answers 401 with invalid_grant,
  // which ends as not_connected and not as copied.
  fake.current = "vrt_rotated_elsewhere";
  EXPECT_TRUE(link->Token({}).error().Is(ErrNotConnected()));
  EXPECT_EQ(link->Load({})->State, "not_connected");
}

TEST_F(Link, TwoCallersShareOneTokenCall) {
  connect();
  std::string a, b;
  // The fallbacks differ on purpose: if both calls failed, a and b would be unequal and the test
  // would fail.
  std::jthread t1([&] { a = link->Token({}).value_or("x"); });
  std::jthread t2([&] { b = link->Token({}).value_or("y"); });
  // Both threads must have ended before a and b are read.
  t1.join(), t2.join();
  EXPECT_EQ(a, b);
  EXPECT_EQ(fake.tokenCalls, 1);
}

// Secrets sealed under another key can't be read, and the link then counts as absent instead of
// giving an error on every call.
TEST_F(Link, ASecretKeyChangeReadsAsNotConnected) {
  connect();
  auto other = *secret::newSealer(std::string(32, 'z'));
  Service changed(db.get(), &other, log::Logger(), "http://" + fake.addr);
  EXPECT_EQ(changed.Load({})->State, "not_connected");
  EXPECT_TRUE(changed.Token({}).error().Is(ErrNotConnected()));
  // 64 bytes are enough to pass the length check in open, but the missing link has to be reported
  // before it gets that far.
  EXPECT_TRUE(changed.Open({}, "x", std::string(64, 'a')).error().Is(ErrNotConnected()));
}

TEST_F(Link, DisconnectTellsTheServiceAndForgets) {
  connect();
  auto s = link->Disconnect({});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, "not_connected");
  // The last call recorded, whatever token call may have come before it.
  EXPECT_EQ(fake.paths.back(), "DELETE /v1/install");
  EXPECT_EQ(stored("refresh_token"), "NULL");
  fake.paths.clear();
  // A row in the state moved is no longer connected, so disconnecting only resets the local state
  // and makes no call.
  ASSERT_TRUE(link->Save({}, Row{.State = "moved"}));
  EXPECT_EQ(link->Disconnect({})->State, "not_connected");
  EXPECT_TRUE(fake.paths.empty());
}

TEST_F(Link, RechecksAtMostHourly) {
  connect();
  ASSERT_TRUE(link->Token({}));
  int before = fake.tokenCalls;
  auto s = link->Get({});  // answered just now: no call
  EXPECT_EQ(fake.tokenCalls, before);
  EXPECT_TRUE(s->Available);
  EXPECT_EQ(*s->AccountEmail, std::string(320, 'e'));
  Row r = *link->Load({});
  // After 61 minutes a new check is due, but the last attempt was 30 seconds ago, so Get answers
  // from the row and keeps its error. Below, with the last attempt two minutes back, exactly one
  // call goes out.
  r.CheckedAt = db->Now() - std::chrono::minutes(61);
  r.AskedAt = db->Now() - std::chrono::seconds(30);
  r.Error = "unreachable";
  ASSERT_TRUE(link->Save({}, r));
  EXPECT_EQ(link->Get({})->Error, "unreachable");
  EXPECT_EQ(fake.tokenCalls, before);
  r.CheckedAt = db->Now() - std::chrono::hours(2);
  r.AskedAt = db->Now() - std::chrono::minutes(2);
  ASSERT_TRUE(link->Save({}, r));
  auto again = link->Get({});
  EXPECT_EQ(fake.tokenCalls, before + 1);
  // The successful recheck also clears the stored error.
  EXPECT_TRUE(again->Error.empty());
}

TEST(InstallName, FromTheHostName) {
  // The name comes from Hostname alone, so no database or sealer is needed here.
  Service s(nullptr, nullptr, log::Logger(), "https://account.test");
  // The name uses the host up to its first dot. Blank, empty or invalid UTF-8 names fall back to
  // plain Velmo. The long case shows the limit of 100 characters: 9 for the prefix and 91 of the
  // 120 from the host.
  struct Case {
    std::string host, want;
  } cases[] = {{"studio.local", "Velmo on studio"}, {".local", "Velmo"}, {"  ", "Velmo"}, {"\xff", "Velmo"},
               {"box", "Velmo on box"},           {std::string(120, 'h'), "Velmo on " + std::string(91, 'h')}};
  for (const auto& c : cases) {
    // Captures c by reference, which holds only because the function is replaced in each round and
    // not called after the loop.
    s.Hostname = [&]() -> Result<std::string> { return c.host; };
    EXPECT_EQ(s.installName(), c.want) << c.host;
  }
  EXPECT_EQ(s.AccountURL, "https://account.test/connect");
}

}  // namespace
}  // namespace velmo::kivo
