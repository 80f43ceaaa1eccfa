// The companies store and its handlers over the stores' test database.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "api/store_test.hpp"
#include "companies/companies.hpp"
#include "companies/handlers.hpp"

namespace velmo::companies::testing {

using api::testing::Answer;
using api::testing::kStart;

class CompaniesTest : public api::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    store_.DB = db_.get();
    handlers_.S = &store_;
    server_.companies = &handlers_;
  }

  Answer rename(const std::string& id, const std::string& body) {
    return call("PATCH", "/api/v1/companies/" + id, body, [&](auto& w, auto& r) { handlers_.RenameCompany(w, r, id); });
  }
  Answer list(const std::string& query) {
    return bound("GET", "/api/v1/companies" + query, "", &api::ServerInterfaceWrapper::ListCompanies);
  }

  // Makes (or finds) a company as a position would.
  std::string company(std::string_view name) {
    std::string id;
    auto st = write([&](db::Tx& tx) -> Status {
      id = TRY(ForName(tx, name));
      return {};
    });
    EXPECT_TRUE(st) << st.error().Text();
    return id;
  }

  // The rows of a table.
  std::int64_t count(const std::string& table) { return one<std::int64_t>("SELECT count(*) FROM " + table); }
  std::int64_t tombstones(const std::string& id) {
    return one<std::int64_t>("SELECT count(*) FROM deletions WHERE record_type = 'company' AND record_id = ?", id);
  }
  // Runs f in a read transaction and answers its status.
  template <class F>
  Status read(F f) {
    return db_->Read(ctx_, [&](db::Tx& tx) -> Status { return f(tx); });
  }

  Store store_;
  Handlers handlers_;
};

}  // namespace velmo::companies::testing
