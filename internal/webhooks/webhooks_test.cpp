/*
 * Checks outgoing webhooks from a recorded change to the signed request that arrives, mostly
 * through the real handlers, a temporary database and an HTTP server on loopback. A test creates
 * webhooks through the API, records events in a write transaction, then passes the queued ids to
 * the store's delivery call itself, because no job runner is started here. What arrived is read
 * from the receiver and what was logged from the API or the database. Tests swap the sender, the
 * sealer or the receiver's answer on the shared fixture, so the order of steps inside a test
 * matters. The signature, text, address and idempotency checks need no fixture.
 */
#include "webhooks/webhooks.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/context.hpp"
#include "api/recorder_test.hpp"
#include "documents/documents.hpp"
#include "http/server.hpp"
#include "notes/notes.hpp"
#include "people/people.hpp"
#include "secret/secret.hpp"
#include "testutil/network.hpp"
#include "testutil/testutil.hpp"
#include "webhooks/handlers.hpp"

namespace velmo::webhooks {
namespace {

using api::testing::MakeRequest;
using api::testing::Recorder;

// A receiver on 127.0.0.1 whose answer the test sets; it keeps what it got.
struct Receiver {
  // One request as it arrived: the three webhook headers, the user agent and the raw body. The
  // signature covers the exact bytes, so the body is kept unparsed.
  struct Got {
    std::string id, timestamp, signature, agent, body;
  };
  http::Mux mux;
  std::unique_ptr<http::Server> srv;
  std::jthread thread;
  std::string addr;
  std::mutex mu;
  std::vector<Got> got;
  std::function<void(http::ResponseWriter&, http::Request&)> reply = [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(204);
  };
  Receiver() {
    mux.Handle("/", [this](http::ResponseWriter& w, http::Request& r) {
      std::string body;
      char buf[4096];
      // The body comes in pieces of at most 4096 bytes. A read error and a zero-length read both
      // end the loop, and what was read so far is kept.
      while (r.body) {
        auto n = r.body->Read(buf);
        if (!n || *n == 0) break;
        body.append(buf, *n);
      }
      {
        // Requests are handled on the server's side while the test runs in its own thread, so the
        // list is appended to under the lock. The block ends before the reply, so a slow reply
        // does not hold it.
        std::lock_guard l(mu);
        got.push_back({r.header.Get("Webhook-Id"), r.header.Get("Webhook-Timestamp"), r.header.Get("Webhook-Signature"),
                       r.header.Get("User-Agent"), body});
      }
      // The reply comes after the request is stored, so a delivery that times out while the reply
      // sleeps is still counted in `got`.
      reply(w, r);
    });
    // Port 0 lets the system pick a free port; Addr() then gives the real one, which url() and the
    // tests build on.
    auto ln = http::Listen("tcp", "127.0.0.1:0");
    addr = ln->Addr();
    srv = std::make_unique<http::Server>(http::ServerOptions{.handler = mux.AsHandler()});
    // The thread keeps its own copy of the listener, since `ln` is gone once the constructor
    // returns.
    thread = std::jthread([this, l = *ln]() mutable { (void)srv->Serve(l); });
  }
  // Closing the server ends Serve. Without it the jthread, which joins when it is destroyed, would
  // wait for a loop that never returns.
  ~Receiver() { srv->Close(); }
  std::string url() const { return "http://" + addr + "/hook"; }
};

// A fresh migrated database, store and handlers for each test. The store holds plain pointers to
// `db` and `sealer`, so those must outlive it, and a test that points it elsewhere must keep that
// object alive while deliveries run.
struct Fixture : ::testing::Test {
  // Declared before the database, so it is destroyed after it and the directory is removed once
  // the file is closed.
  testutil::TempDir dir;
  std::unique_ptr<db::DB> db;
  std::optional<secret::Sealer> sealer;
  Store store;
  Handlers h;
  void SetUp() override {
    db = std::move(*db::DB::Open(dir / "velmo.db"));
    ASSERT_TRUE(db->Migrate({}));
    sealer = *secret::newSealer(std::string(32, 's'));
    store.DB = db.get();
    store.Sealer = &*sealer;
    store.Origin = "https://velmo.test";
    store.Send = Sender::New(false, true);
    // The title holds characters that must be escaped for receivers, and the origin is read from
    // the transaction's context, so one payload shows both the escaping and that the origin got
    // through.
    store.Render.Task = [](const db::Tx& tx, const std::string& id) -> Result<std::string> {
      return R"({"id":")" + id + R"(","title":"<b>&",)" + R"("origin":")" + api::Origin(tx.Context()) + "\"}";
    };
    store.Render.Person = [](const db::Tx&, const std::string&) -> Result<std::string> { return std::string("null"); };
    h.S = &store;
  }
  // Calls the handler directly, without a router. The method and the end of the target choose the
  // handler, while the webhook comes from `id` alone, so a target may be empty or name "x". The
  // deliveries branch must stand before the plain GET, which would otherwise take those requests
  // too.
  Recorder call(std::string method, std::string target, std::string body = "", std::string id = "") {
    auto r = MakeRequest(method, target, body);
    // The handlers build absolute addresses such as the Location header from this origin, which no
    // middleware sets here.
    r.ctx = api::WithOrigin(r.ctx, "https://velmo.test");
    Recorder w;
    if (method == "POST" && target == "/api/v1/webhooks") h.CreateWebhook(w, r);
    else if (method == "PATCH") h.UpdateWebhook(w, r, id);
    else if (method == "GET" && id.empty()) h.ListWebhooks(w, r);
    else if (method == "GET" && target.ends_with("/deliveries")) h.ListWebhookDeliveries(w, r, id);
    else if (method == "GET") h.GetWebhook(w, r, id);
    else if (method == "DELETE") h.DeleteWebhook(w, r, id);
    else if (target.ends_with("/rotate_secret")) h.RotateWebhookSecret(w, r, id);
    else if (target.ends_with("/test")) h.TestWebhook(w, r, id);
    return w;
  }
  boost::json::object data(const Recorder& w) { return boost::json::parse(w.body).as_object()["data"].as_object(); }
  // `events` is pasted in as raw JSON and must be a complete array. A refused creation is reported
  // as a failure with the answer's body.
  std::string create(const std::string& url, const std::string& events = R"(["task.created"])") {
    auto w = call("POST", "/api/v1/webhooks", R"({"url":")" + url + R"(","events":)" + events + "}");
    EXPECT_EQ(w.status, 201) << w.body;
    return std::string(data(w)["id"].as_string());
  }
  // The delivery ids in the order they were queued. Nothing works the queue in these tests, so
  // front is the oldest delivery and back() the one recorded last.
  std::vector<std::string> pendingJobs() {
    std::vector<std::string> ids;
    EXPECT_TRUE(db->Read({}, [&](db::Tx& tx) -> Status {
      auto rows = TRY(tx.Query("SELECT json_extract(args, '$.id') FROM jobs WHERE kind = 'deliver_webhook' ORDER BY id"));
      while (TRY(rows.Next())) {
        std::string id;
        TRY(rows.Scan(id));
        ids.push_back(id);
      }
      return {};
    }));
    return ids;
  }
  // For queries that give one integer. The result stays -1 when nothing could be read, which no
  // count can equal.
  std::int64_t column(std::string_view sql) {
    std::int64_t v = -1;
    EXPECT_TRUE(db->Read({}, [&](db::Tx& tx) { return tx.QueryRow(sql).Scan(v); }));
    return v;
  }
  // Records one task event in a write transaction of its own. The context is empty and the task id
  // is fixed; `prev` is for the two date events.
  Status recordTask(const std::string& kind, std::optional<std::pair<std::string, std::optional<std::string>>> prev = {}) {
    return db->Write({}, [&](db::Tx& tx) {
      return store.Record(tx, {Event{kind, "task", "01hzzzzzzzzzzzzzzzzzzzzzzz", prev}});
    });
  }
};

TEST(Sign, MatchesTheStandardWebhooksExample) {
  // The worked example that Standard Webhooks publishes.
  auto sig = Sign("whsec_MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", "msn_j7tCX0SFF2YDX2P7fdUPuUzu", 1614265330,
                  R"({"test": 2432232314})");
  ASSERT_TRUE(sig);
  EXPECT_EQ(*sig, "v1,g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
  // The prefix is no part of the key: the same secret without it gives the same signature.
  EXPECT_EQ(*Sign("MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw", "msn_j7tCX0SFF2YDX2P7fdUPuUzu", 1614265330, R"({"test": 2432232314})"),
            *sig);
  // A space and "!" are outside the base64 alphabet, so there is no key to sign with and the
  // result is an error.
  EXPECT_FALSE(Sign("whsec_not base64!", "x", 1, "{}"));
}

TEST(Words, SecondsAndResponseText) {
  EXPECT_EQ(Seconds(std::chrono::seconds(10)), "10 seconds");
  EXPECT_EQ(Seconds(std::chrono::hours(1)), "1 hour");
  EXPECT_EQ(Seconds(std::chrono::seconds(1)), "1 second");
  // The explicit length 4 keeps the NUL in the string. The NUL is dropped, and the lone byte 0xff,
  // which is not valid UTF-8, becomes U+FFFD, three bytes long.
  EXPECT_EQ(ResponseText(std::string("a\0b\xff", 4)), "ab\xef\xbf\xbd");
  // 4095 bytes and a two-byte character make 4097, one over the limit. A plain cut at 4096 would
  // leave half a character, so the text ends at 4095.
  std::string big(4095, 'x');
  big += "\xc3\xa9";  // a two-byte character across the limit is dropped whole
  EXPECT_EQ(ResponseText(big), std::string(4095, 'x'));
  EXPECT_EQ(EscapeForReceivers("{\"a\":\"<&>\xe2\x80\xa8\xe2\x80\xa9\"}"), R"({"a":"\u003c\u0026\u003e\u2028\u2029"})");
}

TEST(Addresses, ParseURLTable) {
  // The scheme is lowercased and the outer spaces go, but the host keeps its case. The limits are
  // tried one step over: 8 + 2041 = 2049 characters for the address and 254 for the host. The
  // 2049-character address has too long a host as well, so that row also fixes that the whole
  // length is judged first.
  struct Case {
    std::string in, url, problem;
  } cases[] = {
      {"  HTTPS://Example.com:8443/x?y=1 ", "https://Example.com:8443/x?y=1", ""},
      {"", "", "can't be blank"},
      {"ftp://example.com/", "", "must be an https:// or http:// address"},
      {"example.com/hook", "", "must be an https:// or http:// address"},
      {"https://" + std::string(2041, 'a'), "", "is too long (maximum is 2048 characters)"},
      {"https://" + std::string(254, 'a') + "/", "", "has a host that's too long (maximum is 253 characters)"},
  };
  for (const auto& c : cases) {
    auto [url, problem] = ParseURL(c.in);
    EXPECT_EQ(url, c.url) << c.in;
    EXPECT_EQ(problem, c.problem) << c.in;
  }
  EXPECT_EQ(HostName("https://hooks.example.com:8443/x"), "hooks.example.com");
  // A name that begins like an IP address is the whole name.
  EXPECT_EQ(HostName("https://10.0.0.1.example.com/hook"), "10.0.0.1.example.com");
}

TEST_F(Fixture, CreateListUpdateRotateDelete) {
  // This body wraps the fields in "webhook", while the others here send them bare; both are
  // accepted. The events arrive out of order, with spaces and a duplicate, and come back trimmed,
  // once each and in canonical order.
  auto w = call("POST", "/api/v1/webhooks",
                R"({"webhook":{"url":"https://hooks.example.com:8443/in","events":["note.saved"," task.created ","note.saved"]}})");
  ASSERT_EQ(w.status, 201) << w.body;
  auto d = data(w);
  std::string id(d["id"].as_string());
  // No name was sent, so the webhook is named after the host, without the port.
  EXPECT_EQ(d["name"].as_string(), "hooks.example.com");
  EXPECT_EQ(d["enabled"].as_bool(), true);
  EXPECT_EQ(boost::json::serialize(d["events"]), R"(["task.created","note.saved"])");
  EXPECT_TRUE(d["last_delivery"].is_null());
  std::string secret(d["secret"].as_string());
  // 32 random bytes give 44 characters of padded base64, and the 6 of "whsec_" make 50.
  EXPECT_EQ(secret.size(), 50u);
  EXPECT_TRUE(secret.starts_with("whsec_"));
  EXPECT_EQ(w.h.Get("Location"), "https://velmo.test/api/v1/webhooks/" + id);
  // The answer holds the plain secret, so it must not stay in a cache.
  EXPECT_EQ(w.h.Get("Cache-Control"), "no-store");

  auto list = call("GET", "/api/v1/webhooks");
  EXPECT_EQ(boost::json::parse(list.body).as_object()["data"].as_array().size(), 1u);
  // The whole text is searched, so neither a secret nor a member with that name may appear in the
  // list.
  EXPECT_EQ(list.body.find("secret"), std::string::npos);

  // Refused updates. A body with no known field is a 400, while a field with a bad value is a 422
  // whose message names it. The update after the loop shows that none of them changed the address
  // or the events.
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"{}", 400, "webhook is missing or invalid."},
      {R"({"name":""})", 422, "Name can't be blank."},
      {R"({"enabled":null})", 422, "Enabled must be true or false."},
      {R"({"events":[]})", 422, "Events must include at least one event."},
      {R"({"events":"task.created"})", 422, "Events must be a list of events."},
      {R"({"events":["task.created","task.deleted"]})", 422, "Events include one that isn't an event."},
      {R"({"url":"ftp://x"})", 422, "Address must be an https:// or http:// address."},
      {R"({"name":")" + std::string(101, 'n') + R"("})", 422, "Name is too long (maximum is 100 characters)."},
  };
  for (const auto& c : cases) {
    auto u = call("PATCH", "/api/v1/webhooks/" + id, c.body, id);
    EXPECT_EQ(u.status, c.status) << c.body << " " << u.body;
    EXPECT_NE(u.body.find(c.message), std::string::npos) << c.body << " " << u.body;
  }
  // Fields left out of a PATCH keep their values, and runs of spaces in a name shrink to one.
  auto off = call("PATCH", "/api/v1/webhooks/" + id, R"({"enabled":false,"name":"  two   words "})", id);
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(data(off)["name"].as_string(), "two words");
  EXPECT_EQ(data(off)["url"].as_string(), "https://hooks.example.com:8443/in");
  EXPECT_EQ(boost::json::serialize(data(off)["events"]), R"(["task.created","note.saved"])");

  auto rot = call("POST", "/api/v1/webhooks/" + id + "/rotate_secret", "", id);
  ASSERT_EQ(rot.status, 200) << rot.body;
  EXPECT_NE(std::string(data(rot)["secret"].as_string()), secret);

  EXPECT_EQ(call("DELETE", "", "", id).status, 204);
  // Once the webhook is gone, deleting it again, reading it, testing it and listing its deliveries
  // all answer 404.
  for (auto m : {"DELETE", "GET"}) EXPECT_EQ(call(m, "/api/v1/webhooks/x", "", id).status, 404);
  EXPECT_EQ(call("POST", "/api/v1/webhooks/x/test", "", id).status, 404);
  EXPECT_EQ(call("GET", "/api/v1/webhooks/x/deliveries", "", id).status, 404);
}

TEST_F(Fixture, EventsQueueOneDeliveryPerEnabledSubscriber) {
  Receiver rx;
  auto a = create(rx.url(), R"(["task.created","task.deadline_changed"])");
  auto b = create(rx.url(), R"(["task.created"])");
  auto off = create(rx.url(), R"(["task.created"])");
  ASSERT_EQ(call("PATCH", "", R"({"enabled":false})", off).status, 200);

  ASSERT_TRUE(recordTask("task.created"));
  // The pair holds an empty date: the task had no deadline before. The payload must then say null
  // and not leave the member out.
  ASSERT_TRUE(recordTask("task.deadline_changed", std::pair{std::string("deadline_on"), std::optional<std::string>()}));
  ASSERT_TRUE(recordTask("task.completed"));  // nobody subscribes
  auto jobs = pendingJobs();
  // task.created goes to `a` and `b`, the deadline change to `a`, and the webhook that is off gets
  // nothing: 2 + 1 + 0 = 3.
  ASSERT_EQ(jobs.size(), 3u);

  std::string payload;
  ASSERT_TRUE(db->Read({}, [&](db::Tx& tx) -> Status {
    return tx.QueryRow("SELECT payload FROM webhook_deliveries WHERE webhook_id = ? AND event = 'task.deadline_changed'", a)
        .Scan(payload);
  }));
  // The write passed an empty context, so the origin in this payload comes from the store's
  // Origin. "<b>&" arrives escaped.
  EXPECT_NE(payload.find(R"("data":{"previous":{"deadline_on":null},"task":{"id":"01hzzzzzzzzzzzzzzzzzzzzzzz","title":"\u003cb\u003e\u0026","origin":"https://velmo.test"}})"),
            std::string::npos)
      << payload;

  for (const auto& id : jobs) ASSERT_TRUE(store.Deliver({}, id));
  ASSERT_EQ(rx.got.size(), 3u);
  for (const auto& g : rx.got) {
    // The Webhook-Id header is the delivery's id, which leads back to the webhook and its sealed
    // secret. The signature is then worked out again from the timestamp and body that arrived.
    std::string sealed;
    ASSERT_TRUE(db->Read({}, [&](db::Tx& tx) -> Status {
      return tx.QueryRow("SELECT w.secret FROM webhooks w JOIN webhook_deliveries d ON d.webhook_id = w.id WHERE d.id = ?", g.id)
          .Scan(sealed);
    }));
    EXPECT_EQ(*Sign(*sealer->Open(sealed, kSecretLabel), g.id, std::stoll(g.timestamp), g.body), g.signature);
    EXPECT_TRUE(g.agent.starts_with("Velmo/"));
  }
  // A second run of a recorded delivery sends nothing.
  ASSERT_TRUE(store.Deliver({}, jobs[0]));
  EXPECT_EQ(rx.got.size(), 3u);
  auto log = call("GET", "/api/v1/webhooks/" + b + "/deliveries", "", b);
  auto first = boost::json::parse(log.body).as_object()["data"].as_array()[0].as_object();
  EXPECT_EQ(first["outcome"].as_string(), "succeeded");
  EXPECT_EQ(first["http_status"].as_int64(), 204);
  // A 204 has no body, which the log shows as null and not as an empty string.
  EXPECT_TRUE(first["response_body"].is_null());
  EXPECT_TRUE(first["error"].is_null());
}

TEST_F(Fixture, DocumentPersonAndNoteChangesQueueTheirEvents) {
  auto id = create("https://hooks.example.com/in", R"(["document.uploaded","person.created","note.saved"])");
  // The tests run these hooks by hand inside a write transaction, in place of the stores that
  // would otherwise fire them.
  documents::Hooks docs;
  people::Hooks people;
  notes::Hooks notes;
  store.FollowDocuments(docs);
  store.FollowPeople(people);
  store.FollowNotes(notes);
  const std::string doc = "01hdoc00000000000000000000", person = "01hper00000000000000000000",
                    note = "01hnot00000000000000000000", other = "01hnot00000000000000000001";
  auto object = [](const db::Tx&, const std::string& id) -> Result<std::string> { return R"({"id":")" + id + "\"}"; };
  store.Render.Document = object;
  store.Render.Note = object;
  std::vector<std::string> live = {note};
  // `live` is captured by reference, so clearing it later has the effect of deleting the note.
  store.Render.LiveNotes = [&](const db::Tx&, const std::vector<std::string>& ids) -> Result<std::vector<std::string>> {
    std::vector<std::string> out;
    for (const auto& i : ids)
      if (std::find(live.begin(), live.end(), i) != live.end()) out.push_back(i);
    return out;
  };
  auto logged = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    EXPECT_TRUE(db->Read({}, [&](db::Tx& tx) -> Status {
      auto rows = TRY(tx.Query("SELECT event, json_extract(payload, '$.data') FROM webhook_deliveries ORDER BY seq"));
      while (TRY(rows.Next())) {
        std::string e, d;
        TRY(rows.Scan(e, d));
        out.emplace_back(e, d);
      }
      return {};
    }));
    return out;
  };
  auto noteJobs = [&] { return column("SELECT count(*) FROM jobs WHERE kind = 'webhook_note_saved'"); };

  // A burst of saves of one note queues one job; nothing is recorded yet.
  ASSERT_TRUE(db->Write({}, [&](db::Tx& tx) -> Status {
    TRY(docs.Created.Run(tx, doc));
    TRY(docs.Summarized.Run(tx, doc));  // not subscribed
    TRY(people.Created.Run(tx, person));
    TRY(notes.Saved.Run(tx, notes::Saved{note, true, true, true}));
    return notes.Saved.Run(tx, notes::Saved{note, false, false, true});
  }));
  using Logged = std::vector<std::pair<std::string, std::string>>;
  // The summary leaves no row, because the webhook does not subscribe to it. The person renderer
  // returns the text "null", which goes into the payload as JSON null and not as a string.
  EXPECT_EQ(logged(), (Logged{{"document.uploaded", R"({"document":{"id":")" + doc + "\"}}"},
                              {"person.created", R"({"person":null})"}}));
  // The two saves of the note share one job, while the document and the person each queued a
  // delivery directly.
  EXPECT_EQ(noteJobs(), 1);
  EXPECT_EQ(pendingJobs().size(), 2u);

  // The job records the live note; a note deleted meanwhile gives nothing.
  ASSERT_TRUE(store.NoteSaved({}, note));
  live.clear();
  ASSERT_TRUE(store.NoteSaved({}, note));
  auto all = logged();
  // Two deliveries from the hooks and one from the first NoteSaved call. The second call returned
  // success without adding a row.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2], (std::pair<std::string, std::string>{"note.saved", R"({"note":{"id":")" + note + "\"}}"}));

  // With nobody subscribed to note.saved, a save queues nothing.
  ASSERT_EQ(call("PATCH", "", R"({"events":["person.created"]})", id).status, 200);
  // This save is of a different note, so the unchanged count cannot come from sharing the job of
  // the first one.
  ASSERT_TRUE(db->Write({}, [&](db::Tx& tx) { return notes.Saved.Run(tx, notes::Saved{other, true, true, true}); }));
  EXPECT_EQ(noteJobs(), 1);
}

TEST_F(Fixture, OutcomesOfOneTry) {
  Receiver rx;
  auto id = create(rx.url());
  // Sets the answer, records an event, delivers the newest job and returns the newest log entry.
  // The job list is oldest first and the log newest first, hence back() for one and [0] for the
  // other.
  auto deliverWith = [&](std::function<void(http::ResponseWriter&, http::Request&)> reply) {
    rx.reply = std::move(reply);
    EXPECT_TRUE(recordTask("task.created"));
    auto jobs = pendingJobs();
    EXPECT_TRUE(store.Deliver({}, jobs.back()));
    auto log = call("GET", "/api/v1/webhooks/" + id + "/deliveries", "", id);
    return boost::json::parse(log.body).as_object()["data"].as_array()[0].as_object();
  };
  auto moved = deliverWith([](http::ResponseWriter& w, http::Request& r) { http::Redirect(w, r, "https://elsewhere.test/", 301); });
  EXPECT_EQ(moved["http_status"].as_int64(), 301);
  EXPECT_EQ(moved["error"].as_string(),
            "The address redirected (301). Webhooks don't follow redirects, so use the address it redirects to.");
  auto big = deliverWith([](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(500);
    (void)w.Write(std::string(10 << 20, 'z'));  // 10 MB: only the start is read
  });
  EXPECT_EQ(big["outcome"].as_string(), "failed");
  EXPECT_EQ(big["error"].as_string(), "The address answered 500 Internal Server Error.");
  // The answer is plain ASCII, so the 4096 bytes that are kept are also 4096 characters.
  EXPECT_EQ(big["response_body"].as_string().size(), 4096u);

  // Offline and without private networks: loopback is still dialled, since offline mode decides by
  // loopback alone.
  auto offline = Sender::New(true, false);
  store.Send = offline;
  EXPECT_EQ(deliverWith([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); })["outcome"].as_string(),
            "succeeded");  // loopback stays reachable
}

TEST_F(Fixture, PrivateAddressesNeedTheSetting) {
  Receiver rx;
  store.Send = Sender::New(false, false);
  struct Case {
    std::string url, error;
  } cases[] = {
      {rx.url(), "is on this computer or a private network"},
      {"http://[::ffff:169.254.169.254]/", "is an address Velmo doesn't send to"},
      {"http://[::ffff:127.0.0.1]:" + rx.addr.substr(rx.addr.rfind(':') + 1) + "/", "is on this computer or a private network"},
      {"http://10.1.2.3/", "is on this computer or a private network"},
  };
  for (const auto& c : cases) {
    auto id = create(c.url);
    auto t = call("POST", "/api/v1/webhooks/" + id + "/test", "", id);
    // The address is accepted when the webhook is created and refused when sending. The API call
    // itself succeeds, and the refusal is in the delivery it returns.
    ASSERT_EQ(t.status, 200) << t.body;
    auto d = data(t);
    EXPECT_EQ(d["outcome"].as_string(), "failed") << c.url;
    EXPECT_NE(std::string(d["error"].as_string()).find(c.error), std::string::npos) << c.url << " " << d["error"];
    EXPECT_TRUE(d["http_status"].is_null());
  }
  EXPECT_TRUE(rx.got.empty());
}

// Behind a proxy from the environment the only connection is the proxy's, so
// an address written as an IP literal is judged before anything is sent.
TEST_F(Fixture, AProxyDoesNotCarryRefusedLiterals) {
  Receiver proxy;
  // Any of these variables could send a request around the proxy or to another one, and the counts
  // below would then prove nothing.
  for (auto v : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) ASSERT_EQ(unsetenv(v), 0);
  ASSERT_EQ(setenv("http_proxy", ("http://" + proxy.addr).c_str(), 1), 0);
  // Clears the variable on every way out, including a failed ASSERT, which returns early.
  // Otherwise later tests in this process would send through a proxy that is gone.
  struct Unset {
    ~Unset() { unsetenv("http_proxy"); }
  } unset;
  store.Send = Sender::New(false, true);  // private networks allowed, so the proxy on 127.0.0.1 is reachable
  // Names go to the proxy, one that begins like a refused literal too.
  for (std::string url : {"http://hooks.velmo.test/in", "http://169.254.169.254.velmo.test/in"}) {
    auto viaProxy = create(url);
    auto t = call("POST", "/api/v1/webhooks/" + viaProxy + "/test", "", viaProxy);
    EXPECT_EQ(data(t)["outcome"].as_string(), "succeeded") << url << ": " << t.body;
  }
  ASSERT_EQ(proxy.got.size(), 2u);  // the proxy is in use

  for (std::string url : {"http://[::ffff:169.254.169.254]/", "http://169.254.169.254/latest/meta-data/", "http://[fe80::1]/"}) {
    auto id = create(url);
    auto d = data(call("POST", "/api/v1/webhooks/" + id + "/test", "", id));
    EXPECT_EQ(d["outcome"].as_string(), "failed") << url;
    EXPECT_NE(std::string(d["error"].as_string()).find("is an address Velmo doesn't send to"), std::string::npos) << url;
    // No duration means that no exchange was started: the literal was refused before the proxy was
    // contacted.
    EXPECT_TRUE(d["duration_ms"].is_null()) << url;
  }
  // With private networks refused, a loopback literal gets the private-network wording even though
  // a proxy is set. The count stays at 2, so it was not handed over.
  store.Send = Sender::New(false, false);
  auto local = create("http://127.0.0.1:9/");
  auto d = data(call("POST", "/api/v1/webhooks/" + local + "/test", "", local));
  EXPECT_NE(std::string(d["error"].as_string()).find("is on this computer or a private network"), std::string::npos) << d;
  EXPECT_EQ(proxy.got.size(), 2u);
}

// The test build reaches only loopback, whether or not private networks are
// allowed, and words every other address as its own refusal.
TEST_F(Fixture, TheTestBuildSendsOnlyToThisComputer) {
  Receiver rx;
  const std::string offline = "This wasn't sent, because this test build sends nothing off this computer.";
  for (bool allowPrivate : {false, true}) {
    // Relaxed sets both the connect and the whole limit to 5 seconds and keeps the two flags.
    store.Send = Sender::New(true, allowPrivate)->Relaxed(std::chrono::seconds(5));
    struct Case {
      std::string url, outcome, error;
    } cases[] = {
        {rx.url(), "succeeded", ""},
        {"http://[::ffff:127.0.0.1]:" + rx.addr.substr(rx.addr.rfind(':') + 1) + "/", "succeeded", ""},
        {"http://10.1.2.3/", "failed", offline},
        {"http://192.0.2.1/", "failed", offline},
        {"http://[::ffff:169.254.169.254]/", "failed", offline},
        {"http://[2001:db8::1]/", "failed", offline},
    };
    for (const auto& c : cases) {
      auto id = create(c.url);
      auto t = call("POST", "/api/v1/webhooks/" + id + "/test", "", id);
      ASSERT_EQ(t.status, 200) << t.body;
      auto d = data(t);
      EXPECT_EQ(d["outcome"].as_string(), c.outcome) << c.url << " " << allowPrivate;
      if (c.error.empty()) EXPECT_TRUE(d["error"].is_null()) << c.url << " " << d["error"];
      else EXPECT_EQ(d["error"].as_string(), c.error) << c.url << " " << allowPrivate;
    }
  }
  // Two loopback addresses in each of the two passes.
  EXPECT_EQ(rx.got.size(), 4u);
}

TEST_F(Fixture, DisabledClaimedAndUnreadableSecretSendNothing) {
  Receiver rx;
  auto id = create(rx.url());
  ASSERT_TRUE(recordTask("task.created"));
  ASSERT_TRUE(recordTask("task.created"));
  ASSERT_TRUE(recordTask("task.created"));
  auto jobs = pendingJobs();
  // An earlier attempt that claimed the second delivery and stopped.
  ASSERT_TRUE(db->Write({}, [&](db::Tx& tx) -> Status {
    // A claim without an outcome is what a process leaves behind when it stops in the middle of
    // sending. The receiver may already have the request, so it is recorded as failed and not sent
    // again.
    TRY(tx.Exec("UPDATE webhook_deliveries SET claimed_at = 1 WHERE id = ?", jobs[1]));
    return {};
  }));
  ASSERT_TRUE(store.Deliver({}, jobs[1]));
  // A sealer with another key cannot open the stored secret, as after a change of the server's
  // key.
  auto sealed = *secret::newSealer(std::string(32, 'o'));
  store.Sealer = &sealed;
  ASSERT_TRUE(store.Deliver({}, jobs[2]));
  store.Sealer = &*sealer;
  // Turned off after its delivery was queued, so the setting is read again when sending. This
  // comes last so that the other two deliveries are tried while the webhook is still on.
  ASSERT_EQ(call("PATCH", "", R"({"enabled":false})", id).status, 200);
  ASSERT_TRUE(store.Deliver({}, jobs[0]));
  EXPECT_TRUE(rx.got.empty());
  std::map<std::string, std::string> errors;
  ASSERT_TRUE(db->Read({}, [&](db::Tx& tx) -> Status {
    // Failed rows without a duration are those where no exchange was timed. Each Deliver call
    // above still returned success: a delivery that is not sent is an outcome in the log and not
    // an error of the job.
    auto rows = TRY(tx.Query("SELECT id, error FROM webhook_deliveries WHERE outcome = 'failed' AND duration_ms IS NULL"));
    while (TRY(rows.Next())) {
      std::string i, e;
      TRY(rows.Scan(i, e));
      errors[i] = e;
    }
    return {};
  }));
  EXPECT_EQ(errors[jobs[0]], "This wasn't sent, because the webhook was off.");
  EXPECT_EQ(errors[jobs[1]], "Velmo stopped while sending this, so it may not have arrived. It won't be sent again.");
  EXPECT_EQ(errors[jobs[2]],
            "This wasn't sent, because the signing secret can't be read. The server's secret key may have changed. Make a new secret.");
}

TEST_F(Fixture, TheLogKeepsTheNewestFifty) {
  Receiver rx;
  auto id = create(rx.url());
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(recordTask("task.created"));
  // The ten oldest deliveries are pruned from the log, but their jobs stay queued. A job whose
  // delivery is gone must therefore end quietly, as jobs[0] does below.
  auto jobs = pendingJobs();
  auto log = call("GET", "/api/v1/webhooks/" + id + "/deliveries", "", id);
  auto list = boost::json::parse(log.body).as_object()["data"].as_array();
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0].as_object()["id"].as_string(), jobs.back());
  ASSERT_TRUE(store.Deliver({}, jobs[0]));  // pruned: nothing to send
  EXPECT_TRUE(rx.got.empty());
}

TEST_F(Fixture, ATimeOutIsWorded) {
  Receiver rx;
  auto id = create(rx.url());
  rx.reply = [](http::ResponseWriter& w, http::Request&) {
    // Half a second past the 1-second limit set below, so the sender gives up first.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    w.WriteHeader(204);
  };
  auto s = Sender::New(false, true)->Relaxed(std::chrono::seconds(1));
  store.Send = s;
  auto t = call("POST", "/api/v1/webhooks/" + id + "/test", "", id);
  auto d = data(t);
  EXPECT_EQ(d["error"].as_string(), "The address didn't answer within 1 second.");
  // The time spent waiting is logged even though no answer came. The bound is a little under 1000
  // ms to leave room for timer differences.
  EXPECT_GE(d["duration_ms"].as_int64(), 900);
  EXPECT_EQ(boost::json::parse(std::string(boost::json::serialize(d["payload"]))).as_object()["type"].as_string(), "test");
}

// A connection that fails is worded by its cause: nothing listening at the
// address is a refusal; a network with no route to the address is not.
TEST_F(Fixture, AFailedConnectionIsWordedByItsCause) {
  struct Case {
    std::string url;
    bool withoutNetwork;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:9/", false, "127.0.0.1 refused the connection."},
      {"http://8.8.8.8/hook", true, "Couldn't connect to 8.8.8.8."},
      {"http://127.0.0.1:9/", true, "Couldn't connect to 127.0.0.1."},
  };
  for (const auto& c : cases) {
    // Created outside the isolated network, so that the sending alone runs inside it.
    auto id = create(c.url);
    boost::json::object d;
    auto test = [&] { d = data(call("POST", "/api/v1/webhooks/" + id + "/test", "", id)); };
    if (!c.withoutNetwork) test();
    else if (!testutil::WithoutNetwork(test)) GTEST_SKIP() << "no network namespace of its own (not root)";
    EXPECT_EQ(d["outcome"].as_string(), "failed") << c.url;
    EXPECT_EQ(d["error"].as_string(), c.error) << c.url;
    EXPECT_TRUE(d["http_status"].is_null()) << c.url;
  }
}

// Runs the reference verifier (npm standardwebhooks) over what a receiver got.
std::vector<std::string> verifyWithReference(const std::vector<Receiver::Got>& got, const std::string& secret) {
  boost::json::array in;
  for (const auto& g : got)
    in.push_back(boost::json::object{{"secret", secret}, {"id", g.id}, {"timestamp", g.timestamp},
                                     {"signature", g.signature}, {"body", g.body}});
  testutil::TempDir tmp;
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before the shell command reads it.
  std::ofstream(tmp / "in.json") << boost::json::serialize(in);
  auto modules = testutil::SourceDir() / ".deps/checkers/node_modules";
  // Error output is merged in, so a verifier that cannot start gives lines other than "ok" and the
  // comparison fails with the reason in view.
  std::string out = testutil::Shell("NODE_PATH=" + modules.string() + " node " +
                                    (testutil::SourceDir() / "internal/webhooks/testdata/verify.cjs").string() + " < " +
                                    (tmp / "in.json").string() + " 2>&1");
  std::vector<std::string> lines;
  std::istringstream s(out);
  for (std::string l; std::getline(s, l);) lines.push_back(l);
  return lines;
}

TEST_F(Fixture, EveryDeliveryVerifiesWithTheReferenceVerifier) {
  if (!testutil::Have("node") || !std::filesystem::exists(testutil::SourceDir() / ".deps/checkers/node_modules/standardwebhooks"))
    GTEST_SKIP() << "scripts/setup installs the reference verifier";
  Receiver rx;
  auto w = call("POST", "/api/v1/webhooks", R"({"url":")" + rx.url() + R"(","events":["task.created","task.expired"]})");
  ASSERT_EQ(w.status, 201);
  std::string id(data(w)["id"].as_string()), secret(data(w)["secret"].as_string());
  // Counts the requests across all deliveries: the second gets a 500, the third is held past the
  // 1-second limit and the others get a 200.
  int n = 0;
  rx.reply = [&n](http::ResponseWriter& w, http::Request&) {
    ++n;
    if (n == 2) return w.WriteHeader(500);  // the receiver fails once
    if (n == 3) std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // and hangs past the limit once
    w.WriteHeader(200);
  };
  store.Send = Sender::New(false, true)->Relaxed(std::chrono::seconds(1));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(recordTask(i ? "task.created" : "task.expired"));
  // A 500 and a timeout are outcomes to log, so Deliver succeeds for all three.
  for (const auto& job : pendingJobs()) ASSERT_TRUE(store.Deliver({}, job));
  ASSERT_EQ(call("POST", "/api/v1/webhooks/" + id + "/test", "", id).status, 200);  // after the failures
  // After a rotation, deliveries queued before it carry the new secret.
  ASSERT_TRUE(recordTask("task.created"));
  // Rotated between recording and sending. The secret is read when the delivery is sent, so the
  // request is signed with the new one.
  auto rot = call("POST", "/api/v1/webhooks/" + id + "/rotate_secret", "", id);
  std::string rotated(data(rot)["secret"].as_string());
  ASSERT_TRUE(store.Deliver({}, pendingJobs().back()));
  // Three recorded events, the test delivery and the one after the rotation. The request that
  // timed out is included, because the receiver stores it before it replies.
  ASSERT_EQ(rx.got.size(), 5u);
  std::vector<Receiver::Got> before(rx.got.begin(), rx.got.begin() + 4), after(rx.got.begin() + 4, rx.got.end());
  EXPECT_EQ(verifyWithReference(before, secret), std::vector<std::string>(4, "ok"));
  EXPECT_EQ(verifyWithReference(after, rotated), std::vector<std::string>{"ok"});
  EXPECT_NE(verifyWithReference(after, secret), std::vector<std::string>{"ok"});  // the check can fail
}

TEST(Idempotency, CreateRotateAndTestAreLeftAlone) {
  bool kept = false;
  // The inner handler notes whether the header was still there when the request reached it.
  auto h = IgnoringIdempotency([&](http::ResponseWriter&, http::Request& r) { kept = !r.header.Get("Idempotency-Key").empty(); });
  // The header is dropped on a match of both method and path: a PATCH of a webhook, another action
  // under it and a POST elsewhere all keep the key.
  struct Case {
    std::string method, path;
    bool kept;
  } cases[] = {{"POST", "/api/v1/webhooks", false},          {"POST", "/api/v1/webhooks/abc/rotate_secret", false},
               {"POST", "/api/v1/webhooks/abc/test", false}, {"POST", "/api/v1/tasks", true},
               {"PATCH", "/api/v1/webhooks/abc", true},     {"POST", "/api/v1/webhooks/abc/other", true}};
  for (const auto& c : cases) {
    auto r = MakeRequest(c.method, c.path);
    r.header.Set("Idempotency-Key", "k");
    Recorder w;
    h(w, r);
    EXPECT_EQ(kept, c.kept) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace velmo::webhooks
