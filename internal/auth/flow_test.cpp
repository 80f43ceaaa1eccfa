// The pages and the API through their handlers, with a cookie-keeping
// browser on a migrated database.
#include <sqlite3.h>

#include <thread>

#include "auth/fixture_test.hpp"

namespace velmo::auth {
namespace {

using testing::Browser;
using testing::Fixture;
using testing::sessionCSRF;

// Takes a list of pairs and not a map, so the order is kept and a name may come twice, as
// error_reports does below. {"a", "1"}, {"b", "2"} gives a=1&b=2.
std::string formOf(std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string out;
  for (const auto& [k, v] : fields) out += (out.empty() ? "" : "&") + http::QueryEscape(k) + "=" + http::QueryEscape(v);
  return out;
}

// Signs a browser in with the password form; returns the answer.
api::testing::Recorder signIn(Browser& b, std::string password, std::string username = "ada", std::string remember = "0") {
  // Fetched before the post because the form must carry it. A missing token is answered 422 on
  // /setup, the same status as a wrong password here, so a sign-in without it would prove nothing
  // about the password.
  std::string t = b.form();
  return b.page("POST", "/session",
                formOf({{"authenticity_token", t}, {"username", username}, {"password", password},
                        {"remember_device", remember}}));
}

TEST(Setup, FirstRunMakesTheOwnerAndSignsIn) {
  Fixture f;
  Browser b{f};
  // Nobody owns the fixture yet, so set-up answers the page itself. Once an owner has a password
  // the same request is a redirect.
  auto gate = b.page("GET", "/setup");
  EXPECT_EQ(gate.status, 200);
  EXPECT_EQ(gate.h.Get("Cache-Control"), "no-store");
  EXPECT_NE(gate.body.find("Welcome to Velmo"), std::string::npos);

  // The name is checked.
  std::string t = b.form();
  // Three spaces count as blank. The refusal leaves both the form's token and set-up usable, as
  // the later post with the same t shows.
  auto blank = b.page("POST", "/setup", formOf({{"authenticity_token", t}, {"owner[name]", "   "}}));
  EXPECT_EQ(blank.status, 422);
  EXPECT_NE(blank.body.find("Name can't be blank"), std::string::npos) << blank.body;

  // A form without its token is refused, a foreign origin too.
  EXPECT_EQ(b.page("POST", "/setup", formOf({{"owner[name]", "Ada"}})).status, 422);
  // The browser sends this origin until it is cleared, so the valid token alone doesn't carry the
  // post. Without the clear() below, the real set-up would be refused too.
  b.origin = "https://evil.example";
  EXPECT_EQ(b.page("POST", "/setup", formOf({{"authenticity_token", t}, {"owner[name]", "Ada"}})).status, 422);
  b.origin.clear();

  // Only a name is given, and the username "ada" is derived from it. The double space in the name
  // becomes one, and Europe/London comes back as "London". error_reports comes twice, "0" then
  // "1", the way a ticked checkbox follows its hidden field.
  auto made = b.page("POST", "/setup",
                     formOf({{"authenticity_token", t},
                             {"owner[name]", "Ada  Lovelace"},
                             {"owner[time_zone]", "Europe/London"},
                             {"error_reports", "0"},
                             {"error_reports", "1"}}));
  EXPECT_EQ(made.status, 303);
  EXPECT_EQ(made.h.Get("Location"), "/");
  // An assertion that stops the test, since the calls below depend on this session.
  ASSERT_TRUE(b.jar.contains("session_id"));
  auto me = b.call("GET", "/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_NE(me.body.find("\"name\":\"Ada Lovelace\""), std::string::npos) << me.body;
  EXPECT_NE(me.body.find("\"time_zone\":\"London\""), std::string::npos);
  EXPECT_NE(me.body.find("\"username\":\"ada\""), std::string::npos);
  // This is the state that keeps set-up open: an owner exists but has no password, so the next
  // browser is welcomed back instead of being sent to sign in.
  EXPECT_NE(me.body.find("\"has_password\":false"), std::string::npos);

  // Still open (no password yet): another browser resumes.
  Browser other{f};
  auto resume = other.page("GET", "/setup");
  EXPECT_NE(resume.body.find("Welcome back"), std::string::npos);

  // The first password closes set-up.
  std::string csrf = sessionCSRF(b);
  // A JSON change made with the session cookie needs the CSRF token in a header, where the pages
  // take it as a form field.
  auto set = b.call("PUT", "/password", R"({"new_password":"correct horse"})", {{"X-CSRF-Token", csrf}});
  EXPECT_EQ(set.status, 204) << set.body;
  // The other browser, which was let in a moment ago, is now sent to sign in, so the state is read
  // on each visit and not remembered for the browser.
  EXPECT_EQ(other.page("GET", "/setup").status, 303);
  EXPECT_EQ(other.page("GET", "/setup").h.Get("Location"), "/session/new");
}

TEST(Setup, TheTokenGuardsAnExposedServer) {
  Fixture f;
  // With a token set, the bare page is 403. The wrong token below has the right length and differs
  // only in its last letter, so comparing lengths or a prefix would not be enough to pass this
  // test.
  f.s->SetupToken = "tok-tok-tok-tok-tok-tok-tok-tok-tok-tok-tok";
  Browser b{f};
  EXPECT_EQ(b.page("GET", "/setup").status, 403);
  EXPECT_EQ(b.page("GET", "/setup?token=tok-tok-tok-tok-tok-tok-tok-tok-tok-tok-tox").status, 403);
  EXPECT_EQ(b.page("GET", "/setup?token=tok-tok-tok-tok-tok-tok-tok-tok-tok-tok-tok").status, 200);
  // With this on, a request without the token in its URL gets the page, but one that carries
  // X-Forwarded-For is still held to the token and gets 403.
  f.s->SetupTokenProxied = true;
  EXPECT_EQ(b.page("GET", "/setup").status, 200);
  // Built by hand instead of through page(), to add the header before it runs.
  auto r = b.req("GET", "/setup");
  r.header.Set("X-Forwarded-For", "203.0.113.9");
  EXPECT_EQ(b.run(r, false).status, 403);
}

TEST(SignIn, PasswordsAndRefusals) {
  Fixture f;
  f.owner("correct horse");
  Browser b{f};
  EXPECT_EQ(b.page("GET", "/setup").status, 303);

  auto wrong = signIn(b, "wrong horse");
  EXPECT_EQ(wrong.status, 422);
  EXPECT_NE(wrong.body.find("That username and password don't match."), std::string::npos);
  // An unknown username gets the same status as a wrong password.
  EXPECT_EQ(signIn(b, "correct horse", "nobody").status, 422);
  // 13 + 800 = 813 characters that begin with the right password. The answer must be the ordinary
  // 422, neither a match on the beginning nor an error of its own.
  std::string longer = "correct horse" + std::string(800, 'x');
  EXPECT_EQ(signIn(b, longer).status, 422);

  // The username is trimmed and its case ignored, so "  ADA " signs in ada.
  auto ok = signIn(b, "correct horse", "  ADA ");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.h.Get("Location"), "/");
  bool found = false;
  // The jar keeps only names and values, so the attributes are looked for in the raw cookie lines.
  // No Expires means the cookie ends with the browser, as remember_device is "0". The found flag
  // keeps the test from passing when no session cookie was sent at all.
  for (const auto& c : b.lastCookies)
    if (c.starts_with("session_id=")) {
      found = true;
      EXPECT_NE(c.find("HttpOnly"), std::string::npos) << c;
      EXPECT_NE(c.find("SameSite=Lax"), std::string::npos) << c;
      EXPECT_EQ(c.find("Expires"), std::string::npos) << c;
    }
  EXPECT_TRUE(found);
  // A signed-in browser is sent away from the sign-in page.
  EXPECT_EQ(b.page("GET", "/session/new").status, 302);

  // Signing out needs the session's token.
  std::string csrf = sessionCSRF(b);
  // HTML forms can send only GET and POST, so signing out is a POST with _method=delete. The
  // refused try must leave the session alive, or the next post, with the right token, would have
  // nothing to end.
  EXPECT_EQ(b.page("POST", "/session", formOf({{"_method", "delete"}, {"authenticity_token", "nope"}})).status, 422);
  auto out = b.page("POST", "/session", formOf({{"_method", "delete"}, {"authenticity_token", csrf}}));
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.h.Get("Location"), "/session/new");
  EXPECT_EQ(b.call("GET", "/me").status, 401);
  // The notice is shown on the page after the redirect, not in the answer to the sign-out.
  auto page = b.page("GET", "/session/new");
  EXPECT_NE(page.body.find("You've signed out."), std::string::npos);
}

TEST(SignIn, RateRules) {
  Fixture f;
  f.owner("correct horse");
  Browser b{f};
  // Ten failures from one address are each answered 422. The eleventh try is 429 although its
  // password is right, so the limit wins over the password.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(signIn(b, "wrong").status, 422);
  EXPECT_EQ(signIn(b, "correct horse").status, 429);
  // 50 failures from all addresses close sign-in for everyone.
  for (int i = 0; i < 40; ++i) {
    Browser c{f};
    c.ip = "10.0.0." + std::to_string(i + 1);
    signIn(c, "wrong");
  }
  Browser d{f};
  // An address with no failures of its own, so only the rule for all addresses can refuse it. The
  // page then names the command that still lets the owner in.
  d.ip = "10.0.1.1";
  auto shut = signIn(d, "correct horse");
  EXPECT_EQ(shut.status, 429);
  EXPECT_NE(shut.body.find("velmo recovery-url"), std::string::npos);
}

TEST(Gate, SendsBrowsersWhereTheyBelong) {
  Fixture f;
  Browser b{f};
  // Calls App directly, so cookies have to be copied into the jar here. For "a=b; Path=/" eq is 1
  // and the value is 3 - 1 - 1 = 1 character, "b". Without a semicolon the length becomes huge and
  // substr takes the rest. Returns what App gave, empty when it answered with a redirect, and the
  // recorded answer.
  auto page = [&](std::string target) {
    auto r = b.req("GET", target);
    api::testing::Recorder w;
    auto got = f.s->App(w, r);
    for (const auto& c : w.h.Values("Set-Cookie")) {
      auto eq = c.find('=');
      b.jar[c.substr(0, eq)] = c.substr(eq + 1, c.find(';') - eq - 1);
    }
    return std::pair{got, w};
  };
  // Without an owner there is nobody to sign in, so the first stop is set-up.
  EXPECT_EQ(page("/tasks").second.h.Get("Location"), "/setup");
  f.owner("correct horse");
  // The whole target with its query is remembered, and the sign-in below leads back to
  // /tasks?list=2 instead of "/".
  auto [none, w] = page("/tasks?list=2");
  EXPECT_FALSE(none);
  EXPECT_EQ(w.status, 302);
  EXPECT_EQ(w.h.Get("Location"), "/session/new");
  auto ok = signIn(b, "correct horse");
  EXPECT_EQ(ok.h.Get("Location"), "/tasks?list=2");
  auto [in, w2] = page("/tasks");
  // Must stop the test when empty, because in is dereferenced on the next line.
  ASSERT_TRUE(in);
  EXPECT_EQ(in->CSRF, sessionCSRF(b));

  // An ended session says so.
  b.jar["session_id"] = "stale";
  // Cleared so that the check below sees only what this request does. Unlike /tasks?list=2,
  // /quick-entry is not remembered as a place to return to.
  b.jar.erase("return_to");
  page("/quick-entry");
  EXPECT_FALSE(b.jar.contains("return_to"));
  EXPECT_NE(b.page("GET", "/session/new").body.find("Your session ended."), std::string::npos);
}

TEST(API, SessionsAndTokens) {
  Fixture f;
  f.owner("correct horse");
  Browser b{f};
  signIn(b, "correct horse");
  std::string csrf = sessionCSRF(b);
  ASSERT_FALSE(csrf.empty());

  // Changes need the CSRF header, and no foreign Origin.
  auto bare = b.call("POST", "/api_tokens", R"({"name":"cli"})");
  EXPECT_EQ(bare.status, 403);
  EXPECT_NE(bare.body.find("invalid_csrf_token"), std::string::npos);
  // Refusals must not be cached either, so the header is checked on an error.
  EXPECT_EQ(bare.h.Get("Cache-Control"), "no-store");
  b.origin = "https://evil.example";
  EXPECT_EQ(b.call("POST", "/api_tokens", R"({"name":"cli"})", {{"X-CSRF-Token", csrf}}).status, 403);
  b.origin.clear();
  // The fields may be wrapped in "api_token", as here, or stand bare, as in the next posts. The
  // name is trimmed and its inner spaces are joined: "  my   cli " becomes "my cli".
  auto made = b.call("POST", "/api_tokens", R"({"api_token":{"name":"  my   cli ","expires_in":"30"}})",
                     {{"X-CSRF-Token", csrf}});
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_NE(made.body.find("\"name\":\"my cli\""), std::string::npos);
  // The marker "token":" is 9 characters long, so at points to the token's first one, and the
  // token runs to the next quote. Its 35 characters are "vw_" and 32 more.
  auto at = made.body.find("\"token\":\"") + 9;
  std::string token = made.body.substr(at, made.body.find('"', at) - at);
  EXPECT_EQ(token.size(), 35u);
  // Two bad fields in one request: both have to be named in the one answer, not just the first.
  auto bad = b.call("POST", "/api_tokens", R"({"expires_in":"60","scope":"write"})", {{"X-CSRF-Token", csrf}});
  EXPECT_EQ(bad.status, 422);
  EXPECT_NE(bad.body.find("expires_in"), std::string::npos);
  EXPECT_NE(bad.body.find("scope"), std::string::npos);
  auto readMade = b.call("POST", "/api_tokens", R"({"scope":"read"})", {{"X-CSRF-Token", csrf}});
  at = readMade.body.find("\"token\":\"") + 9;
  std::string readOnly = readMade.body.substr(at, readMade.body.find('"', at) - at);

  // A browser with an empty jar, so the Authorization header is all that identifies it. Such a
  // caller has no CSRF token, hence the null.
  Browser cli{f};
  cli.ip = "192.0.2.7";
  // The scheme's name is matched without regard to case, and the older Token token="..." form is
  // taken as well.
  auto me = cli.call("GET", "/me", {}, {{"Authorization", "bearer " + token}});
  EXPECT_EQ(me.status, 200);
  EXPECT_NE(me.body.find("\"csrf_token\":null"), std::string::npos);
  EXPECT_NE(me.body.find("\"token\":{"), std::string::npos);
  EXPECT_EQ(cli.call("GET", "/me", {}, {{"Authorization", "Token token=\"" + token + "\""}}).status, 200);
  // A scheme the API doesn't take gets the plain challenge, without the error part that a revoked
  // token gets below.
  auto basic = cli.call("GET", "/me", {}, {{"Authorization", "Basic eA=="}});
  EXPECT_EQ(basic.status, 401);
  EXPECT_EQ(basic.h.Get("Www-Authenticate"), "Bearer realm=\"Velmo\"");
  // The token was made without naming a scope and is not read-only, yet it may not change the
  // password.
  EXPECT_EQ(cli.call("PUT", "/password", "{}", {{"Authorization", "Bearer " + token}}).status, 403);
  // The scope is judged before the row is looked up: the answer is 403 whether or not a token 5
  // exists.
  EXPECT_EQ(cli.call("DELETE", "/api_tokens/5", {}, {{"Authorization", "Bearer " + readOnly}}).status, 403);
  EXPECT_EQ(cli.call("GET", "/me", {}, {{"Authorization", "Bearer " + readOnly}}).status, 200);
  auto ro = cli.call("PATCH", "/appearance", R"({"theme":"dark"})", {{"Authorization", "Bearer " + readOnly}});
  EXPECT_EQ(ro.status, 403);
  EXPECT_NE(ro.body.find("read_only_token"), std::string::npos);
  // Has the right prefix and length, so it is refused because it is unknown and not because of its
  // shape.
  auto unknown = cli.call("GET", "/me", {}, {{"Authorization", "Bearer vw_" + std::string(32, 'x')}});
  EXPECT_EQ(unknown.status, 401);
  EXPECT_NE(unknown.body.find("This token isn't valid."), std::string::npos);

  // Revoked: 401 with its reason, even beside a live session cookie.
  auto list = b.call("GET", "/api_tokens");
  EXPECT_NE(list.body.find("my cli"), std::string::npos);
  // The list names the tokens but doesn't give them out again; the plain text was in the answer
  // that made them.
  EXPECT_EQ(list.body.find("vw_"), std::string::npos);
  // "id": is 5 characters long, and the number runs to the next comma, so this needs another field
  // to follow the id.
  auto idAt = made.body.find("\"id\":") + 5;
  std::string id = made.body.substr(idAt, made.body.find(',', idAt) - idAt);
  EXPECT_EQ(b.call("DELETE", "/api_tokens/" + id, {}, {{"X-CSRF-Token", csrf}}).status, 204);
  // A token revoked once is gone for this call, so the second try is 404 and not another 204.
  EXPECT_EQ(b.call("DELETE", "/api_tokens/" + id, {}, {{"X-CSRF-Token", csrf}}).status, 404);
  auto revoked = b.call("GET", "/me", {}, {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(revoked.status, 401);
  EXPECT_NE(revoked.body.find("This token has been revoked."), std::string::npos);
  EXPECT_EQ(revoked.h.Get("Www-Authenticate"), "Bearer realm=\"Velmo\", error=\"invalid_token\"");
}

// The bearer road keeps what it read only while nothing is committed: a
// change by another connection to the file (a command beside the server)
// shows on the very next request, like one made through the API.
TEST(API, ReadsKeptForTheBearerEndWithAnyCommit) {
  Fixture f;
  f.owner("correct horse");
  std::string token = f.token();
  sqlite3* other = nullptr;
  // A connection of its own to the same file: nothing in the server's code is told of its commits,
  // so a change can only be noticed through the database.
  ASSERT_EQ(sqlite3_open((f.dir / "velmo.db").c_str(), &other), SQLITE_OK);
  Browser cli{f};
  cli.ip = "192.0.2.7";
  auto me = [&] { return cli.call("GET", "/me", {}, {{"Authorization", "Bearer " + token}}); };
  struct Case {
    const char* name;
    const char* sql;  // run on the other connection
    int status;
    // Text the answer must contain, which tells apart two answers with the same status.
    const char* shows;
  };
  // The rows run in order and build on each other. The new name from the second row is still there
  // in the fourth, which therefore expects Ada King.
  const Case cases[] = {
      {"nothing changed", nullptr, 200, "\"name\":\"Ada Lovelace\""},
      {"the owner renamed", "UPDATE people SET name = 'Ada King' WHERE is_me = 1", 200, "\"name\":\"Ada King\""},
      {"the token revoked", "UPDATE api_tokens SET revoked_at = 1 WHERE name = 'cli'", 401, "This token has been revoked."},
      {"the token back", "UPDATE api_tokens SET revoked_at = NULL WHERE name = 'cli'", 200, "\"name\":\"Ada King\""},
  };
  // The status that holds before a row's change, taken over from the row before. The third row
  // goes from 200 to 401, so the fourth starts by expecting 401. That first request makes the
  // reads which the commit then has to end.
  int before = 200;
  for (const auto& c : cases) {
    ASSERT_EQ(me().status, before) << "before " << c.name;  // read, and kept by this thread
    if (c.sql) {
      ASSERT_EQ(sqlite3_exec(other, c.sql, nullptr, nullptr, nullptr), SQLITE_OK) << c.name;
    }
    auto w = me();
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_NE(w.body.find(c.shows), std::string::npos) << c.name << ": " << w.body;
    before = c.status;
  }
  sqlite3_close(other);
}

// An event loop answers a bearer /me only from reads it holds, which it may
// take from the thread that made them, for the database's version and while
// the token's use needs no write; the answer is the one a worker gives.
TEST(API, TheLoopAnswersMeOnlyFromReadsHeldForTheVersion) {
  Fixture f;
  f.owner("correct horse");
  std::string token = f.token();
  Browser cli{f};
  auto request = [&] {
    auto r = cli.req("GET", "/api/v1/me");
    r.header.Set("Authorization", "Bearer " + token);
    return r;
  };
  // Joins at once, so no two of these run at the same time and the captured variables need no
  // lock. Because the thread has ended, anything still held afterwards must outlive it.
  auto on_a_thread = [](auto f) { std::thread(f).join(); };  // each a thread of its own
  auto held = [&] {
    bool h = false;
    on_a_thread([&] { h = f.s->MeHeld(request()); });
    return h;
  };
  auto me = [&] { return cli.call("GET", "/me", {}, {{"Authorization", "Bearer " + token}}); };

  EXPECT_FALSE(held());  // nobody has read yet
  std::string worker;
  on_a_thread([&] { worker = me().body; });  // a worker reads (and marks the token used)
  EXPECT_FALSE(held());                      // that write moved the version
  // The use was marked a moment ago and the clock hasn't moved, so this read writes nothing. The
  // version stays where it was and the reads can be held.
  on_a_thread([&] { worker = me().body; });
  EXPECT_TRUE(held());
  on_a_thread([&] {
    // One request is first asked about and then answered on the same thread, which isn't the one
    // that read. A failed ASSERT here leaves only the lambda, not the test.
    auto r = request();
    ASSERT_TRUE(f.s->MeHeld(r));
    testing::Recorder w;
    f.api(w, r);
    EXPECT_EQ(w.body, worker);
  });
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((f.dir / "velmo.db").c_str(), &other), SQLITE_OK);
  // A change to the owner, not to the token, and made outside the server: the held reads end all
  // the same.
  ASSERT_EQ(sqlite3_exec(other, "UPDATE people SET name = 'Ada King' WHERE is_me = 1", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  EXPECT_FALSE(held());  // any commit
  on_a_thread([&] { EXPECT_NE(me().body.find("Ada King"), std::string::npos); });
  // The read just before needed no write for the token's use, so one worker's answer is enough
  // this time, where the first needed two.
  EXPECT_TRUE(held());
  // Only the clock moves here and nothing is committed, so the version is the same and the token's
  // age of use alone makes the answer false.
  f.clk->Advance(std::chrono::seconds(61));
  EXPECT_FALSE(held());  // the token's use is to be written again
}

TEST(API, TokensExpireAndAreRateLimited) {
  Fixture f;
  f.owner("correct horse");
  std::string token = f.token("", "30");
  Browser cli{f};
  cli.ip = "2001:db8:1:2::10";
  // All 300 fall at the same moment of the test's clock, and the next one is over the limit.
  // ASSERT stops at the first refusal instead of reporting hundreds.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(cli.call("GET", "/me", {}, {{"Authorization", "Bearer " + token}}).status, 200);
  // Another address of the same /64 shares the window.
  cli.ip = "2001:db8:1:2::99";
  auto over = cli.call("GET", "/me", {}, {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(over.status, 429);
  // The clock hasn't moved since the first request, so the whole minute is still left to wait.
  EXPECT_EQ(over.h.Get("Retry-After"), "60");
  f.clk->Advance(std::chrono::minutes(1));
  EXPECT_EQ(cli.call("GET", "/me", {}, {{"Authorization", "Bearer " + token}}).status, 200);
  // With the minute above this is 30 days and a minute after the token was made for "30", just
  // past its end.
  f.clk->Advance(std::chrono::hours(24 * 30));
  auto expired = cli.call("GET", "/me", {}, {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(expired.status, 401);
  EXPECT_NE(expired.body.find("This token has expired."), std::string::npos);
}

TEST(Idempotency, RepeatsGetTheFirstAnswer) {
  Fixture f;
  f.owner("correct horse");
  std::string token, other;
  // Makes two full tokens in one transaction without the API. They don't expire, so moving the
  // clock 25 hours further down can't be what changes an answer.
  ASSERT_TRUE(f.db->Write(Context(), [&](db::Tx& tx) -> Status {
    token = TRY(CreateToken(tx, "a", "never", "full")).Plain;
    other = TRY(CreateToken(tx, "b", "never", "full")).Plain;
    return {};
  }));
  Browser cli{f};
  auto post = [&](std::string body, std::string key, std::string tok) {
    return cli.call("POST", "/notes", body, {{"Authorization", "Bearer " + tok}, {"Idempotency-Key", key}});
  };
  auto first = post(R"({"title":"x"})", "k1", token);
  ASSERT_EQ(first.status, 201) << first.body;
  auto again = post(R"({"title":"x"})", "k1", token);
  EXPECT_EQ(again.status, 201);
  // Equal bodies mean something only because a fresh run gives a different one, which the check
  // with the other token shows.
  EXPECT_EQ(again.body, first.body);
  EXPECT_EQ(again.h.Get("Location"), first.h.Get("Location"));
  EXPECT_EQ(again.h.Get("Idempotent-Replayed"), "true");
  EXPECT_EQ(again.h.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_FALSE(first.h.Has("Idempotent-Replayed"));
  // Same key and token but another body: the stored digest doesn't match, so the request is
  // refused and not given the answer for "x".
  EXPECT_EQ(post(R"({"title":"y"})", "k1", token).status, 422);
  // Keys belong to their token. The same key and body under another token is a new request and
  // runs the handler.
  EXPECT_NE(post(R"({"title":"x"})", "k1", other).body, first.body);
  // A failure is not remembered.
  EXPECT_EQ(post(R"({"fail":1})", "k2", token).status, 422);
  // This is the second identical failure. The first one's row was deleted, so the handler ran
  // again and the answer carries no replay mark.
  EXPECT_FALSE(post(R"({"fail":1})", "k2", token).h.Has("Idempotent-Replayed"));
  // The two sides of the limit: 256 characters are too many, 255 are still taken.
  EXPECT_EQ(post("{}", std::string(256, 'k'), token).status, 400);
  EXPECT_EQ(post("{}", std::string(255, 'k'), token).status, 201);
  // After a day the key is new again.
  f.clk->Advance(std::chrono::hours(25));
  EXPECT_FALSE(post(R"({"title":"x"})", "k1", token).h.Has("Idempotent-Replayed"));

  // Sessions can't use keys.
  Browser b{f};
  signIn(b, "correct horse");
  std::string csrf = sessionCSRF(b);
  // The CSRF token is right, so the key alone causes the 400. It is refused, not quietly ignored,
  // so a caller can't believe itself protected from repeats.
  auto session = b.call("POST", "/notes", "{}", {{"X-CSRF-Token", csrf}, {"Idempotency-Key", "k"}});
  EXPECT_EQ(session.status, 400);
  EXPECT_NE(session.body.find("Idempotency-Key needs a bearer token."), std::string::npos);
}

TEST(TwoFactor, EnrolSignInAndNoReplay) {
  Fixture f;
  f.owner("correct horse");
  Browser b{f};
  signIn(b, "correct horse");
  std::string csrf = sessionCSRF(b);
  auto secret = b.call("POST", "/authenticators/secret", {}, {{"X-CSRF-Token", csrf}});
  ASSERT_EQ(secret.status, 201) << secret.body;
  // The colon between host and port is escaped as %3A, because a plain one already parts the
  // issuer from the account.
  EXPECT_NE(secret.body.find("otpauth://totp/Velmo:ada@localhost%3A4000?secret="), std::string::npos) << secret.body;
  // "secret":" is 10 characters long, and the secret is the 32 that follow.
  auto at = secret.body.find("\"secret\":\"") + 10;
  std::string s = secret.body.substr(at, 32);
  std::string key = *decodeSecret(s);
  // TOTP counts time in steps of 30 seconds, so 90000 ms would be step 3. It is taken from the
  // database's clock, which the test controls, so the step stays the same for the whole test.
  std::int64_t step = db::Millis(f.db->Now()) / 30000;

  // The code is right and only the password is wrong. The refusal must not spend the code, since
  // the next post uses the same one.
  auto wrongPw = b.call("POST", "/authenticators",
                        fmt::format(R"({{"secret":"{}","code":"{}","current_password":"nope"}})", s, totpCode(key, step)),
                        {{"X-CSRF-Token", csrf}});
  EXPECT_EQ(wrongPw.status, 422);
  EXPECT_NE(wrongPw.body.find("current_password"), std::string::npos);
  auto added = b.call("POST", "/authenticators",
                      fmt::format(R"({{"name":" Phone ","secret":"{}","code":"{}","current_password":"correct horse"}})",
                                  s, totpCode(key, step)),
                      {{"X-CSRF-Token", csrf}});
  ASSERT_EQ(added.status, 201) << added.body;
  // Names are compared trimmed and without case, so "phone" collides with " Phone ". The code is
  // from the next step because the enrolment has used this one; as the post fails, that code stays
  // good for the sign-in below.
  auto dup = b.call("POST", "/authenticators",
                    fmt::format(R"({{"name":"phone","secret":"{}","code":"{}","current_password":"correct horse"}})", s,
                                totpCode(key, step + 1)),
                    {{"X-CSRF-Token", csrf}});
  EXPECT_EQ(dup.status, 422);
  EXPECT_NE(dup.body.find("has already been taken"), std::string::npos) << dup.body;

  Browser c{f};
  auto pw = signIn(c, "correct horse");
  EXPECT_EQ(pw.status, 303);
  EXPECT_EQ(pw.h.Get("Location"), "/session/two-factor");
  // The password alone opens no session; the cookie comes only after the code.
  EXPECT_FALSE(c.jar.contains("session_id"));
  EXPECT_EQ(c.page("GET", "/session/two-factor").status, 200);
  // The csrf cookie is read on each call, so a new value in the jar is picked up. remember_device
  // is sent twice and the last, "1", counts, which is why trusted_device appears.
  auto code = [&](std::string v) {
    return c.page("POST", "/session/two-factor",
                  formOf({{"authenticity_token", c.jar["csrf"]}, {"code", v}, {"remember_device", "0"}, {"remember_device", "1"}}));
  };
  // The enrolment's code is spent.
  EXPECT_EQ(code(totpCode(key, step)).status, 422);
  // The clock still stands at step, so this shows that a code from one step ahead is taken.
  auto in = code(totpCode(key, step + 1));
  EXPECT_EQ(in.status, 303);
  EXPECT_TRUE(c.jar.contains("session_id"));
  EXPECT_TRUE(c.jar.contains("trusted_device"));

  // The same code again, from a fresh sign-in, is refused.
  Browser d{f};
  signIn(d, "correct horse");
  auto replay = d.page("POST", "/session/two-factor",
                       formOf({{"authenticity_token", d.jar["csrf"]}, {"code", totpCode(key, step + 1)}}));
  EXPECT_EQ(replay.status, 422);
  EXPECT_NE(replay.body.find("That code didn't work"), std::string::npos);
  // The replay was the first wrong code, these are the second to fourth, and the fifth ends the
  // half-done sign-in: a redirect to the password form instead of another 422.
  for (int i = 0; i < 3; ++i) d.page("POST", "/session/two-factor", formOf({{"authenticity_token", d.jar["csrf"]}, {"code", "000000"}}));
  auto spent = d.page("POST", "/session/two-factor", formOf({{"authenticity_token", d.jar["csrf"]}, {"code", "000000"}}));
  EXPECT_EQ(spent.status, 303);
  EXPECT_EQ(spent.h.Get("Location"), "/session/new");

  // The trusted browser skips the code next time.
  c.jar.erase("session_id");
  EXPECT_EQ(signIn(c, "correct horse").h.Get("Location"), "/");
}

TEST(Recovery, OnceAndSecondFactorOff) {
  Fixture f;
  f.owner("forgotten one");
  // The row only has to exist for two-factor to be on. No code is asked for in this test, so its
  // secret is not a real one.
  ASSERT_TRUE(f.db->Write(Context(), [&](db::Tx& tx) -> Status {
    TRY(tx.Exec("INSERT INTO authenticators (name, name_key, secret, created_at, updated_at) VALUES ('a', 'a', 'v1.x', 1, 1)"));
    return {};
  }));
  Browser old{f};
  // Two links: only the newer works.
  std::string first = *IssueRecoveryToken(Context(), *f.db);
  std::string token = *IssueRecoveryToken(Context(), *f.db);
  EXPECT_EQ(token.size(), 32u);
  // The token goes into the query escaped, the space as a plus.
  EXPECT_EQ(RecoveryURL("http://x", "a b"), "http://x/recovery?token=a+b");
  Browser b{f};
  EXPECT_EQ(b.page("GET", "/recovery?token=" + first).status, 404);
  // Opening the page doesn't spend the token, and neither does the mismatch below, since the last
  // post still succeeds with it.
  auto page = b.page("GET", "/recovery?token=" + token);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("turns off two-factor authentication"), std::string::npos);
  auto mismatch = b.page("POST", "/recovery",
                         formOf({{"authenticity_token", b.jar["csrf"]}, {"token", token}, {"password", "new password!"},
                                 {"password_confirmation", "other"}}));
  EXPECT_EQ(mismatch.status, 422);
  EXPECT_NE(mismatch.body.find("The passwords don't match"), std::string::npos);
  auto done = b.page("POST", "/recovery",
                     formOf({{"authenticity_token", b.jar["csrf"]}, {"token", token}, {"password", "new password!"},
                             {"password_confirmation", "new password!"}}));
  EXPECT_EQ(done.status, 303);
  EXPECT_TRUE(b.jar.contains("session_id"));
  // The recovery took the authenticator out of use, so the sign-in from a new browser further down
  // goes to "/" and isn't asked for a code.
  EXPECT_NE(b.call("GET", "/me").body.find("\"two_factor\":false"), std::string::npos);
  EXPECT_EQ(b.page("GET", "/recovery?token=" + token).status, 404);
  Browser c{f};
  EXPECT_EQ(signIn(c, "new password!").h.Get("Location"), "/");
  EXPECT_EQ(signIn(c, "forgotten one").status, 422);
}

TEST(Settings, AppearanceAndSounds) {
  Fixture f;
  f.owner("correct horse");
  Browser b{f};
  signIn(b, "correct horse");
  std::string csrf = sessionCSRF(b);
  auto patch = [&](std::string path, std::string body) {
    return b.call("PATCH", path, body, {{"X-CSRF-Token", csrf}});
  };
  auto dark = patch("/appearance", R"({"appearance":{"theme":"dark"}})");
  EXPECT_EQ(dark.status, 200);
  EXPECT_NE(dark.body.find("\"theme\":\"dark\""), std::string::npos);
  // Each row sends one body and looks for field in the answer, be it a field's name, an error or a
  // saved value. An empty "appearance" is a malformed request, 400, while a bad value is 422.
  // Volume 9 is just below the range and 10 its lowest allowed value; "50" as text and 50.5 are
  // refused, not converted.
  struct {
    std::string path, body, field;
    int status;
  } cases[] = {
      {"/appearance", R"({"appearance":{"accent":null}})", "accent", 422},
      {"/appearance", R"({"accent":"Iris"})", "accent", 422},
      {"/appearance", R"({"show_markdown_formatting":"true"})", "must be true or false", 422},
      {"/appearance", R"({"appearance":{}})", "appearance is missing or invalid", 400},
      {"/sounds", R"({"volume":9})", "must be a whole number from 10 to 100", 422},
      {"/sounds", R"({"volume":50.5})", "must be a whole number from 10 to 100", 422},
      {"/sounds", R"({"volume":"50"})", "must be a whole number from 10 to 100", 422},
      {"/sounds", R"({"created":"arpeggio"})", "is not included in the list", 422},
      {"/sounds", R"({"created":"none","volume":10})", "\"volume\":10", 200},
  };
  for (const auto& c : cases) {
    auto w = patch(c.path, c.body);
    EXPECT_EQ(w.status, c.status) << c.body << " " << w.body;
    EXPECT_NE(w.body.find(c.field), std::string::npos) << w.body;
  }
  // The accent is valid and the theme isn't. Nothing of the request may be saved, so the accent is
  // still "iris" afterwards.
  auto jade = patch("/appearance", R"({"accent":"jade","theme":"pink"})");
  EXPECT_EQ(jade.status, 422);
  EXPECT_NE(b.call("GET", "/appearance").body.find("\"accent\":\"iris\""), std::string::npos);
  auto welcome = b.call("POST", "/welcome", {}, {{"X-CSRF-Token", csrf}});
  EXPECT_EQ(welcome.status, 200);
  EXPECT_NE(welcome.body.find("\"welcomed\":true"), std::string::npos);
}

TEST(Sessions, Lifetimes) {
  Fixture f;
  f.owner("correct horse");
  Browser b{f};
  signIn(b, "correct horse");
  // One minute short of 12 hours the session still answers. Twelve hours after that request it is
  // over, and the 401 also takes the cookie from the jar.
  f.clk->Advance(std::chrono::hours(11) + std::chrono::minutes(59));
  EXPECT_EQ(b.call("GET", "/me").status, 200);
  f.clk->Advance(std::chrono::hours(12));
  EXPECT_EQ(b.call("GET", "/me").status, 401);
  EXPECT_FALSE(b.jar.contains("session_id"));

  Browser r{f};
  // With remember_device "1" the cookie gets an Expires, and the session outlives the 12 hours:
  // after 29 days without a request it still answers.
  signIn(r, "correct horse", "ada", "1");
  bool expires = false;
  for (const auto& c : r.lastCookies) expires = expires || (c.starts_with("session_id=") && c.find("Expires=") != std::string::npos);
  EXPECT_TRUE(expires);
  f.clk->Advance(std::chrono::hours(24 * 29));
  EXPECT_EQ(r.call("GET", "/me").status, 200);
}

TEST(Desktop, CodesWorkOnce) {
  Fixture f;
  Browser b{f};
  // Until EnableDesktop is called the route doesn't exist for callers: 404, not 401.
  EXPECT_EQ(b.page("POST", "/desktop/session").status, 404);
  f.s->EnableDesktop(std::string(64, 'a'));
  // With the desktop on, set-up in the browser is gone, and the owner is made through
  // /desktop/owner with the key as bearer.
  EXPECT_EQ(b.page("GET", "/setup").status, 404);
  auto r = b.req("POST", "/desktop/session");
  EXPECT_EQ(b.run(r, false).status, 401);
  // Blank names are accepted here, where the set-up form answers 422.
  auto owner = b.req("POST", "/desktop/owner", R"({"name":"  ","username":" "})", "application/json");
  owner.header.Set("Authorization", "Bearer " + std::string(64, 'a'));
  auto made = b.run(owner, false);
  EXPECT_EQ(made.status, 201) << made.body;
  auto ask = b.req("POST", "/desktop/session");
  ask.header.Set("Authorization", "Bearer " + std::string(64, 'a'));
  auto code = b.run(ask, false);
  ASSERT_EQ(code.status, 201);
  // Cut by position, 43 characters after the first 9, so the code has to come first in the JSON
  // and keep its length.
  std::string c = code.body.substr(9, 43);
  // A return_to that begins with two slashes would lead browsers to another host, so it is dropped
  // for "/".
  auto in = b.page("GET", "/desktop/session?code=" + c + "&return_to=//evil.example");
  EXPECT_EQ(in.status, 303);
  EXPECT_EQ(in.h.Get("Location"), "/");
  EXPECT_EQ(b.page("GET", "/desktop/session?code=" + c).status, 401);
  EXPECT_NE(b.call("GET", "/me").body.find("\"password_sign_in\":false"), std::string::npos);
}

}  // namespace
}  // namespace velmo::auth
