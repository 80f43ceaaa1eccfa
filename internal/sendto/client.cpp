// The send-to service's client: one REST call per operation.
#include <boost/json.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "kivo/wire.hpp"
#include "sendto/sendto.hpp"

namespace velmo::sendto {

namespace {

using kivo::Member;
using kivo::Str;
namespace json = boost::json;

// A missing or null field counts as 0. The JSON parser keeps whole numbers as signed, or as
// unsigned when they are too large for that, and both are taken; a number with a fraction or
// exponent is a double and is refused, as is a string.
Result<int> num(const json::object& o, std::string_view name) {
  auto* v = kivo::Member(o, name);
  if (!v || v->is_null()) return 0;
  if (v->is_int64()) return int(v->as_int64());
  if (v->is_uint64()) return int(v->as_uint64());
  return Fail(Errorf("{} isn't a number", name));
}
// A missing field gives an empty ServiceTime. Otherwise the value is turned back into JSON text
// first, so ParseServiceTime gets a string with its quotes and a null as the word null.
Result<kivo::ServiceTime> when(const json::object& o, std::string_view name) {
  auto* v = kivo::Member(o, name);
  if (!v) return kivo::ServiceTime{};
  return kivo::ParseServiceTime(json::serialize(*v));
}
// Lenient inside, strict outside: a field of the wrong type keeps its default and an address that
// isn't a string is skipped, but senders itself must be an object, null or missing.
Result<Senders> senders(const json::value* v) {
  Senders s;
  if (!v || v->is_null()) return s;
  if (!v->is_object()) return Fail("senders isn't an object");
  const auto& o = v->as_object();
  if (auto* a = Member(o, "anyone"); a && a->is_bool()) s.Anyone = a->as_bool();
  if (auto* a = Member(o, "addresses"); a && a->is_array())
    for (const auto& e : a->as_array())
      if (e.is_string()) s.Addresses.emplace_back(e.as_string());
  return s;
}
// Reads the answer shared by Mailbox, Address and SetSenders. Its waiting field is a plain number,
// unlike the object that the function waiting reads.
Result<Mailbox> mailbox(const json::value& v) {
  if (!v.is_object()) return Fail("not an object");
  const auto& o = v.as_object();
  Mailbox m;
  auto a = TRY(Str(o, "address"));
  // An empty address is not stored, so m.Address keeps its initial value.
  if (!a.empty()) m.Address = a;
  m.Senders = TRY(senders(Member(o, "senders")));
  m.Waiting = TRY(num(o, "waiting"));
  return m;
}
// The counts for forwarded and API deposits. Without a waiting object both keep their defaults,
// but a count in it that isn't a whole number is an error.
Result<Waiting> waiting(const json::object& o) {
  Waiting w;
  if (auto* v = Member(o, "waiting"); v && v->is_object()) {
    w.Forwarded = TRY(num(v->as_object(), "forwarded"));
    w.API = TRY(num(v->as_object(), "api"));
  }
  return w;
}
// The first field that can't be read ends the call with its error, so no half-filled token gets
// out.
Result<Token> token(const json::value& v) {
  if (!v.is_object()) return Fail("a token isn't an object");
  const auto& o = v.as_object();
  Token t;
  t.ID = TRY(Str(o, "id"));
  t.Name = TRY(Str(o, "name"));
  t.Ending = TRY(Str(o, "ending"));
  t.CreatedAt = TRY(when(o, "created_at"));
  t.LastUsedAt = TRY(when(o, "last_used_at"));
  return t;
}
// Reads the answers of both APITokens and MakeAPIToken. Made is set only when api_token is present
// and not null. One unreadable token fails the whole answer.
Result<APITokens> apiTokens(const json::value& v) {
  if (!v.is_object()) return Fail("not an object");
  const auto& o = v.as_object();
  APITokens t;
  if (auto* a = Member(o, "api_tokens"); a && a->is_array())
    for (const auto& e : a->as_array()) t.Tokens.push_back(TRY(token(e)));
  t.URL = TRY(Str(o, "api_url"));
  t.Waiting = TRY(waiting(o));
  if (auto* m = Member(o, "api_token"); m && !m->is_null()) t.Made = TRY(token(*m));
  t.New = TRY(Str(o, "token"));
  return t;
}

// Decodes a JSON answer with `read`, wording a failure as the Part says.
template <class F>
auto parse(std::string_view method, const std::string& path, const std::string& body, F read)
    -> decltype(read(json::value())) {
  // With an error code the parser reports bad JSON here instead of throwing.
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  if (ec) return Fail(Errorf("the forwarding service's answer to {} {} doesn't parse: {}", method, path, ec.message()));
  auto out = read(v);
  if (!out) return Fail(Errorf("the forwarding service's answer to {} {} doesn't parse: {}", method, path, out.error()));
  return out;
}

}  // namespace

// do_ also uses this as the text of the error that carries the ServiceError, so both read alike.
std::string ServiceError::Text() const {
  return fmt::format("the forwarding service answered {} {}: {}", Status, Code, Message);
}
const ServiceError* AsServiceError(const Error& err) { return err.As<ServiceError>(); }
// False for an error without a ServiceError in it, such as a failed connection, so callers can ask
// about any error.
bool isStatus(const Error& err, std::initializer_list<int> statuses) {
  auto* se = AsServiceError(err);
  return se && std::find(statuses.begin(), statuses.end(), se->Status) != statuses.end();
}

// Paths begin with a slash, so every slash at the end of the base is dropped to keep a double one
// out of the address.
Client::Client(std::string baseURL, std::string userAgent) : BaseURL(std::move(baseURL)), UserAgent(std::move(userAgent)) {
  while (!BaseURL.empty() && BaseURL.back() == '/') BaseURL.pop_back();
}

// All operations go through here. It returns the body of a 2xx answer unread and turns everything
// else into an error: the transport's own, the one for an oversized answer, or a ServiceError. The
// token is sent as the bearer, and a body is sent as JSON.
Result<std::string> Client::do_(const Context& ctx, std::string_view method, const std::string& path,
                                const std::string& token, std::optional<std::string> body, bool raw) const {
  // Raw answers are whole messages or deposits and may be about 21 million bytes; JSON answers are
  // held to 256 KiB.
  std::size_t limit = raw ? 21'278'720 : 262'144;
  kivo::Exchange ex{.method = std::string(method),
                    .url = BaseURL + path,
                    .bearer = token,
                    .userAgent = UserAgent,
                    .json = std::move(body),
                    .limit = limit,
                    .timeout = Timeout};
  auto a = kivo::Perform(ctx, ex);
  if (!a) {
    // Only this error is reworded, to name the call and the limit. Others pass through unchanged,
    // so callers can still test what they are.
    if (a.error().Is(kivo::ErrTooBig()))
      return Fail(Errorf("the forwarding service's answer to {} {} is over {} bytes", method, path, limit));
    return Fail(a.error());
  }
  if (a->status < 200 || a->status > 299) {
    ServiceError se{.Status = int(a->status), .RetryAfter = a->retryAfter};
    // Fills in the code and message, so it has to come before Text() reads them.
    kivo::ReadErrorBody(a->body, se.Code, se.Message);
    // Made before se is moved into the error, as its strings are gone after that.
    std::string text = se.Text();
    return Fail(Error::WithDetail(std::move(text), std::move(se)));
  }
  return std::move(a->body);
}

Result<Mailbox> Client::Mailbox(const Context& ctx, const std::string& token) const {
  auto b = TRY(do_(ctx, "GET", "/v1/mailbox", token, std::nullopt, false));
  return parse("GET", "/v1/mailbox", b, mailbox);
}
// Sends the replace flag and reads back the mailbox as it stands afterwards.
Result<Mailbox> Client::Address(const Context& ctx, const std::string& token, bool replace) const {
  auto b = TRY(do_(ctx, "POST", "/v1/address", token, json::serialize(json::object{{"replace", replace}}), false));
  return parse("POST", "/v1/address", b, mailbox);
}
// Sends the complete setting, both the flag and the whole list, so s must hold every address that
// is to be kept, not just the new ones.
Result<Mailbox> Client::SetSenders(const Context& ctx, const std::string& token, const Senders& s) const {
  json::array a;
  for (const auto& x : s.Addresses) a.emplace_back(x);
  auto b = TRY(do_(ctx, "PUT", "/v1/senders", token,
                   json::serialize(json::object{{"anyone", s.Anyone}, {"addresses", std::move(a)}}), false));
  return parse("PUT", "/v1/senders", b, mailbox);
}
// A missing or null list means no messages, but any other type is an error, and one unreadable
// message fails the whole list.
Result<std::vector<Message>> Client::Messages(const Context& ctx, const std::string& token) const {
  auto b = TRY(do_(ctx, "GET", "/v1/messages", token, std::nullopt, false));
  return parse("GET", "/v1/messages", b, [](const json::value& v) -> Result<std::vector<sendto::Message>> {
    // Inside Client the name Message means the method, so the type has to be written with its
    // namespace.
    std::vector<sendto::Message> out;
    if (!v.is_object()) return Fail("not an object");
    auto* ms = Member(v.as_object(), "messages");
    if (!ms || ms->is_null()) return out;
    if (!ms->is_array()) return Fail("messages isn't an array");
    for (const auto& e : ms->as_array()) {
      if (!e.is_object()) return Fail("a message isn't an object");
      const auto& o = e.as_object();
      sendto::Message m;
      m.ID = TRY(Str(o, "id"));
      m.ReceivedAt = TRY(when(o, "received_at"));
      m.Size = TRY(num(o, "size"));
      m.KeyID = TRY(Str(o, "key_id"));
      out.push_back(std::move(m));
    }
    return out;
  });
}
// Asks for the raw form, so the body comes back unparsed and under the larger limit.
Result<std::string> Client::Message(const Context& ctx, const std::string& token, const std::string& id) const {
  return do_(ctx, "GET", "/v1/messages/" + id, token, std::nullopt, true);
}
Status Client::Delete(const Context& ctx, const std::string& token, const std::string& id) const {
  // The body is dropped; a 2xx status alone means success.
  TRY(do_(ctx, "DELETE", "/v1/messages/" + id, token, std::nullopt, false));
  return {};
}
// Fetches one page. An empty after and a limit of 0 or less are left out of the address, so the
// service applies its own defaults.
Result<DepositPage> Client::Deposits(const Context& ctx, const std::string& token, const std::string& after, int limit) const {
  std::string path = "/v1/deposits";
  std::string q;
  // Encodes all but unreserved characters, so an "&" or "=" in the value can't end it early. After
  // "a b" and limit 50 give "?after=a%20b&limit=50".
  if (!after.empty()) q += "after=" + boost::urls::encode(after, boost::urls::unreserved_chars);
  if (limit > 0) q += (q.empty() ? "" : "&") + std::string("limit=") + std::to_string(limit);
  if (!q.empty()) path += "?" + q;
  auto b = TRY(do_(ctx, "GET", path, token, std::nullopt, false));
  // The path here includes the query, so a parse error names the exact page.
  return parse("GET", path, b, [](const json::value& v) -> Result<DepositPage> {
    if (!v.is_object()) return Fail("not an object");
    const auto& o = v.as_object();
    DepositPage p;
    // Anything but an array is read as no deposits, unlike in Messages, while an entry that isn't
    // an object fails the page.
    if (auto* ds = Member(o, "deposits"); ds && ds->is_array())
      for (const auto& e : ds->as_array()) {
        if (!e.is_object()) return Fail("a deposit isn't an object");
        const auto& d = e.as_object();
        sendto::Deposit x;
        x.ID = TRY(Str(d, "id"));
        x.Kind = TRY(Str(d, "kind"));
        x.Via = TRY(Str(d, "via"));
        x.ReceivedAt = TRY(when(d, "received_at"));
        x.Size = TRY(num(d, "size"));
        x.KeyID = TRY(Str(d, "key_id"));
        p.Deposits.push_back(std::move(x));
      }
    auto next = TRY(Str(o, "next"));
    // Set only when the service names a next position, so a caller can tell that there is one.
    if (!next.empty()) p.Next = next;
    p.Expired = TRY(num(o, "expired"));
    p.Waiting = TRY(waiting(o));
    return p;
  });
}
Result<std::string> Client::Deposit(const Context& ctx, const std::string& token, const std::string& id) const {
  return do_(ctx, "GET", "/v1/deposits/" + id, token, std::nullopt, true);
}
// The outcome travels in the query of the DELETE and goes in as given, so it must already be fit
// for an address.
Status Client::Finish(const Context& ctx, const std::string& token, const std::string& id, std::string_view outcome) const {
  TRY(do_(ctx, "DELETE", "/v1/deposits/" + id + "?outcome=" + std::string(outcome), token, std::nullopt, false));
  return {};
}
Result<APITokens> Client::APITokens(const Context& ctx, const std::string& token) const {
  auto b = TRY(do_(ctx, "GET", "/v1/api_tokens", token, std::nullopt, false));
  return parse("GET", "/v1/api_tokens", b, apiTokens);
}
// The answer has the same form as the list's; the new token's details are in Made and its token
// field in New.
Result<APITokens> Client::MakeAPIToken(const Context& ctx, const std::string& token, const std::string& name) const {
  auto b = TRY(do_(ctx, "POST", "/v1/api_tokens", token, json::serialize(json::object{{"name", name}}), false));
  return parse("POST", "/v1/api_tokens", b, apiTokens);
}
Status Client::RevokeAPIToken(const Context& ctx, const std::string& token, const std::string& id) const {
  // The id is encoded so that a slash or question mark in it stays part of the id and can't change
  // the path.
  TRY(do_(ctx, "DELETE", "/v1/api_tokens/" + boost::urls::encode(id, boost::urls::unreserved_chars), token,
          std::nullopt, false));
  return {};
}

}  // namespace velmo::sendto
