// The company operations of the API.
#include "api/answer.hpp"
#include "api/json.hpp"
#include "api/models/companies.gen.hpp"
#include "companies/companies.hpp"
#include "companies/handlers.hpp"
#include "companies/internal.hpp"

namespace velmo::companies {

namespace {

// Keeps the name as raw JSON so that decodeName can tell a missing name, a null and a value of the
// wrong type apart; a plain string field would lose the difference.
struct renameInput {
  api::Opt<api::RawJSON> name;
};
BOOST_DESCRIBE_STRUCT(renameInput, (), (name))

// The name a rename body sends: null reads as empty, anything but a string
// or null is refused before any transaction.
Result<std::string> decodeName(http::Request& r) {
  renameInput in;
  TRY(api::Decode(r, "company", in));
  if (!in.name.Set) return Fail(api::ParamError("company", "is missing or invalid"));
  std::string n;
  if (in.name.Null) return n;
  // The raw text is read as a string only here, so {"name":5} gets an error that names the field
  // instead of one about the whole body.
  if (!api::json::Unmarshal(in.name.Value.text, n)) return Fail(api::ParamError("name", "must be a string"));
  return n;
}

// The company's API object; api::NotFound() when there is none.
Status one(const db::Tx& tx, const std::string& id, api::CompanyResponse& out) {
  // Only one id is asked for, so the result is either empty or holds the company at its front.
  auto found = TRY(JSON(tx, {id}));
  if (found.empty()) return Fail(api::NotFound());
  out.data = std::move(found.front());
  return {};
}

}  // namespace

void Handlers::ListCompanies(W& w, R& r, api::ListCompaniesParams p) {
  api::ListAnswer(
      w, r, *S->DB, api::SortingOf(p),
      [](const db::Tx&) -> Result<listing::Spec> {
        // Order by name runs on sort_key, the folded form, so Éclair sorts as eclair, between beta
        // and globex.
        return listing::Spec{
            .Name = "companies",
            .From = "companies",
            .Columns = {{"name", {"sort_key", true}}, {"id", {"id", true}}, {"updated_at", {"updated_at"}}},
            .Orders = {"name", "id", "updated_at"},
            .Order = "name"};
      },
      [](const db::Tx& tx, const std::vector<std::string>& ids) { return JSON(tx, ids); });
}

void Handlers::GetCompany(W& w, R& r, std::string id) {
  api::CompanyResponse out;
  auto st = S->DB->Read(r.ctx, [&](db::Tx& tx) { return one(tx, id, out); });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

void Handlers::RenameCompany(W& w, R& r, std::string id) {
  auto n = decodeName(r);
  if (!n) return api::Fail(w, r, n.error());
  api::CompanyResponse out;
  // The rename and the reading back share one transaction, so the answer shows what was stored.
  // When either step fails, the error is answered and out is not sent.
  auto st = S->DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
    TRY(S->Rename(tx, id, *n));
    return one(tx, id, out);
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

void Handlers::DeleteCompany(W& w, R& r, std::string id) {
  api::Delete(w, r, *S->DB, [&](const db::Tx& tx) { return S->Delete(tx, id); });
}

}  // namespace velmo::companies
