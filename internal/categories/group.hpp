// The categories' handler group of the API facade.
#pragma once

#include "api/routes.gen.hpp"
#include "categories/categories.hpp"

namespace velmo::categories {

// Hands each category operation of the route table to Handlers; the
// handlers read their query parameters themselves, so the bound ones are
// not used.
class Group final : public api::CategoriesHandlers {
 public:
  Handlers h;

  using W = http::ResponseWriter;
  using R = http::Request;
  void ListCategories(W& w, R& r, api::ListCategoriesParams) override { h.ListCategories(w, r); }
  void CreateCategory(W& w, R& r, api::CreateCategoryParams) override { h.CreateCategory(w, r); }
  void DeleteCategory(W& w, R& r, std::string id, api::DeleteCategoryParams) override { h.DeleteCategory(w, r, id); }
  void GetCategory(W& w, R& r, std::string id) override { h.GetCategory(w, r, id); }
  void UpdateCategory(W& w, R& r, std::string id) override { h.UpdateCategory(w, r, id); }
};

}  // namespace velmo::categories
