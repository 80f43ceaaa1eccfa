// Trying a provider and picking its models: the provider test, the check,
// the listing of a provider's models and the bulk addition of models.
#include <boost/json.hpp>

#include "ai/handlers.hpp"
#include "ai/internal.hpp"
#include "api/answer.hpp"
#include "api/models/ai.gen.hpp"
#include "base/encoding.hpp"
#include "text/text.hpp"

namespace velmo::ai {

namespace {

namespace json = boost::json;

// The provider test answers with the number of models only, while the listing returns their names.
struct modelCount {
  std::int64_t model_count = 0;
};
BOOST_DESCRIBE_STRUCT(modelCount, (), (model_count))
struct modelList {
  std::vector<std::string> models;
};
BOOST_DESCRIBE_STRUCT(modelList, (), (models))
struct addedModels {
  std::vector<api::AIModel> added;
  // Set only when this request made one of the added models the default.
  std::optional<std::string> default_model_id;
};
BOOST_DESCRIBE_STRUCT(addedModels, (), (added, default_model_id))

// The body as an object of members; empty or blank is an empty object.
Result<json::object> body(http::Request& r) {
  std::string b = TRY(api::Body(r));
  if (text::TrimSpace(b).empty()) return json::object();
  json::parse_options opts;
  // Deeper nesting makes the parse fail, which gives the same 400 as broken JSON.
  opts.max_depth = 64;
  boost::system::error_code ec;
  auto v = json::parse(b, ec, {}, opts);
  if (ec || !v.is_object())
    return Fail(api::Error{.Status = 400, .Code = "invalid_json", .Message = "The request body isn't valid JSON."});
  return std::move(v.as_object());
}

// A missing member and null both read as an empty string, so callers can't tell them from "". Any
// other type is an error, not converted.
Result<std::string> stringParam(const json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(api::ParamError(name, "must be a string"));
  return std::string(v->as_string());
}

// Missing and null count as false. The string "true" is refused.
Result<bool> boolParam(const json::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (!v || v->is_null()) return false;
  if (!v->is_bool()) return Fail(api::ParamError(name, "must be true or false"));
  return v->as_bool();
}

// Joins two items as "a and b" and three as "a, b, and c"; one item stays as it is and none gives
// an empty string.
std::string sentence(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += items.size() == 2 ? " and " : (i + 1 == items.size() ? ", and " : ", ");
    out += items[i];
  }
  return out;
}

}  // namespace

// Tries the settings as typed, without storing them or the result. The order of the checks decides
// which error is seen: types first, then the saved provider, the fields, the missing key, and last
// the request to the provider itself.
void Handlers::TestAIProvider(W& w, R& r) {
  if (auto st = S->allow(r, ratelimit::AIChecks); !st) return api::Fail(w, r, st.error());
  auto run = [&]() -> Result<modelCount> {
    auto o = TRY(body(r));
    std::optional<std::string> savedID;
    if (const auto* v = o.if_contains("ai_provider_id"); v && !v->is_null()) {
      // A value that isn't a string is turned into its JSON text, so that it too is judged by IsID
      // and gets the same error.
      std::string id = v->is_string() ? std::string(v->as_string()) : json::serialize(*v);
      if (!api::IsID(id)) return Fail(api::ParamError("ai_provider_id", "must be an id"));
      savedID = id;
    }
    std::string name = TRY(stringParam(o, "name"));
    std::string kind = TRY(stringParam(o, "kind"));
    std::string base = TRY(stringParam(o, "base_url"));
    std::string key = TRY(stringParam(o, "api_key"));
    bool removeKey = TRY(boolParam(o, "remove_api_key"));
    std::optional<provider> saved;
    if (savedID) {
      TRY(S->DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
        saved = TRY(loadProvider(tx, *S->Sealer, *savedID));
        return {};
      }));
    }
    provider c;
    c.name = text::Squish(name);
    c.kind = kind;
    c.baseURL = normalizeBaseURL(base);
    c.key = std::string(text::TrimSpace(key));
    bool keyAgain = false;
    // The saved key stands in only when no key was typed, its removal wasn't asked for and the
    // kind isn't mock.
    if (saved && !saved->key.empty() && c.key.empty() && !removeKey && c.kind != "mock") {
      // A saved key goes only to the server it was saved for. Another path on the same origin is
      // fine; another origin needs the key typed again.
      if (SameOrigin(c.baseURL, saved->baseURL))
        c.key = saved->key;
      else
        keyAgain = true;
    }
    // Problems with other fields, such as the name, may be reported here too, but only the three
    // copied below count for a test.
    auto errs = TRY(validateProvider(nullptr, c, nullptr, !c.key.empty(), S->Out->MockAllowed));
    auto detail = errs.Err();
    std::map<std::string, std::vector<std::string>> details;
    if (!detail)
      if (const auto* ve = detail.error().As<valid::Error>()) details = ve->Details;
    // Looks at the strings as typed, since c holds trimmed or normalized copies of two of them.
    for (auto [field, raw] : {std::pair{"kind", &kind}, std::pair{"base_url", &base}, std::pair{"api_key", &key}})
      if (raw->find('\0') != std::string::npos) {
        auto& msgs = details[field];
        // Keeps the message from appearing twice when validation has already given it.
        if (std::find(msgs.begin(), msgs.end(), "can't contain a null character") == msgs.end())
          msgs.push_back("can't contain a null character");
      }
    std::vector<std::string> items;
    api::FieldDetails kept;
    // The fixed order makes the sentence read kind, then URL, then key.
    for (std::string field : {"kind", "base_url", "api_key"}) {
      // The key is blank here because the saved one was withheld, so key_required below explains
      // it better than a complaint about a blank key.
      if (field == "api_key" && keyAgain) continue;
      auto it = details.find(field);
      if (it == details.end()) continue;
      kept[field] = it->second;
      for (const auto& m : it->second) items.push_back(fieldNames(field) + " " + m);
    }
    // Comes before keyAgain: a wrong kind or URL is reported first, and the key is asked for once
    // those are valid.
    if (!items.empty())
      return Fail(api::Error{.Status = 422,
                             .Code = "validation_failed",
                             .Message = Reason(sentence(items), "", false),
                             .Details = std::move(kept)});
    if (keyAgain)
      return Fail(api::Error{
          .Status = 422, .Code = "key_required", .Message = "Type the API key again to test a different server."});
    // Listing the models is the whole test; nothing is generated.
    auto ids = S->Out->Models(r.ctx, c.kind, c.baseURL, c.key);
    if (!ids) return Fail(providerError(ids.error(), name, !c.key.empty()));
    return modelCount{std::int64_t(ids->size())};
  };
  auto out = run();
  if (!out) return api::Fail(w, r, out.error());
  api::JSON(w, 200, api::Single<modelCount>{*out});
}

namespace {

// Serves both the check and the plain listing. They make the same request to the provider, but
// only the check records how it went.
void listModels(Service& s, http::ResponseWriter& w, http::Request& r, const std::string& id, bool check) {
  if (auto st = s.allow(r, ratelimit::AIChecks); !st) return api::Fail(w, r, st.error());
  provider p;
  if (auto st = s.DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
        p = TRY(loadProvider(tx, *s.Sealer, id));
        return {};
      });
      !st)
    return api::Fail(w, r, st.error());
  auto ids = s.Out->Models(r.ctx, p.kind, p.baseURL, p.key);
  // A success or a provider's own error says something about the provider and is recorded. Other
  // errors are answered but leave its stored state alone.
  if (check && (ids || AsProviderError(ids.error()))) {
    // Left empty on success, which is how record tells the two outcomes apart.
    std::optional<Error> err;
    if (!ids) err = ids.error();
    // Recorded before answering, so if the write fails the client gets that error and not the
    // list.
    if (auto st = record(r.ctx, *s.DB, p.id, err, p.key); !st) return api::Fail(w, r, st.error());
  }
  if (!ids) return api::Fail(w, r, providerError(ids.error(), p.name, !p.key.empty()));
  api::JSON(w, 200, api::Single<modelList>{modelList{std::move(*ids)}});
}

}  // namespace

void Handlers::CheckAIProvider(W& w, R& r, std::string id) { listModels(*S, w, r, id, true); }

void Handlers::ListAIProviderAvailableModels(W& w, R& r, std::string id) { listModels(*S, w, r, id, false); }

// Takes ticked models in identifiers and a typed one in identifier. They are treated differently:
// a ticked model that exists is skipped, while a typed one that exists fails the request.
void Handlers::AddAIProviderModels(W& w, R& r, std::string id) {
  auto run = [&]() -> Result<addedModels> {
    auto o = TRY(body(r));
    std::vector<std::string> ids;
    if (const auto* v = o.if_contains("identifiers"); v && !v->is_null()) {
      auto bad = [] { return Fail(api::ParamError("identifiers", "must be an array of at most 100 model identifiers")); };
      // The limit counts the entries as sent, before blank ones are dropped.
      if (!v->is_array() || v->as_array().size() > 100) return bad();
      for (const auto& el : v->as_array()) {
        if (!el.is_string()) return bad();
        std::string_view s = el.as_string();
        // At most 255 characters, counted before trimming, so surrounding spaces count too. The
        // typed identifier isn't measured here; addModels reports its length.
        if (RuneCount(s) >= 256 || s.find('\0') != std::string_view::npos) return bad();
        // A blank entry is dropped without an error, so ["a", " "] adds one model.
        std::string t(text::TrimSpace(s));
        if (!t.empty()) ids.push_back(std::move(t));
      }
    }
    std::string typed(text::TrimSpace(TRY(stringParam(o, "identifier"))));
    bool wantDefault = TRY(boolParam(o, "default_if_none"));
    // Reached also when identifiers held only blanks.
    if (ids.empty() && typed.empty()) {
      return Fail(api::Error{.Status = 422,
                             .Code = "validation_failed",
                             .Message = "Identifier can't be blank: tick a model or type its name.",
                             .Details = {{"identifier", {"can't be blank: tick a model or type its name"}}}});
    }
    addedModels out;
    auto st = S->DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
      // Loaded first, so an unknown provider is reported before a null character in the typed
      // name.
      auto p = TRY(loadProvider(tx, *S->Sealer, id));
      if (typed.find('\0') != std::string::npos)
        return Fail(api::Error{.Status = 422,
                               .Code = "validation_failed",
                               .Message = "Identifier can't contain a null character.",
                               .Details = {{"identifier", {"can't contain a null character"}}}});
      // Runs in the write transaction with the rest, so when the typed model is refused the ticked
      // ones aren't added either.
      auto got = TRY(addModels(tx, p.id, ids, typed, wantDefault));
      std::vector<std::string> addedIDs;
      for (const auto& m : got.models) addedIDs.push_back(m.id);
      out.added = TRY(modelsJSON(tx, addedIDs));
      if (got.madeDefault) out.default_model_id = got.madeDefault->id;
      return {};
    });
    if (!st) {
      if (const auto* ve = st.error().As<valid::Error>()) {
        auto it = ve->Details.find("identifier");
        // Matches the validation text word for word. If that text is reworded, the answer falls
        // back to the general validation error and loses the already_added code.
        if (it != ve->Details.end() && !it->second.empty() && it->second.front() == "is already added to this provider")
          return Fail(api::Error{.Status = 422,
                                 .Code = "already_added",
                                 .Message = "\u201C" + typed + "\u201D is already added.",
                                 .Details = ve->Details});
      }
      return Fail(st.error());
    }
    return out;
  };
  auto out = run();
  if (!out) return api::Fail(w, r, out.error());
  api::JSON(w, 201, api::Single<addedModels>{std::move(*out)});
}

}  // namespace velmo::ai
