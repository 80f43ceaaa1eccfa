// The API operations under /categories.
#include <utility>

#include <fmt/format.h>

#include "api/answer.hpp"
#include "api/models/categories.gen.hpp"
#include "categories/handlers.hpp"
#include "categories/internal.hpp"
#include "listing/listing.hpp"

namespace velmo::categories {

namespace {

// The handlers' store: S, or one of DB alone without hooks.
template <class F>
auto withStore(const Handlers& h, F f) {
  // The bare store lives only for this call, so f must not keep a reference to it. Its hooks are
  // empty, so a delete through it never asks whether the category is in use.
  if (h.S) return f(*h.S);
  Store bare;
  bare.DB = h.DB;
  return f(std::as_const(bare));
}

// The database of the handlers' store.
db::DB& database(const Handlers& h) { return h.S ? *h.S->DB : *h.DB; }

// The category `op` (tx -> its id) wrote, rendered for the answer.
template <class Op>
auto rendered(Op op) {
  return api::Rendered(std::move(op), [](const db::Tx& tx, const std::string& id) -> Result<api::CategoryResponse> {
    // JSON leaves out ids it can't find, so an empty list is how an unknown id shows here.
    // GetCategory relies on this, as its op hands back the id of the path unchecked.
    auto found = TRY(JSON(tx, {id}));
    if (found.empty()) return Fail(api::NotFound());
    return api::CategoryResponse{std::move(found.front())};
  });
}

}  // namespace

Result<input> decode(http::Request& r) {
  input in;
  TRY(api::Decode(r, "category", in));
  // A null member counts as sent: {"color":null} passes, while {} and {"other":1} are refused.
  if (!in.name.Set && !in.color.Set && !in.icon.Set && !in.position.Set)
    return Fail(api::ParamError("category", "is missing or invalid"));
  return in;
}

void Handlers::ListCategories(W& w, R& r, api::ListCategoriesParams p) {
  api::ListAnswer(
      w, r, database(*this), api::SortingOf(p),
      [](const db::Tx&) -> Result<listing::Spec> { return listing::Positioned("categories"); },
      [](const db::Tx& tx, const std::vector<std::string>& ids) { return JSON(tx, ids); });
}

void Handlers::GetCategory(W& w, R& r, std::string id) {
  api::Read(w, r, database(*this), rendered([&](const db::Tx&) -> Result<std::string> { return id; }));
}

void Handlers::CreateCategory(W& w, R& r, api::CreateCategoryParams) {
  auto in = decode(r);
  if (!in) return api::Fail(w, r, in.error());
  api::Create(w, r, database(*this), "categories", rendered([&](const db::Tx& tx) { return create(tx, *in); }));
}

void Handlers::UpdateCategory(W& w, R& r, std::string id) {
  auto in = decode(r);
  if (!in) return api::Fail(w, r, in.error());
  api::Write(w, r, database(*this), 200, rendered([&](const db::Tx& tx) -> Result<std::string> {
    TRY(update(tx, id, *in));
    return id;
  }));
}

void Handlers::DeleteCategory(W& w, R& r, std::string id, api::DeleteCategoryParams p) {
  // A value other than true or false is refused instead of being read as false, which would delete
  // a category still in use.
  if (p.if_unused && !p.if_unused->Valid())
    return api::Fail(w, r, api::ParamError("if_unused", "must be true or false"));
  bool ifUnused = p.if_unused && *p.if_unused == api::DeleteCategoryParamsIfUnused::True;
  // The in-use question, the hooks and the delete share one write transaction, so the answer to
  // the question still holds when the row goes.
  api::Answer(w, r, withStore(*this, [&](const Store& s) {
    return s.DB->Write(r.ctx, [&](db::Tx& tx) { return s.Delete(tx, id, ifUnused); });
  }));
}

}  // namespace velmo::categories
