/*
 * Turns HTTP requests for the email forwarding and send API settings into calls on the service S
 * and writes back the resulting state. Handlers that take a body decode it first and stop with an
 * error reply if that fails, so the service never sees a half-read request. The two respond
 * helpers keep the replies alike: an error goes to api::Fail, and a state is sent as JSON that has
 * already been built.
 */
#include "sendto/handlers.hpp"

#include <boost/describe/class.hpp>

#include "api/decode.hpp"
#include "api/errors.hpp"
#include "api/json.hpp"

namespace velmo::sendto {

namespace {

struct Doc {
  std::string text;
  // The text goes out unescaped, so it must already be complete, valid JSON.
  void WriteJSON(api::json::Writer& w) const { w.Verbatim(text); }
};

struct SendersBody {
  bool anyone = false;
  std::vector<std::string> addresses;
};
BOOST_DESCRIBE_STRUCT(SendersBody, (), (anyone, addresses))
struct TokenBody {
  std::string name;
};
BOOST_DESCRIBE_STRUCT(TokenBody, (), (name))

void respond(http::ResponseWriter& w, http::Request& r, const Result<State>& s) {
  if (!s) return api::Fail(w, r, s.error());
  api::JSON(w, 200, Doc{StateJSON(*s)});
}
void respondAPI(http::ResponseWriter& w, http::Request& r, const Result<APIState>& s) {
  if (!s) return api::Fail(w, r, s.error());
  api::JSON(w, 200, Doc{APIStateJSON(*s)});
}

}  // namespace

void Handlers::GetEmailForwarding(http::ResponseWriter& w, http::Request& r) { respond(w, r, S->Get(r.ctx)); }
void Handlers::ReplaceEmailForwardingAddress(http::ResponseWriter& w, http::Request& r) {
  respond(w, r, S->Replace(r.ctx));
}
void Handlers::UpdateEmailForwardingSenders(http::ResponseWriter& w, http::Request& r) {
  SendersBody b;
  // Returning here matters: going on would replace the stored senders with the defaults of b.
  if (auto st = api::Decode(r, "senders", b); !st) return api::Fail(w, r, st.error());
  respond(w, r, S->SetSenders(r.ctx, b.anyone, b.addresses));
}
void Handlers::CheckEmailForwarding(http::ResponseWriter& w, http::Request& r) { respond(w, r, S->Check(r.ctx)); }
void Handlers::DismissEmailForwardingNotices(http::ResponseWriter& w, http::Request& r) {
  respond(w, r, S->Dismiss(r.ctx));
}
void Handlers::GetSendAPI(http::ResponseWriter& w, http::Request& r) { respondAPI(w, r, S->GetAPI(r.ctx)); }
void Handlers::MakeSendAPIToken(http::ResponseWriter& w, http::Request& r) {
  TokenBody b;
  if (auto st = api::Decode(r, "token", b); !st) return api::Fail(w, r, st.error());
  auto made = S->MakeToken(r.ctx, b.name);
  if (!made) return api::Fail(w, r, made.error());
  // Headers have to be set before the body is written. no-store keeps browsers and proxies from
  // saving the reply about a new token.
  w.header().Set("Cache-Control", "no-store");
  api::JSON(w, 200, Doc{MadeTokenJSON(std::get<0>(*made), std::get<2>(*made), std::get<1>(*made))});
}
void Handlers::RevokeSendAPIToken(http::ResponseWriter& w, http::Request& r, std::string id) {
  respondAPI(w, r, S->RevokeToken(r.ctx, id));
}
void Handlers::CheckSendAPI(http::ResponseWriter& w, http::Request& r) { respondAPI(w, r, S->CheckAPI(r.ctx)); }
void Handlers::DismissSendAPINotices(http::ResponseWriter& w, http::Request& r) { respondAPI(w, r, S->DismissAPI(r.ctx)); }

}  // namespace velmo::sendto
