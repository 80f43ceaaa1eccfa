// The companies' handler group of the API facade.
#pragma once

#include "api/routes.gen.hpp"
#include "companies/companies.hpp"

namespace velmo::companies {

// Hands each company operation of the route table to Handlers; the list
// reads its query parameters itself, so the bound ones are not used.
class Group final : public api::CompaniesHandlers {
 public:
  Handlers h;

  using W = http::ResponseWriter;
  using R = http::Request;
  void ListCompanies(W& w, R& r, api::ListCompaniesParams) override { h.ListCompanies(w, r); }
  void DeleteCompany(W& w, R& r, std::string id) override { h.DeleteCompany(w, r, id); }
  void GetCompany(W& w, R& r, std::string id) override { h.GetCompany(w, r, id); }
  void RenameCompany(W& w, R& r, std::string id) override { h.RenameCompany(w, r, id); }
};

}  // namespace velmo::companies
