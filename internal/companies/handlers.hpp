// The companies operations of the API: the package's handler group of the route
// table, with the bound parameters of each operation.
#pragma once

#include <string>

#include "api/handlers/companies.gen.hpp"
#include "api/models/companies.gen.hpp"
#include "companies/companies.hpp"

namespace velmo::companies {

// The API operations of companies.
class Handlers final : public api::CompaniesHandlers {
 public:
  const Store* S = nullptr;

  using W = http::ResponseWriter;
  using R = http::Request;
  void ListCompanies(W& w, R& r, api::ListCompaniesParams) override;
  void DeleteCompany(W& w, R& r, std::string id) override;
  void GetCompany(W& w, R& r, std::string id) override;
  void RenameCompany(W& w, R& r, std::string id) override;
};

}  // namespace velmo::companies
