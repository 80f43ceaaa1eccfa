#include "sendto/sendto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/encoding.hpp"
#include "http/server.hpp"
#include "testutil/testutil.hpp"
#include "api/errors.hpp"
#include "valid/valid.hpp"

namespace velmo::sendto {
namespace {

// Builds the plain bytes that openEnvelope reads: one version byte, the JSON's length as four
// bytes with the highest first, the JSON, then the file. For example envelope(1, "{}") gives 01 00
// 00 00 02 7b 7d. Nothing is checked, so a case can pass a file that disagrees with its JSON.
std::string envelope(int version, const std::string& json, const std::string& file = "") {
  std::string out(1, char(version));
  std::uint32_t n = std::uint32_t(json.size());
  for (int s = 24; s >= 0; s -= 8) out += char((n >> s) & 0xff);
  return out + json + file;
}

// The version is judged before the JSON: "garbage" under version 2 is reported as a newer form,
// not as JSON that doesn't parse. The first case has four bytes where the header takes five, and
// gives its length explicitly because a plain literal would end at the first zero byte.
TEST(Envelope, Table) {
  struct Case {
    std::string name, bytes, error;
  } cases[] = {
      {"4 bytes", std::string("\x01\0\0\0", 4), "sendto: the envelope is too short"},
      {"empty JSON", envelope(1, ""), "sendto: the envelope's JSON doesn't parse"},
      {"version 2", envelope(2, "garbage"), "sendto: the item is in a newer form than this copy of Velmo reads"},
      {"version 0", envelope(0, "{}"), "sendto: the envelope's version 0 isn't known"},
      {"file short", envelope(1, R"({"id":"x","kind":"document","file":{"name":"a.pdf","size":100}})", std::string(99, 'p')),
       "sendto: the envelope's file is 99 bytes, not 100"},
      {"bytes but no file", envelope(1, R"({"id":"x","kind":"task"})", "z"),
       "sendto: the envelope has bytes after its JSON but no file"},
  };
  for (const auto& c : cases) {
    auto got = openEnvelope(c.bytes);
    ASSERT_FALSE(got) << c.name;
    // Compares the start of the text, so a case still passes when the parser adds detail after it.
    EXPECT_TRUE(got.error().Text().starts_with(c.error)) << c.name << ": " << got.error().Text();
  }
  // The header claims 0x0a, ten bytes of JSON, and nine follow. The length has to be held against
  // what is there before the JSON is parsed.
  std::string past = std::string("\x01\0\0\0\x0a", 5) + std::string(9, '{');
  EXPECT_EQ(openEnvelope(past).error().Text(), "sendto: the envelope's JSON runs past its end");
  EXPECT_TRUE(openEnvelope(envelope(2, "")).error().Is(ErrNewerForm()));
  // "ID" and "Kind" are capitalised on purpose: keys are matched without regard to case. The size
  // of 3 has to equal the length of "PDF", and the fields come back as raw JSON text for a later
  // step to read.
  auto ok = openEnvelope(envelope(1, R"({"ID":"01j0000000000000000000000a","Kind":"document","received_at":"2026-12-01T10:00:00Z",
    "fields":{"name":"Bill"},"file":{"name":"a.pdf","type":"application/pdf","size":3}})", "PDF"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->ID, "01j0000000000000000000000a");
  EXPECT_EQ(ok->File->Bytes, "PDF");
  EXPECT_EQ(ok->Fields, R"({"name":"Bill"})");
}

TEST(Emails, IsEmail) {
  for (auto s : {"a@b.cd", "ann@example.com"}) EXPECT_TRUE(isEmail(s)) << s;
  // The domain needs a dot with text on both sides of it, which "a@.cd", "a@b." and "a@bcd" lack.
  // A second @, a space or angle brackets also fail.
  for (auto s : {"a@.cd", "a@b.", "@b.cd", "a@b@c.de", "a b@c.de", "a@bcd", "<a@b.cd>"}) EXPECT_FALSE(isEmail(s)) << s;
}

// The account link with a key of its own; tokens are "tok1", "tok2", ...
struct FakeKivo : Kivo {
  // A new key pair for each test. KeyID and Open both work from it, so an item sealed to its
  // public half and listed under keyID() is one the collector can open.
  std::string key = kivo::NewKeyPair();
  int issued = 0;
  std::vector<std::string> refused;
  bool connected = true;
  Result<kivo::Status> Get(const Context&) override {
    kivo::Status s;
    s.State = connected ? "connected" : "not_connected";
    s.Available = connected;
    return s;
  }
  // Shares Token's counter, so the numbers run on across both kinds of token and a test can tell
  // from the name which one was refused.
  Result<std::string> InstallToken(const Context& c) override { return Token(c); }
  Result<std::string> KeyID(const Context&) override { return kivo::KeyID(*kivo::PublicKey(key)); }
  Result<std::string> Open(const Context&, std::string_view info, std::string_view sealed) override {
    return kivo::Open(key, info, sealed);
  }
  // Only records the token. The next one is new anyway, because Token counts up on each call.
  void Refused(const std::string& t) override { refused.push_back(t); }
  Result<std::string> Token(const Context&) override {
    if (!connected) return Fail(kivo::ErrNotConnected());
    return "tok" + std::to_string(++issued);
  }
};

// Seals with @hpke/core (the reference sender), all items in one run.
std::vector<std::string> sealWithReference(const std::string& pk, const std::vector<std::pair<std::string, std::string>>& items) {
  // The plain bytes travel as Base64 because JSON strings can't carry arbitrary bytes. The script
  // prints one sealed item per line in the order of the input, and callers rely on that order to
  // pair results with items.
  boost::json::array in;
  for (const auto& [info, data] : items) in.push_back(boost::json::object{{"pk", pk}, {"info", info}, {"data", Base64(data)}});
  testutil::TempDir tmp;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // node reads the file.
  std::ofstream(tmp / "in.json") << boost::json::serialize(in);
  auto out = testutil::Shell("NODE_PATH=" + (testutil::SourceDir() / ".deps/checkers/node_modules").string() + " node " +
                             (testutil::SourceDir() / "internal/sendto/testdata/seal.cjs").string() + " < " +
                             (tmp / "in.json").string());
  std::vector<std::string> sealed;
  std::istringstream s(out);
  for (std::string l; std::getline(s, l);) sealed.push_back(*DecodeBase64(l));
  return sealed;
}

// A send-to service on 127.0.0.1 holding sealed deposits.
struct FakeSendTo {
  // One waiting item as the service knows it: the listing shows all but the sealed bytes, which a
  // fetch returns. `key` is the key id the item is listed under, and it need not be the key it was
  // really sealed to.
  struct Held {
    std::string id, kind, via, key, sealed;
  };
  http::Mux mux;
  std::unique_ptr<http::Server> srv;
  std::jthread thread;
  std::string addr;
  std::mutex mu;
  std::vector<Held> held;
  // The outcome reported for each id, such as "added" or "skipped". An id that is missing here was
  // left waiting at the service.
  std::map<std::string, std::string> finished;
  std::vector<std::string> fetched;
  // How many of the next requests get a 401, whatever they ask for. It has no effect while `owner`
  // is set, since that branch returns first.
  int unauthorizedLeft = 0;
  // One entry per request, as method, target and body with spaces between, filled only while
  // `owner` is set. A request without a body ends in a space, which is why some tests match a
  // prefix ending in one.
  std::vector<std::string> bodies;
  // Answers the owner's calls when set.
  std::function<void(http::ResponseWriter&, http::Request&, const std::string&)> owner;
  FakeSendTo() {
    mux.Handle("/v1/", [this](http::ResponseWriter& w, http::Request& r) {
      std::lock_guard l(mu);
      if (owner) {
        std::string body;
        char buf[4096];
        // A request may have no body at all, so the pointer is tested first. The loop ends on a
        // read error or on zero bytes.
        while (r.body) {
          auto n = r.body->Read(buf);
          if (!n || *n == 0) break;
          body.append(buf, *n);
        }
        bodies.push_back(r.method + " " + r.target + " " + body);
        return owner(w, r, body);
      }
      if (unauthorizedLeft > 0) {
        --unauthorizedLeft;
        w.WriteHeader(401);
        return;
      }
      w.header().Set("Content-Type", "application/json");
      // Answers with everything held on a single page: limit and after are ignored and next is
      // null. The waiting counts are taken at the time of listing, before the collector finishes
      // anything.
      if (r.method == "GET" && r.path == "/v1/deposits") {
        boost::json::array ds;
        int api = 0, fwd = 0;
        for (const auto& h : held) {
          ds.push_back(boost::json::object{{"id", h.id}, {"kind", h.kind}, {"via", h.via}, {"key_id", h.key},
                                           {"received_at", "2026-12-01T10:00:00Z"}, {"size", h.sealed.size()}});
          (h.via == "forward" ? fwd : api)++;
        }
        (void)w.Write(boost::json::serialize(boost::json::object{
            {"deposits", ds}, {"next", nullptr}, {"expired", 0}, {"waiting", {{"forwarded", fwd}, {"api", api}}}}));
        return;
      }
      std::string id = r.path.substr(std::string("/v1/deposits/").size());
      for (auto it = held.begin(); it != held.end(); ++it) {
        if (it->id != id) continue;
        if (r.method == "GET") {
          fetched.push_back(id);
          (void)w.Write(it->sealed);
        } else {
          // The outcome is what follows the first '=' in the query. It is stored before the erase,
          // which makes `it` invalid, and the return below keeps the loop from advancing it.
          auto q = r.raw_query;
          finished[id] = q.substr(q.find('=') + 1);
          held.erase(it);
          w.WriteHeader(204);
        }
        return;
      }
      w.WriteHeader(404);
    });
    // Port 0 lets the system choose a free port, so the real address is known only after
    // listening. Connections can queue from here on, even before the thread reaches Serve.
    auto ln = http::Listen("tcp", "127.0.0.1:0");
    addr = ln->Addr();
    srv = std::make_unique<http::Server>(http::ServerOptions{.handler = mux.AsHandler()});
    thread = std::jthread([this, l = *ln]() mutable { (void)srv->Serve(l); });
  }
  // Close makes Serve return. Without it the join in the jthread's destructor would wait forever.
  ~FakeSendTo() { srv->Close(); }
};

struct Collector : ::testing::Test {
  // Declared before `db`, so the database is closed before its directory is removed.
  testutil::TempDir dir;
  std::unique_ptr<db::DB> db;
  FakeKivo link;
  FakeSendTo fake;
  std::unique_ptr<Client> client;
  Service s;
  std::vector<TaskItem> tasks;
  std::vector<NoteItem> notes;
  std::vector<FileItem> docs;
  std::vector<std::string> forwarded;
  int taskFailures = 0;
  void SetUp() override {
    // The skip covers every test on this fixture, also those that seal nothing. It returns from
    // SetUp, and the test's body then doesn't run.
    if (!testutil::Have("node") || !std::filesystem::exists(testutil::SourceDir() / ".deps/checkers/node_modules/@hpke/core"))
      GTEST_SKIP() << "scripts/setup installs the reference HPKE sender";
    db = std::move(*db::DB::Open(dir / "velmo.db"));
    ASSERT_TRUE(db->Migrate({}));
    client = std::make_unique<Client>("http://" + fake.addr + "/", "Velmo/test");
    s.DB = db.get();
    s.Client = client.get();
    s.Kivo = &link;
    // A plain error means the adding itself went wrong, so the item stays and is tried again.
    // Compare the notes below, where a validation error blames the item and it is skipped at once.
    s.Adders.Tasks = [this](const db::Tx&, const TaskItem& t) -> Status {
      if (taskFailures > 0) {
        --taskFailures;
        return Fail("database is locked");
      }
      tasks.push_back(t);
      return {};
    };
    s.Adders.Notes = [this](const db::Tx&, const NoteItem& n) -> Status {
      if (n.Title.empty()) {
        valid::Errors e;
        e.Add("title", "can't be blank");
        return e.Err();
      }
      notes.push_back(n);
      return {};
    };
    s.Adders.Document = [this](const Context&, const FileItem& d) -> Status {
      docs.push_back(d);
      return {};
    };
    // Mail is told apart by a leading "From:", and NotAnEmail recognises the refusal by its text,
    // so the two strings have to stay in step.
    s.ImportForwarded = [this](const Context&, std::string_view raw, Time, const std::string& id) -> Status {
      if (!raw.starts_with("From:")) return Fail("emails: not an email");
      forwarded.push_back(id);
      return {};
    };
    s.NotAnEmail = [](const Error& e) { return e.Text().starts_with("emails: not an email"); };
  }
  std::string keyID() { return *link.KeyID({}); }
  // `items` and `plain` run in parallel: the first plaintext is sealed for the first item, and so
  // on, so `plain` must be at least as long. An item that already has sealed bytes keeps them. A
  // failed assertion here leaves only this helper, not the test.
  void hold(std::vector<FakeSendTo::Held> items, const std::vector<std::pair<std::string, std::string>>& plain) {
    auto sealed = sealWithReference(*kivo::PublicKey(link.key), plain);
    ASSERT_EQ(sealed.size(), plain.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (items[i].sealed.empty()) items[i].sealed = sealed[i];
      fake.held.push_back(items[i]);
    }
  }
  // Reads one integer. The -1 remains when the query fails, so a failed read can't pass for a
  // count of 0.
  std::int64_t column(std::string_view sql) {
    std::int64_t v = -1;
    EXPECT_TRUE(db->Read({}, [&](db::Tx& tx) { return tx.QueryRow(sql).Scan(v); }));
    return v;
  }
};

// The names fit the first collecting test. Later ones reuse the ids for other cases, so there only
// the item's own row says what it holds.
constexpr const char* kTask = "01j00000000000000000000001";
constexpr const char* kNote = "01j00000000000000000000002";
constexpr const char* kNewer = "01j00000000000000000000003";
constexpr const char* kBroken = "01j00000000000000000000004";
constexpr const char* kOtherKey = "01j00000000000000000000005";
constexpr const char* kNoFile = "01j00000000000000000000006";
constexpr const char* kReminder = "01j00000000000000000000007";
constexpr const char* kMail = "01j00000000000000000000008";
constexpr const char* kNotMail = "01j00000000000000000000009";
constexpr const char* kMismatch = "01j0000000000000000000000a";
constexpr const char* kBadNote = "01j0000000000000000000000b";

TEST_F(Collector, EachItemEndsAsItShould) {
  std::string k = keyID();
  auto item = [](std::string id, std::string kind, std::string fields) {
    // `fields` is spliced in as raw JSON and must be a complete value. The listing repeats id and
    // kind outside the seal, which lets a test make the two disagree.
    return envelope(1, R"({"id":")" + id + R"(","kind":")" + kind + R"(","received_at":"2026-12-01T10:00:00Z","fields":)" + fields + "}");
  };
  // Rows and plaintexts match by position. The broken item's literal ends at its zero byte,
  // leaving a single byte that is too short for an envelope. The mismatched item carries the first
  // task's id inside, so its "imposter" must not be added, even though it opens correctly.
  hold({{kTask, "task", "api", k},
        {kNote, "note", "api", k},
        {kNewer, "task", "api", k},
        {kBroken, "task", "api", k},
        {kOtherKey, "task", "api", "0123456789abcdef0123456789abcdef"},
        {kNoFile, "document", "api", k},
        {kReminder, "reminder", "api", k},
        {kMail, "email", "forward", k},
        {kNotMail, "email", "forward", k},
        {kMismatch, "task", "api", k},
        {kBadNote, "note", "api", k}},
       {{std::string(kItemInfo), item(kTask, "task", R"({"title":"Pay <rent>","description":"**now**","source":"Shortcuts"})")},
        {std::string(kItemInfo), item(kNote, "note", R"({"title":"Plain","body":"one\n\ntwo","format":"text","tags":["a"]})")},
        {std::string(kItemInfo), envelope(2, "whatever")},
        {std::string(kItemInfo), "\x01\x00"},
        {std::string(kItemInfo), item(kOtherKey, "task", "{}")},
        {std::string(kItemInfo), item(kNoFile, "document", R"({"name":"Bill"})")},
        {std::string(kItemInfo), "never fetched"},
        {std::string(kForwardInfo), "From: ann@example.com\r\nSubject: hi\r\n\r\nbody"},
        {std::string(kForwardInfo), "not a message"},
        {std::string(kItemInfo), item(kTask, "task", R"({"title":"imposter"})")},
        {std::string(kItemInfo), item(kBadNote, "note", R"({"body":"no title"})")}});
  ASSERT_TRUE(s.Collect({}));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].ID, kTask);
  // The title is plain text and keeps its angle brackets, while the description is turned from
  // Markdown into HTML.
  EXPECT_EQ(tasks[0].Title, "Pay <rent>");
  EXPECT_NE(tasks[0].DescriptionHTML.find("<strong>now</strong>"), std::string::npos);
  EXPECT_EQ(tasks[0].Source, "Shortcuts");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].BodyHTML, "<p>one</p><p>two</p>");
  EXPECT_EQ(forwarded, std::vector<std::string>{kMail});
  // The whole map is compared, so an unexpected acknowledgement fails as well. The message that
  // isn't an e-mail still ends as "added"; only the unreadable counter below tells it apart.
  std::map<std::string, std::string> want = {{kTask, "added"},       {kNote, "added"},       {kBroken, "skipped"},
                                             {kOtherKey, "skipped"}, {kNoFile, "skipped"},   {kMail, "added"},
                                             {kNotMail, "added"},    {kMismatch, "skipped"}, {kBadNote, "skipped"}};
  EXPECT_EQ(fake.finished, want);
  ASSERT_EQ(fake.held.size(), 2u);  // the newer form and the reminder wait
  EXPECT_EQ(column("SELECT unreadable FROM forwarding_state"), 1);
  EXPECT_EQ(column("SELECT collected_at IS NOT NULL FROM forwarding_state"), 1);
  // Broken, no file, mismatched id and note without title make four. The item under another key is
  // also acknowledged as "skipped" but is counted as lost, so five "skipped" outcomes split into 4
  // and 1.
  EXPECT_EQ(column("SELECT skipped FROM send_api_state"), 4);
  EXPECT_EQ(column("SELECT lost FROM send_api_state"), 1);
  // Nine API items were listed and seven of them finished, so two still wait. The two forwarded
  // ones belong to the other table.
  EXPECT_EQ(column("SELECT waiting FROM send_api_state"), 9 - 7);

  // The newer form is kept in memory: not fetched again in this run of the server.
  fake.fetched.clear();
  ASSERT_TRUE(s.Collect({}));
  EXPECT_TRUE(fake.fetched.empty());
}

// Items listed under the install's key that don't open with it are let go
// as lost, each acknowledged only once it was fetched and tried.
TEST_F(Collector, WhatDoesNotOpenIsLetGoAsLost) {
  std::string k = keyID();
  auto task = envelope(1, R"({"id":")" + std::string(kTask) + R"(","kind":"task","fields":{"title":"x"}})");
  auto other = sealWithReference(*kivo::PublicKey(kivo::NewKeyPair()),
                                 {{std::string(kItemInfo), task}, {std::string(kForwardInfo), "From: a@b.cd\r\n\r\nhi"}});
  // The second one is sealed to the right key but under the e-mail's info string. Opening it as an
  // API item has to fail, because HPKE binds the info string into the key it derives.
  auto mine = sealWithReference(*kivo::PublicKey(link.key), {{std::string(kItemInfo), task}, {std::string(kForwardInfo), task}});
  ASSERT_EQ(other.size(), 2u);
  ASSERT_EQ(mine.size(), 2u);
  struct Case {
    const char* id;
    std::string kind, via, sealed;
  } cases[] = {
      {kTask, "task", "api", other[0]},                                 // sealed to another key
      {kNote, "task", "api", mine[0].substr(0, mine[0].size() - 1)},    // cut by one byte
      {kNewer, "task", "api", mine[0].substr(0, 31)},                   // cut inside the key
      {kBroken, "task", "api", mine[1]},                                // sealed under the e-mail's info string
      {kMail, "email", "forward", other[1]},                            // a forwarded e-mail sealed to another key
  };
  // Every item is listed under the install's own key id, so the listing gives no hint and the
  // collector has to fetch each one to find out.
  for (const auto& c : cases) fake.held.push_back({c.id, c.kind, c.via, k, c.sealed});
  ASSERT_TRUE(s.Collect({}));
  EXPECT_TRUE(tasks.empty());
  EXPECT_TRUE(forwarded.empty());
  std::map<std::string, std::string> want = {
      {kTask, "skipped"}, {kNote, "skipped"}, {kNewer, "skipped"}, {kBroken, "skipped"}, {kMail, "added"}};
  // A lost API item is reported as "skipped" and a lost forwarded e-mail as "added". The loss
  // itself shows only in the two lost counters, 4 and 1.
  EXPECT_EQ(fake.finished, want);
  for (const auto& c : cases) EXPECT_NE(std::find(fake.fetched.begin(), fake.fetched.end(), c.id), fake.fetched.end()) << c.id;
  EXPECT_EQ(column("SELECT lost FROM send_api_state"), 4);
  EXPECT_EQ(column("SELECT skipped FROM send_api_state"), 0);
  EXPECT_EQ(column("SELECT lost FROM forwarding_state"), 1);
  // An item that can't be opened is let go on the first try, so it leaves no failure row for a
  // later run.
  EXPECT_EQ(column("SELECT count(*) FROM deposit_failures"), 0);
}

// An envelope whose own kind this build doesn't add, under a listed kind it
// does: the item is fetched and opened but stays at the service.
TEST_F(Collector, AnEnvelopeOfAnUnknownKindWaits) {
  std::string k = keyID();
  hold({{kReminder, "task", "api", k}},
       {{std::string(kItemInfo), envelope(1, R"({"id":")" + std::string(kReminder) +
                                                R"(","kind":"reminder","received_at":"2026-12-01T10:00:00Z","fields":{"title":"x"}})")}});
  ASSERT_TRUE(s.Collect({}));
  EXPECT_EQ(fake.fetched, std::vector<std::string>{kReminder});
  EXPECT_TRUE(fake.finished.empty());
  EXPECT_EQ(fake.held.size(), 1u);
  EXPECT_TRUE(tasks.empty());
  EXPECT_EQ(column("SELECT skipped + lost FROM send_api_state"), 0);
  EXPECT_EQ(column("SELECT count(*) FROM deposit_failures"), 0);
}

TEST_F(Collector, AFailingItemWaitsThenIsGivenUp) {
  std::string k = keyID();
  hold({{kTask, "task", "api", k}},
       {{std::string(kItemInfo),
         envelope(1, R"({"id":")" + std::string(kTask) + R"(","kind":"task","received_at":"2026-12-01T10:00:00Z","fields":{"title":"x"}})")}});
  // More failures than the test uses up, so the adder is still failing when the item is given up.
  taskFailures = 100;
  auto first = s.Collect({});
  ASSERT_FALSE(first);
  ASSERT_TRUE(AsAddError(first.error()));
  EXPECT_TRUE(fake.finished.empty());
  EXPECT_EQ(column("SELECT failures FROM deposit_failures"), 1);
  // Two more failures an hour later: the third is at least an hour after the first.
  ASSERT_TRUE(db->Write({}, [&](db::Tx& tx) -> Status {
    // Moves the first failure back by 3,600,000 milliseconds, one hour, and sets the count to 2.
    // The next failure is then the third and old enough, so both conditions for giving up are met
    // without waiting.
    TRY(tx.Exec("UPDATE deposit_failures SET failures = 2, first_failed_at = first_failed_at - 3600000"));
    return {};
  }));
  // Giving up is not an error: the item is finished as "skipped", its failure row goes and Collect
  // succeeds, where the first run returned the adder's error.
  ASSERT_TRUE(s.Collect({}));
  EXPECT_EQ(fake.finished[kTask], "skipped");
  EXPECT_EQ(column("SELECT count(*) FROM deposit_failures"), 0);
}

TEST_F(Collector, ARefusedTokenIsReplacedOnce) {
  fake.unauthorizedLeft = 1;
  ASSERT_TRUE(s.Collect({}));
  // tok1 is refused and reported, then the same call succeeds with tok2, which must not be
  // reported.
  EXPECT_EQ(link.refused, std::vector<std::string>{"tok1"});
  // With two refusals the retry fails too, and the second 401 is returned instead of a third try.
  fake.unauthorizedLeft = 2;
  auto st = s.Collect({});
  ASSERT_FALSE(st);
  EXPECT_TRUE(isStatus(st.error(), {401}));
  link.connected = false;
  EXPECT_TRUE(s.Collect({}).error().Is(kivo::ErrNotConnected()));
}

TEST_F(Collector, AnItemOf60MBIsRefusedBeforeItIsRead) {
  std::string k = keyID();
  // 60 << 20 is 62,914,560 bytes, well over the limit of 21,278,720. The content needn't be
  // sealed, as it is turned away by size before it could be opened. The item is not acknowledged
  // and stays at the service.
  FakeSendTo::Held big{kTask, "task", "api", k, std::string(60 << 20, 'x')};
  fake.held.push_back(big);
  auto st = s.Collect({});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Text().find("is over 21278720 bytes"), std::string::npos) << st.error().Text();
  EXPECT_TRUE(fake.finished.empty());
  EXPECT_TRUE(tasks.empty());
}

// The client's answer limits at their edges, a redirect that isn't followed,
// the base address's slashes and the listing's query.
TEST(Client, LimitsRedirectsAndPaths) {
  FakeSendTo fake;
  int status = 200;
  std::string body, location;
  // Captures by reference, so changing status, body or location between calls changes the next
  // answer.
  fake.owner = [&](http::ResponseWriter& w, http::Request&, const std::string&) {
    if (!location.empty()) w.header().Set("Location", location);
    w.WriteHeader(status);
    (void)w.Write(body);
  };
  Client c("http://" + fake.addr + "///", "Velmo/test");
  auto json = [](std::size_t n) {
    std::string s = R"({"address":null,"waiting":1})";
    // Pads with spaces to exactly n bytes. JSON allows white space at its end, so the answer still
    // parses and only its size is under test.
    s.resize(n, ' ');
    return s;
  };
  const std::string item = "01j00000000000000000000001";
  struct Case {
    bool raw;
    std::size_t size;
    std::string error;
  } cases[] = {
      {false, 262'144, ""},
      {false, 262'145, "the forwarding service's answer to GET /v1/mailbox is over 262144 bytes"},
      {true, 21'278'720, ""},
      {true, 21'278'721, "the forwarding service's answer to GET /v1/deposits/" + item + " is over 21278720 bytes"},
  };
  // Each limit is tried at its last allowed size and one byte above. JSON answers stop at 262,144
  // bytes, which is 256 KiB; sealed bodies have a limit of their own.
  for (const auto& k : cases) {
    body = k.raw ? std::string(k.size, 's') : json(k.size);
    std::string got;  // the error's text, empty on success
    if (k.raw) {
      if (auto r = c.Deposit({}, "t", item); !r) got = r.error().Text();
      else EXPECT_EQ(r->size(), k.size);
    } else if (auto r = c.Mailbox({}, "t"); !r) {
      got = r.error().Text();
    }
    EXPECT_EQ(got, k.error) << k.size;
  }
  // The trailing slashes of the base address are dropped: the target is /v1/mailbox, with no extra
  // slash in front.
  EXPECT_TRUE(fake.bodies.front().starts_with("GET /v1/mailbox ")) << fake.bodies.front();

  status = 302, location = "http://" + fake.addr + "/v1/elsewhere", body.clear();
  auto moved = c.Mailbox({}, "t");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(isStatus(moved.error(), {302})) << moved.error().Text();
  // The last recorded request is still the mailbox's, so /v1/elsewhere was not asked for. The 302
  // reaches the caller as an ordinary service error.
  EXPECT_TRUE(fake.bodies.back().starts_with("GET /v1/mailbox ")) << fake.bodies.back();

  status = 200, location.clear(), body = R"({"deposits":[],"next":null,"expired":0})";
  ASSERT_TRUE(c.Deposits({}, "t", "", 50));
  // An empty `after` is left out of the query. When there is one it is percent-encoded, so the &
  // in "a b/c&d" becomes %26 and can't start another parameter.
  EXPECT_TRUE(fake.bodies.back().starts_with("GET /v1/deposits?limit=50 ")) << fake.bodies.back();
  ASSERT_TRUE(c.Deposits({}, "t", "a b/c&d", 50));
  EXPECT_TRUE(fake.bodies.back().starts_with("GET /v1/deposits?after=a%20b%2Fc%26d&limit=50 ")) << fake.bodies.back();
}

void reply(http::ResponseWriter& w, int status, const std::string& body, const std::string& retry = "") {
  w.header().Set("Content-Type", "application/json");
  // Headers have to be set before WriteHeader sends them. An empty `retry` sends no Retry-After at
  // all.
  if (!retry.empty()) w.header().Set("Retry-After", retry);
  w.WriteHeader(status);
  (void)w.Write(body);
}

constexpr const char* kMailbox = R"({"address":"in.abc@send.velmo.test","senders":{"anyone":false,"addresses":["ann@example.com"]},"waiting":2})";
// created_at is in Unix seconds here, while the made token further down has a date as text. The
// service's times are read in both forms, and 1700000000 must come out as
// 2023-11-14T22:13:20.000Z.
constexpr const char* kTokens = R"({"api_tokens":[{"id":"t/1 x","name":"Shortcuts","ending":"x9Qa","created_at":1700000000,"last_used_at":null}],
  "api_url":"https://api.send.velmo.test","waiting":{"forwarded":0,"api":3}})";

TEST_F(Collector, TheForwardingStateBeforeAnythingIsSeen) {
  // Being disconnected is a state to show, not a failure: Get succeeds and gives the reason. Unset
  // times and empty strings are written as null, and until a mailbox has been seen anyone may
  // forward.
  link.connected = false;
  auto st = s.Get({});
  ASSERT_TRUE(st);
  EXPECT_EQ(StateJSON(*st),
            R"({"data":{"address":null,"available":false,"checked_at":null,"collected_at":null,"error":null,"lost":0,)"
            R"("senders":{"addresses":[],"anyone":true},"unavailable_reason":"not_connected","unreadable":0,"waiting":0}})");
}

TEST_F(Collector, SendersAreCleanedAndChecked) {
  fake.owner = [](http::ResponseWriter& w, http::Request&, const std::string&) { reply(w, 200, kMailbox); };
  // Addresses are trimmed and lower-cased before duplicates are dropped, and blanks vanish, so
  // these three entries leave one.
  ASSERT_TRUE(s.SetSenders({}, false, {"  Ann@Example.COM ", "ann@example.com", ""}));
  EXPECT_EQ(fake.bodies[0], R"(PUT /v1/senders {"anyone":false,"addresses":["ann@example.com"]})");
  ASSERT_TRUE(s.SetSenders({}, true, {}));
  EXPECT_EQ(fake.bodies[2], R"(PUT /v1/senders {"anyone":true,"addresses":[]})");  // each change reads the mailbox back
  std::vector<std::string> many;
  // 21 is one over the limit, which holds even when anyone may forward. After the pop_back further
  // down, 20 addresses are accepted.
  for (int i = 0; i < 21; ++i) many.push_back("p" + std::to_string(i) + "@example.com");
  struct Case {
    bool anyone;
    std::vector<std::string> addresses;
    std::string message;
  } cases[] = {
      {false, {}, "Addresses need at least one address, unless anyone may forward."},
      {true, many, "Addresses can have at most 20 addresses."},
      {true, {"nope", "also nope"}, "Addresses must be email addresses, like ann@example.com."},
  };
  std::size_t calls = fake.bodies.size();
  for (const auto& c : cases) {
    auto got = s.SetSenders({}, c.anyone, c.addresses);
    ASSERT_FALSE(got);
    auto* v = got.error().As<valid::Error>();
    ASSERT_TRUE(v) << got.error().Text();
    EXPECT_EQ(v->Message, c.message);
  }
  EXPECT_EQ(fake.bodies.size(), calls);  // refused before the service is asked
  many.pop_back();
  EXPECT_TRUE(s.SetSenders({}, false, many));
}

TEST_F(Collector, TokensAreMadeListedAndRevoked) {
  bool gone = false;
  fake.owner = [&](http::ResponseWriter& w, http::Request& r, const std::string&) {
    // The POST answer is the token list with two members inserted right after its opening brace.
    // The list itself doesn't gain the new token, so the state returned by MakeToken shows just
    // the old one.
    if (r.method == "POST")
      return reply(w, 200, std::string(kTokens).insert(1, R"("api_token":{"id":"t2","name":"Zap","ending":"abcd","created_at":"2026-12-01T10:00:00Z"},"token":"vst_secret",)"));
    if (r.method == "DELETE") return reply(w, gone ? 404 : 204, "");
    reply(w, 200, kTokens);
  };
  // The name is trimmed and inner runs of spaces shrink to one before it is sent. The secret comes
  // back beside the state, not inside it.
  auto made = s.MakeToken({}, "  My   phone ");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(std::get<1>(*made), "vst_secret");
  EXPECT_EQ(std::get<2>(*made), "t2");
  EXPECT_EQ(fake.bodies[0], R"(POST /v1/api_tokens {"name":"My phone"})");
  EXPECT_NE(APIStateJSON(std::get<0>(*made)).find(R"("tokens":[{"created_at":"2023-11-14T22:13:20.000Z","ending":"x9Qa","id":"t/1 x","last_used_at":null,"name":"Shortcuts"}])"),
            std::string::npos)
      << APIStateJSON(std::get<0>(*made));
  EXPECT_FALSE(s.MakeToken({}, std::string(51, 'n')));
  EXPECT_FALSE(s.MakeToken({}, "   "));
  // The id holds a slash and a space, which must be encoded or the slash would split the path.
  // After the delete the tokens are listed again to give the new state.
  ASSERT_TRUE(s.RevokeToken({}, "t/1 x"));
  EXPECT_TRUE(fake.bodies.back().starts_with("GET /v1/api_tokens"));
  EXPECT_NE(std::find_if(fake.bodies.begin(), fake.bodies.end(),
                         [](const std::string& b) { return b.starts_with("DELETE /v1/api_tokens/t%2F1%20x "); }),
            fake.bodies.end());
  // A 404 from the service means the token no longer exists there, and the owner gets a 404 with
  // its own message instead of a service failure.
  gone = true;
  auto again = s.RevokeToken({}, "t/1 x");
  ASSERT_FALSE(again);
  auto e = api::AsError(again.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Status, 404);
  EXPECT_EQ(e->Message, "That token was already revoked.");
}

TEST_F(Collector, ServiceRefusalsBecomeTheOwnersAnswers) {
  struct Case {
    std::string request;
    int status;
    std::string body, retry;
    int want;
    std::string code;
  } cases[] = {
      {"address", 429, R"({"error":{"code":"rate_limited","message":"slow"}})", "3600", 429, "rate_limited"},
      {"senders", 429, "{}", "", 502, "kivo_unreachable"},
      {"token", 400, R"({"error":{"code":"too_many_tokens","message":"20"}})", "", 409, "too_many_tokens"},
      {"token", 500, "<html>", "", 502, "kivo_unreachable"},
  };
  for (const auto& c : cases) {
    // Replaced on each round, since it refers to that round's case. A 429 with a code and a
    // Retry-After passes through, one with neither becomes 502, too many tokens becomes 409, and a
    // 500 with an HTML body becomes 502.
    fake.owner = [&](http::ResponseWriter& w, http::Request&, const std::string&) { reply(w, c.status, c.body, c.retry); };
    // The three calls return different Result types, so only the error is carried out of the
    // branches. It stays empty, and the assertion fails, if a call succeeds.
    std::optional<Error> got;
    if (c.request == "address") {
      if (auto r = s.Replace({}); !r) got = r.error();
    } else if (c.request == "senders") {
      if (auto r = s.SetSenders({}, true, {}); !r) got = r.error();
    } else if (auto r = s.MakeToken({}, "x"); !r) {
      got = r.error();
    }
    ASSERT_TRUE(got) << c.request;
    auto e = api::AsError(*got);
    ASSERT_TRUE(e) << got->Text();
    EXPECT_EQ(e->Status, c.want) << c.request << " " << c.status;
    EXPECT_EQ(e->Code, c.code);
    if (!c.retry.empty()) { EXPECT_EQ(e->Header.Get("Retry-After"), c.retry); }
  }
  // The failed token request also leaves its mark in the database, where the owner's view can show
  // it later.
  EXPECT_EQ(column("SELECT error = 'unreachable' FROM send_api_state"), 1);
}

}  // namespace
}  // namespace velmo::sendto
