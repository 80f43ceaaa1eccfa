// The categories operations of the API: the package's handler group of the route
// table, with the bound parameters of each operation.
#pragma once

#include <string>

#include "api/handlers/categories.gen.hpp"
#include "api/models/categories.gen.hpp"
#include "categories/categories.hpp"

namespace velmo::categories {

// The API operations under /categories.
class Handlers final : public api::CategoriesHandlers {
 public:
  // With S unset, the handlers work on a store of DB alone, without hooks.
  const Store* S = nullptr;
  db::DB* DB = nullptr;

  using W = http::ResponseWriter;
  using R = http::Request;
  void ListCategories(W& w, R& r, api::ListCategoriesParams) override;
  void CreateCategory(W& w, R& r, api::CreateCategoryParams) override;
  void DeleteCategory(W& w, R& r, std::string id, api::DeleteCategoryParams) override;
  void GetCategory(W& w, R& r, std::string id) override;
  void UpdateCategory(W& w, R& r, std::string id) override;
};

}  // namespace velmo::categories
