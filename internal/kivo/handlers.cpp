/*
 * Answers the two calls on the link by asking the Service and passing its result to respond, which
 * writes either the API error or the status document. Doc lets StatusJSON's finished text go out
 * verbatim, not quoted as a string.
 */
#include "kivo/handlers.hpp"

#include "api/errors.hpp"
#include "api/json.hpp"

namespace velmo::kivo {

namespace {
struct Doc {
  std::string text;
  void WriteJSON(api::json::Writer& w) const { w.Verbatim(text); }
};

void respond(http::ResponseWriter& w, http::Request& r, const Result<kivo::Status>& s) {
  if (!s) return api::Fail(w, r, s.error());
  api::JSON(w, 200, Doc{StatusJSON(*s)});
}
}  // namespace

void Handlers::GetKivo(http::ResponseWriter& w, http::Request& r) { respond(w, r, S->Get(r.ctx)); }
void Handlers::DisconnectKivo(http::ResponseWriter& w, http::Request& r) { respond(w, r, S->Disconnect(r.ctx)); }

}  // namespace velmo::kivo
