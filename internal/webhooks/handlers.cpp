// The owner's operations on webhooks and the checks of their input.
#include "webhooks/handlers.hpp"

#include <boost/describe/class.hpp>
#include <boost/url/url.hpp>
#include <regex>

#include "api/answer.hpp"
#include "api/context.hpp"
#include "api/decode.hpp"
#include "api/errors.hpp"
#include "api/json.hpp"
#include "base/url.hpp"
#include "text/text.hpp"
#include "valid/valid.hpp"
#include "webhooks/strutil.hpp"

namespace velmo::webhooks {

namespace {

// Turns requests on webhooks into store calls and JSON answers. A body is decoded into Input,
// check merges it with the stored webhook and gathers the problems of the fields, and the write
// runs in one transaction whose result is rendered as text for answer to wrap or report. Creating
// and rotating carry the plain secret beside the id, since the row holds it sealed, and add it to
// the object on the way out. Input's fields tell absent from null, so an update changes just what
// was sent.
struct Input {
  api::Opt<std::string> name;
  api::Opt<std::string> url;
  api::Opt<api::RawJSON> events;
  api::Opt<bool> enabled;
  bool empty() const { return !name.Set && !url.Set && !events.Set && !enabled.Set; }
};
BOOST_DESCRIBE_STRUCT(Input, (), (name, url, events, enabled))

// {"data": ...} around JSON text written as it stands.
struct Data {
  std::string text;
  void WriteJSON(api::json::Writer& w) const {
    w.Verbatim("{\"data\":");
    w.out() += text;
    w.out() += '}';
  }
};

std::string label(std::string_view field) { return field == "url" ? "Address" : valid::Humanize(field); }

// Strips ASCII whitespace at both ends only; text of nothing but blanks comes back empty, which
// ParseURL reports as blank.
std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The event names of a raw value, or a problem.
std::pair<std::vector<std::string>, std::string> parseEvents(const api::Opt<api::RawJSON>& in) {
  // Missing and null both count as no events. An absent field gets here only on creation, because
  // an update without it skips this check.
  if (!in.Set || in.Null) return {{}, "must include at least one event"};
  api::json::Reader r(in.Value.text);
  std::vector<std::string> out;
  std::string bad;
  if (r.Peek() != api::json::Kind::Array) return {{}, "must be a list of events"};
  std::vector<std::string> raw;
  if (!r.BeginArray()) return {{}, "must be a list of events"};
  for (bool first = true;; first = false) {
    bool more = false;
    if (!r.NextElement(first, more)) return {{}, "must be a list of events"};
    if (!more) break;
    if (r.Peek() != api::json::Kind::String) return {{}, "must be a list of events"};
    std::string s;
    if (!r.String(s)) return {{}, "must be a list of events"};
    raw.push_back(std::move(s));
  }
  // Names are checked after the whole list was read, so a wrong shape is reported ahead of an
  // unknown name, as for ["nope", 5].
  for (const auto& e : raw) {
    std::string t = trim(e);
    if (!IsEvent(t)) return {{}, "include one that isn't an event"};
    // Compared after trimming, so [" x ", "x"] yields a single x when x is an event, in the order
    // of first mention.
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  if (out.empty()) return {{}, "must include at least one event"};
  return {out, ""};
}

// existing is null on creation, when url, name and events are checked even if absent. On an update
// the stored values are the start and sent fields replace them; events stays unset unless sent,
// which leaves the event rows alone.
Result<Checked> check(const Input& in, const Webhook* existing) {
  Checked c;
  if (existing) c.name = existing->name, c.url = existing->url, c.enabled = existing->enabled;
  valid::Errors errs(&label);
  // The address comes before the name, whose default is taken from c.url. A failed ParseURL leaves
  // c.url empty, and then no host is looked up.
  if (!existing || in.url.Set) {
    auto [url, problem] = ParseURL(in.url.Null ? "" : in.url.Value);
    if (!problem.empty()) errs.Add("url", problem);
    c.url = url;
  }
  if (!existing || in.name.Set) {
    std::string name = text::Squish(in.name.Null ? "" : in.name.Value);
    // A blank name is an error only on an update; on creation the host of the address takes its
    // place.
    if (!name.empty() || !existing) {
      if (codePoints(name) > 100) errs.Add("name", "is too long (maximum is 100 characters)");
      else if (name.empty() && !c.url.empty()) name = HostName(c.url);
    } else {
      errs.Add("name", "can't be blank");
    }
    c.name = name;
  }
  if (!existing || in.events.Set) {
    auto [events, problem] = parseEvents(in.events);
    if (!problem.empty()) errs.Add("events", problem);
    c.events = events;
  }
  if (in.enabled.Set) {
    if (in.enabled.Null) errs.Add("enabled", "must be true or false");
    c.enabled = in.enabled.Null ? false : in.enabled.Value;
  }
  // Returns the problems of all fields together, so c is handed out only when none was found.
  TRY(errs.Err());
  return c;
}

// Refuses a body that sets no field, such as {}. A field sent as null counts as set and is left to
// check.
Status decode(http::Request& r, Input& in) {
  TRY(api::Decode(r, "webhook", in));
  if (in.empty())
    return Fail(api::Error{.Status = 400,
                           .Code = "invalid_parameter",
                           .Message = "webhook is missing or invalid.",
                           .Details = {{"webhook", {"is missing or invalid"}}}});
  return {};
}

// The webhook object followed by its plain secret.
std::string withSecret(const std::string& object, const std::string& secret) {
  // Cuts the closing brace to add a member, so object needs at least one already: {"id":"a"}
  // becomes {"id":"a","secret":"..."}.
  std::string out = object.substr(0, object.size() - 1);
  api::json::Writer w(out);
  out += ",\"secret\":";
  w.String(secret);
  return out + "}";
}

// The webhook (id, plain secret) a write made or changed, read back with its secret.
Result<std::string> withSecretOf(const db::Tx& tx, const std::pair<std::string, std::string>& made) {
  return withSecret(TRY(WebhookJSONByID(tx, made.first)), made.second);
}

void answer(http::ResponseWriter& w, http::Request& r, int status, const Result<std::string>& out) {
  if (!out) return api::Fail(w, r, out.error());
  api::JSON(w, status, Data{*out});
}

}  // namespace

// Returns an address with an empty problem, or an empty address with the problem; check stores the
// first part either way.
std::pair<std::string, std::string> ParseURL(std::string_view text) {
  std::string s = trim(text);
  if (s.empty()) return {"", "can't be blank"};
  if (codePoints(s) > 2048) return {"", "is too long (maximum is 2048 characters)"};
  auto u = ParseAbsoluteUri(s);
  if (!u) return {"", "must be an https:// or http:// address"};
  boost::urls::url url(*u);
  std::string scheme(url.scheme());
  // The cast is needed because tolower is undefined for negative char values. A scheme sent as
  // HTTPS passes the test below and is stored as https.
  for (auto& ch : scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  std::string host(url.host_address());
  if ((scheme != "https" && scheme != "http") || host.empty()) return {"", "must be an https:// or http:// address"};
  if (host.size() > 253) return {"", "has a host that's too long (maximum is 253 characters)"};
  url.set_scheme(scheme);
  return {std::string(url.buffer()), ""};
}

std::string HostName(std::string_view address) {
  auto u = ParseUri(address);
  if (!u) return "";
  std::string host(u->host_address());
  while (codePoints(host) > 100) {
    host.pop_back();
    while (!host.empty() && (static_cast<unsigned char>(host.back()) & 0xc0) == 0x80) host.pop_back();
  }
  return host;
}

// Removes the header before next runs, so it works only when placed outside the code that reads
// the key.
http::Handler IgnoringIdempotency(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Matches the list path and a webhook's two actions, such as /api/v1/webhooks/abc/test, but
    // not /api/v1/webhooks/abc. Static, so the pattern is compiled once.
    static const std::regex kPath("^/api/v1/webhooks(/[^/]+/(rotate_secret|test))?$");
    if (r.method == "POST" && std::regex_match(r.path, kPath)) r.header.Del("Idempotency-Key");
    next(w, r);
  };
}

void Handlers::ListWebhooks(http::ResponseWriter& w, http::Request& r) {
  // No id list means every webhook, whereas an empty list would give [].
  answer(w, r, 200, api::InTx(r, *S->DB, &db::DB::Read, [&](db::Tx& tx) { return WebhooksJSON(tx, std::nullopt); }));
}

void Handlers::GetWebhook(http::ResponseWriter& w, http::Request& r, std::string id) {
  answer(w, r, 200, api::InTx(r, *S->DB, &db::DB::Read, [&](db::Tx& tx) { return WebhookJSONByID(tx, id); }));
}

void Handlers::CreateWebhook(http::ResponseWriter& w, http::Request& r) {
  Input in;
  if (auto st = decode(r, in); !st) return api::Fail(w, r, st.error());
  std::string id;
  auto out = api::InTx(r, *S->DB, &db::DB::Write,
                       api::Rendered(
                           [&](db::Tx& tx) -> Result<std::pair<std::string, std::string>> {
                             // Without an existing webhook, a successful check has set events, so
                             // *c.events below has a value.
                             auto c = TRY(check(in, nullptr));
                             auto made = TRY(S->Create(tx, c.name, c.url, c.enabled, *c.events));
                             id = made.first;
                             return made;
                           },
                           withSecretOf));
  if (out) {
    // The body holds the plain secret, so no cache may keep it.
    w.header().Set("Cache-Control", "no-store");
    w.header().Set("Location", api::Origin(r.ctx) + "/api/v1/webhooks/" + id);
  }
  answer(w, r, 201, out);
}

void Handlers::UpdateWebhook(http::ResponseWriter& w, http::Request& r, std::string id) {
  Input in;
  if (auto st = decode(r, in); !st) return api::Fail(w, r, st.error());
  answer(w, r, 200,
         api::InTx(r, *S->DB, &db::DB::Write,
                   api::Rendered(
                       [&](db::Tx& tx) -> Result<std::string> {
                         // Read in the transaction of the write, so check merges into current
                         // values. An unknown id ends here as not found; the UPDATE itself
                         // wouldn't notice it.
                         auto row = TRY(LoadWebhook(tx, id));
                         auto c = TRY(check(in, &row));
                         TRY(webhooks::UpdateWebhook(tx, id, c));
                         return id;
                       },
                       [](const db::Tx& tx, const std::string& id) { return WebhookJSONByID(tx, id); })));
}

void Handlers::DeleteWebhook(http::ResponseWriter& w, http::Request& r, std::string id) {
  api::Delete(w, r, *S->DB, [&](db::Tx& tx) -> Status {
    auto res = TRY(tx.Exec("DELETE FROM webhooks WHERE id = ?", id));
    // The row count is the test for existence, so deleting the same id twice answers not found the
    // second time.
    if (res.rowsAffected == 0) return Fail(api::NotFound());
    return {};
  });
}

void Handlers::RotateWebhookSecret(http::ResponseWriter& w, http::Request& r, std::string id) {
  auto out = api::InTx(r, *S->DB, &db::DB::Write,
                       api::Rendered(
                           [&](db::Tx& tx) -> Result<std::pair<std::string, std::string>> {
                             // Called for its not-found error: Regenerate would match no row for
                             // an unknown id and still return a secret.
                             TRY(LoadWebhook(tx, id));
                             return std::pair{id, TRY(S->Regenerate(tx, id))};
                           },
                           withSecretOf));
  if (out) w.header().Set("Cache-Control", "no-store");
  answer(w, r, 200, out);
}

void Handlers::TestWebhook(http::ResponseWriter& w, http::Request& r, std::string id) {
  // Store::Test opens its own transactions around the network call. A failed send is still a 200,
  // with the failure in the delivery object.
  answer(w, r, 200, S->Test(r.ctx, id));
}

void Handlers::ListWebhookDeliveries(http::ResponseWriter& w, http::Request& r, std::string id) {
  answer(w, r, 200, api::InTx(r, *S->DB, &db::DB::Read, [&](db::Tx& tx) -> Result<std::string> {
           // Tells an unknown webhook from one without deliveries; Deliveries alone gives [] for
           // both.
           TRY(LoadWebhook(tx, id));
           return Deliveries(tx, id);
         }));
}

}  // namespace velmo::webhooks
