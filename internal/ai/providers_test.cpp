/*
 * Drives the AI provider endpoints through in-process HTTP requests and checks both the JSON
 * answers and the rows left in the database. Most tests seed a provider, call one handler and then
 * read the answer with `js` or `member` and the stored column with `one`. The fixture's members
 * carry state from step to step within a test, so later assertions often depend on what earlier
 * requests or `record` calls left behind. The last test needs no database: it wraps a small
 * handler to see which paths lose their idempotency header.
 */
#include "ai/fixture_test.hpp"

namespace velmo::ai::testing {
namespace {

namespace json = boost::json;
using W = ServerInterfaceWrapper;

class Providers : public AITest {};

// The first body nests its fields under `ai_provider` and the second sends them flat; both shapes
// must be accepted. The name loses its outer spaces and has inner runs collapsed, while the URL is
// trimmed and loses its trailing slashes.
TEST_F(Providers, CreateNormalisesAndNeverAnswersTheKey) {
  auto a = req("POST", "/api/v1/ai_providers",
               R"({"ai_provider":{"name":"  Local   box ","kind":"openai_compatible","base_url":"  http://127.0.0.1:8080/v1// "}})",
               &W::CreateAIProvider);
  ASSERT_EQ(a.status, 201) << a.body;
  auto v = js(a).at("data");
  EXPECT_EQ(v.at("name"), "Local box");
  EXPECT_EQ(v.at("base_url"), "http://127.0.0.1:8080/v1");
  EXPECT_EQ(v.at("api_key_set"), false);
  EXPECT_TRUE(v.at("reply_timeout_seconds").is_null());
  EXPECT_TRUE(a.header.Get("Location").ends_with("/api/v1/ai_providers/" + std::string(v.at("id").as_string())));

  auto k = req("POST", "/api/v1/ai_providers",
               R"({"name":"Claude","kind":"anthropic","base_url":"https://api.example.test/v1","api_key":"  sk-secret-1  "})",
               &W::CreateAIProvider);
  ASSERT_EQ(k.status, 201) << k.body;
  EXPECT_EQ(js(k).at("data").at("api_key_set"), true);
  // Searches the raw body rather than one field, so the key showing up anywhere in the answer
  // fails the test.
  EXPECT_EQ(k.body.find("sk-secret"), std::string::npos);
  std::string id = member(k.body, "id");
  auto stored = one<std::string>("SELECT api_key FROM ai_providers WHERE id = ?", id);
  EXPECT_TRUE(stored.starts_with("v1.")) << stored;
  // The label given to `Open` is the table and column name, and it has to match the one used when
  // sealing. The opened value also shows that the spaces around the key were trimmed before it was
  // sealed.
  EXPECT_EQ(sealer_->Open(stored, "ai_providers.api_key"), "sk-secret-1");
}

TEST_F(Providers, ValidationMessages) {
  // Seeded so that the first case, "taken", collides with "Taken": names are unique without regard
  // to capitals.
  provider(R"({"name":"Taken","kind":"openai_compatible","base_url":"http://127.0.0.1/v1"})");
  // Each row pairs a body with its whole message, so wording and order both count. When two fields
  // fail, their messages are joined with "and", name first. The length rows sit one past the
  // limit: 51 characters for a name, 1001 for a key. The 100 KiB key must still get the ordinary
  // length message rather than some other refusal of a large body.
  struct Case {
    std::string body, message;
  } cases[] = {
      {R"({"name":"taken","kind":"openai_compatible","base_url":"http://x.test"})", "Name already exists."},
      {R"({"name":"   ","kind":"openai_compatible","base_url":"http://x.test"})", "Name can't be blank."},
      {R"({"name":")" + std::string(51, 'n') + R"(","kind":"mock"})", "Name is too long (maximum is 50 characters)."},
      {R"({"name":"","kind":"openai_compatible"})", "Name can't be blank and URL can't be blank."},
      {R"({"name":"A","kind":"other","base_url":"http://x.test"})", "Kind is not included in the list."},
      {R"({"name":"A","kind":"openai_compatible","base_url":"ftp://x.test"})",
       "URL must be an http:// or https:// URL without a user, query or fragment."},
      {R"({"name":"A","kind":"openai_compatible","base_url":"http://u:p@x.test"})",
       "URL must be an http:// or https:// URL without a user, query or fragment."},
      {R"({"name":"A","kind":"openai_compatible","base_url":"http://x.test/v1?x=1"})",
       "URL must be an http:// or https:// URL without a user, query or fragment."},
      {R"({"name":"A","kind":"openai_compatible","base_url":"http://x.test/a b"})",
       "URL must be an http:// or https:// URL without a user, query or fragment."},
      {R"({"name":"A","kind":"openai_compatible","base_url":"http:///v1"})",
       "URL must be an http:// or https:// URL without a user, query or fragment."},
      {R"({"name":"A","kind":"openai_compatible","base_url":"not a url"})",
       "URL must be an http:// or https:// URL without a user, query or fragment."},
      {R"({"name":"A","kind":"openai_compatible","base_url":"http://x.test","reply_timeout_seconds":59})",
       "Wait for an answer must be between 60 and 3600 seconds."},
      {R"({"name":"A","kind":"openai_compatible","base_url":"http://x.test","reply_timeout_seconds":0})",
       "Wait for an answer must be between 60 and 3600 seconds."},
      {R"({"name":"A","kind":"openai_compatible","base_url":"http://x.test","reply_timeout_seconds":3601})",
       "Wait for an answer must be between 60 and 3600 seconds."},
      {R"({"name":"A","kind":"anthropic","base_url":"http://x.test"})", "API key can't be blank."},
      {R"({"name":"A","kind":"openai_compatible","base_url":"http://x.test","api_key":"a b"})",
       "API key can't contain spaces or line breaks."},
      {R"({"name":"A","kind":"openai_compatible","base_url":"http://x.test","api_key":"a\nb"})",
       "API key can't contain spaces or line breaks."},
      {R"({"name":"A","kind":"openai_compatible","base_url":"http://x.test","api_key":")" + std::string(1001, 'k') +
           R"("})",
       "API key is too long (maximum is 1000 characters)."},
      {R"({"name":"A","kind":"openai_compatible","base_url":"http://x.test","api_key":")" + std::string(100 * 1024, 'k') +
           R"("})",
       "API key is too long (maximum is 1000 characters)."},
  };
  for (const auto& c : cases) {
    auto a = req("POST", "/api/v1/ai_providers", c.body, &W::CreateAIProvider);
    // The body is cut to 80 characters in failure output because one case carries a 100 KiB key.
    EXPECT_EQ(a.status, 422) << c.body.substr(0, 80);
    EXPECT_EQ(member(a.body, "message"), c.message) << c.body.substr(0, 80);
  }
  // The accepted side of the same limits: waits of exactly 60 and 3600 seconds and a name of
  // exactly 50 characters. They also show that the scheme may be in capitals and that a mock
  // provider needs no URL.
  for (std::string ok : std::vector<std::string>{R"({"name":"B","kind":"openai_compatible","base_url":"HTTP://x.test","reply_timeout_seconds":60})",
                         R"({"name":"C","kind":"openai_compatible","base_url":"https://x.test","reply_timeout_seconds":3600})",
                         R"({"name":")" + std::string(50, 'n') + R"(","kind":"mock"})"}) {
    auto a = req("POST", "/api/v1/ai_providers", ok, &W::CreateAIProvider);
    EXPECT_EQ(a.status, 201) << ok << a.body;
  }
  // A body with no known field is refused for its shape with 400, before field validation could
  // answer 422.
  EXPECT_EQ(req("POST", "/api/v1/ai_providers", R"({"other":1})", &W::CreateAIProvider).status, 400);
  EXPECT_EQ(member(req("POST", "/api/v1/ai_providers", R"({"other":1})", &W::CreateAIProvider).body, "message"),
            "ai_provider is missing or invalid.");
}

TEST_F(Providers, MockNeedsTheServiceToAllowIt) {
  // Changes the setting on the running service, so the refusal must be decided at request time.
  // Other tests here create mock providers and rely on the fixture allowing them.
  svc_->Out->MockAllowed = false;
  auto a = req("POST", "/api/v1/ai_providers", R"({"name":"M","kind":"mock"})", &W::CreateAIProvider);
  EXPECT_EQ(member(a.body, "message"), "Kind isn't available here.");
}

// The steps run in order on one row, each starting from the URL and key the last successful patch
// left. A stored key may stay while scheme, host and port are unchanged; a move to another server
// needs the key in the same request.
TEST_F(Providers, UpdatesKeepOrMoveTheKey) {
  std::string id = provider(R"({"name":"P","kind":"openai_compatible","base_url":"https://a.test/v1","api_key":"k1"})");
  auto patch = [&](const std::string& body) {
    return req("PATCH", "/api/v1/ai_providers/" + id, body, &W::UpdateAIProvider, {{"id", id}});
  };
  auto before = one<std::int64_t>("SELECT updated_at FROM ai_providers WHERE id = ?", id);
  // Moves the clock on so that a write would show as a different `updated_at`; without it the
  // equality check below could pass by accident.
  advance(1000);
  // The trailing slash is normalised away, leaving nothing changed, so the row must not be
  // touched.
  EXPECT_EQ(patch(R"({"name":"P","base_url":"https://a.test/v1/"})").status, 200);
  EXPECT_EQ(one<std::int64_t>("SELECT updated_at FROM ai_providers WHERE id = ?", id), before);
  // The same server written differently: host capitals don't count, 443 is the default port for
  // https, and a new path doesn't count as a move.
  auto same = patch(R"({"base_url":"https://A.TEST:443/other"})");
  EXPECT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(js(same).at("data").at("api_key_set"), true);
  auto moved = patch(R"({"base_url":"https://b.test/v1"})");
  EXPECT_EQ(member(moved.body, "message"), "API key must be entered again when the server changes.");
  // The host is the same but the scheme drops from https to http, which counts as a different
  // server and is refused too.
  EXPECT_EQ(patch(R"({"base_url":"http://a.test/v1"})").status, 422);
  auto given = patch(R"({"base_url":"https://b.test/v1","api_key":"k2"})");
  EXPECT_EQ(given.status, 200) << given.body;
  EXPECT_EQ(patch(R"({"name":"p"})").status, 200);  // its own name in other capitals
  // An explicit null clears the key, whereas leaving the member out, as the rename just above
  // does, keeps it. The column becomes SQL NULL, not an empty string.
  auto cleared = patch(R"({"api_key":null})");
  EXPECT_EQ(js(cleared).at("data").at("api_key_set"), false);
  EXPECT_TRUE(one<std::optional<std::string>>("SELECT api_key FROM ai_providers WHERE id = ?", id) == std::nullopt);
}

// A stored value that can't be opened is reported as no key. Since an anthropic provider requires
// one, even a plain rename is then refused, and the refused patch leaves the stored text as it
// was.
TEST_F(Providers, AKeyThatNoLongerOpensReadsAsNone) {
  std::string id = provider(R"({"name":"P","kind":"anthropic","base_url":"https://a.test/v1","api_key":"k1"})");
  ASSERT_TRUE(exec("UPDATE ai_providers SET api_key = 'v1.garbage'"));
  auto g = req("GET", "/api/v1/ai_providers/" + id, "", &W::GetAIProvider, {{"id", id}});
  EXPECT_EQ(js(g).at("data").at("api_key_set"), false);
  auto a = req("PATCH", "/api/v1/ai_providers/" + id, R"({"name":"Q"})", &W::UpdateAIProvider, {{"id", id}});
  EXPECT_EQ(member(a.body, "message"), "API key can't be blank.");
  EXPECT_EQ(one<std::string>("SELECT api_key FROM ai_providers WHERE id = ?", id), "v1.garbage");
}

// Stored errors hold at most 255 characters, dots included: 300 become 252 plus "...", while
// exactly 255 stay whole. The key passed as the last argument is replaced wherever the message
// quotes it, and a run of invalid UTF-8 bytes becomes one replacement character.
TEST_F(Providers, RecordStoresOutcomesCleanedCutAndWithoutTheKey) {
  std::string id = provider(R"({"name":"P","kind":"openai_compatible","base_url":"https://a.test/v1","api_key":"sk-abcdef123"})");
  struct Case {
    std::string message, stored;
  } cases[] = {
      {std::string(300, 'x'), std::string(252, 'x') + "..."},
      {std::string(255, 'y'), std::string(255, 'y')},
      {"HTTP 401: Incorrect API key provided: sk-abcdef123", "HTTP 401: Incorrect API key provided: [redacted]"},
      {"bad \xff\xfe bytes", "bad \uFFFD bytes"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(record(ctx_, *db_, id, ProviderFailure(c.message), "sk-abcdef123"));
    EXPECT_EQ(one<std::string>("SELECT last_error FROM ai_providers WHERE id = ?", id), c.stored);
  }
  auto g = req("GET", "/api/v1/ai_providers/" + id, "", &W::GetAIProvider, {{"id", id}});
  auto d = js(g).at("data");
  EXPECT_FALSE(d.at("last_failed_at").is_null());
  // A 403 is turned into a readable reason that carries the provider's name, here "P", while
  // `last_error` keeps the raw text.
  ASSERT_TRUE(record(ctx_, *db_, id, ProviderFailure("HTTP 403"), ""));
  g = req("GET", "/api/v1/ai_providers/" + id, "", &W::GetAIProvider, {{"id", id}});
  EXPECT_EQ(js(g).at("data").at("last_error_reason"), "P rejected the API key.");
  // A cancelled call says nothing about the provider, so the earlier "HTTP 403" must survive it.
  ASSERT_TRUE(record(ctx_, *db_, id, Error::New("context canceled"), ""));
  EXPECT_EQ(one<std::string>("SELECT last_error FROM ai_providers WHERE id = ?", id), "HTTP 403");
  // No error means success: it clears `last_error` and sets `last_succeeded_at`, but the time of
  // the last failure stays as history.
  ASSERT_TRUE(record(ctx_, *db_, id, std::nullopt, ""));
  g = req("GET", "/api/v1/ai_providers/" + id, "", &W::GetAIProvider, {{"id", id}});
  EXPECT_TRUE(js(g).at("data").at("last_error").is_null());
  EXPECT_FALSE(js(g).at("data").at("last_succeeded_at").is_null());
  EXPECT_FALSE(js(g).at("data").at("last_failed_at").is_null());
}

TEST_F(Providers, DeleteTakesTheModelsAndTheirSettingsWithIt) {
  std::string id = provider(R"({"name":"P","kind":"mock"})");
  std::string m1 = model(id, "mock-echo", true), m2 = model(id, "mock-slow");
  // Points a task at the second model, so that the delete has a reference to deal with.
  ASSERT_EQ(patchTask("note_titles", R"({"enabled":true,"ai_model_id":")" + m2 + R"("})").status, 200);
  auto d = req("DELETE", "/api/v1/ai_providers/" + id, "", &W::DeleteAIProvider, {{"id", id}});
  EXPECT_EQ(d.status, 204) << d.body;
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM ai_models"), 0);
  // The task's row outlives its model and just loses the reference. Each removed record also
  // leaves its own row in `deletions`: two for the models, one for the provider.
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM ai_task_settings WHERE ai_model_id IS NULL"), 1);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'ai_model'"), 2);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'ai_provider'"), 1);
  EXPECT_EQ(req("DELETE", "/api/v1/ai_providers/" + id, "", &W::DeleteAIProvider, {{"id", id}}).status, 404);
}

// Byte order would put "C" before "a"; getting "a" and "b" first proves that sorting ignores
// capitals. The third name is left over, which is why a cursor must be present.
TEST_F(Providers, ListPagesByName) {
  for (std::string n : {"b", "C", "a"}) provider(R"({"name":")" + n + R"(","kind":"mock"})");
  auto a = req("GET", "/api/v1/ai_providers?order=name&limit=2", "", &W::ListAIProviders);
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = js(a);
  ASSERT_EQ(v.at("data").as_array().size(), 2u);
  EXPECT_EQ(v.at("data").at(0).at("name"), "a");
  EXPECT_EQ(v.at("data").at(1).at("name"), "b");
  EXPECT_FALSE(v.at("meta").at("next_cursor").is_null());
}

// The header is dropped just for POST to `test` or to `check` under a single non-empty id. Two
// segments before `check`, an empty id, or another method on the same path must leave it in place.
TEST(IgnoringIdempotency, TakesTheKeyOffTestAndCheckOnly) {
  struct Case {
    std::string method, path;
    bool kept;
  } cases[] = {
      {"POST", "/api/v1/ai_providers/test", false},
      {"POST", "/api/v1/ai_providers/01abc/check", false},
      {"POST", "/api/v1/ai_providers/a/b/check", true},
      {"POST", "/api/v1/ai_providers", true},
      {"PUT", "/api/v1/ai_providers/test", true},
      {"POST", "/api/v1/ai_providers//check", true},
  };
  for (const auto& c : cases) {
    bool kept = false;
    // The inner handler notes whether the header was still there when the request reached it.
    auto h = IgnoringIdempotency([&](http::ResponseWriter&, http::Request& r) { kept = r.header.Has("Idempotency-Key"); });
    auto r = api::testing::MakeRequest(c.method, c.path, "");
    r.header.Set("Idempotency-Key", "k");
    api::testing::Recorder w;
    h(w, r);
    EXPECT_EQ(kept, c.kept) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace velmo::ai::testing
