#include "companies/companies.hpp"

namespace velmo::companies {

namespace {
const Error& errTodo() {
  static const Error e = Error::New("companies: not built yet");
  return e;
}
}  // namespace

std::string Problem(std::string_view) { return {}; }
Result<std::optional<std::string>> Named(const db::Tx&, std::string_view) { return Fail(errTodo()); }
Result<std::string> ForName(const db::Tx&, std::string_view) { return Fail(errTodo()); }
Result<bool> Exists(const db::Tx&, std::string_view) { return Fail(errTodo()); }
Result<std::vector<api::Company>> JSON(const db::Tx&, const std::vector<std::string>&) { return Fail(errTodo()); }
Result<std::vector<Company>> All(const db::Tx&) { return Fail(errTodo()); }
Result<std::map<std::string, std::string>> Names(const db::Tx&, const std::vector<std::string>&) {
  return Fail(errTodo());
}
Result<std::vector<Company>> Search(const db::Tx&, std::string_view, int) { return Fail(errTodo()); }

Status Store::Rename(const db::Tx&, const std::string&, std::string_view) const { return Fail(errTodo()); }
Status Store::Delete(const db::Tx&, const std::string&) const { return Fail(errTodo()); }
Status Store::DeleteUnused(const db::Tx&, const std::vector<std::string>&) const { return Fail(errTodo()); }
Result<bool> Store::inUse(const db::Tx&, const std::string&) const { return Fail(errTodo()); }

void Handlers::ListCompanies(http::ResponseWriter&, http::Request&) const {}
void Handlers::GetCompany(http::ResponseWriter&, http::Request&, const std::string&) const {}
void Handlers::RenameCompany(http::ResponseWriter&, http::Request&, const std::string&) const {}
void Handlers::DeleteCompany(http::ResponseWriter&, http::Request&, const std::string&) const {}

}  // namespace velmo::companies
