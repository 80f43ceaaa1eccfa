// The API operations under /categories.
#include <utility>

#include <fmt/format.h>

#include "categories/internal.hpp"
#include "listing/listing.hpp"

namespace velmo::categories {

namespace {

// The handlers' store: S, or one of DB alone without hooks.
template <class F>
auto withStore(const Handlers& h, F f) {
  if (h.S) return f(*h.S);
  Store bare;
  bare.DB = h.DB;
  return f(std::as_const(bare));
}

// One write transaction that runs op (giving the category's id) and reads
// the category back; 201 answers also carry its address.
template <class Op>
void respond(const Handlers& h, http::ResponseWriter& w, http::Request& r, int status, Op op) {
  api::CategoryResponse out;
  std::string id;
  auto st = withStore(h, [&](const Store& s) {
    return s.DB->Write(r.ctx, [&](db::Tx& tx) -> Status {
      id = TRY(op(tx));
      auto found = TRY(JSON(tx, {id}));
      if (found.empty()) return Fail(api::NotFound());
      out.data = std::move(found.front());
      return {};
    });
  });
  if (!st) return api::Fail(w, r, st.error());
  if (status == 201) w.header().Set("Location", fmt::format("{}/api/v1/categories/{}", api::Origin(r.ctx), id));
  api::JSON(w, status, out);
}

}  // namespace

Result<input> decode(http::Request& r) {
  input in;
  TRY(api::Decode(r, "category", in));
  if (!in.name.Set && !in.color.Set && !in.icon.Set && !in.position.Set)
    return Fail(api::ParamError("category", "is missing or invalid"));
  return in;
}

void Handlers::ListCategories(http::ResponseWriter& w, http::Request& r) const {
  api::List<api::Category> out;
  auto st = withStore(*this, [&](const Store& s) {
    return s.DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
      listing::Spec spec{.Name = "categories",
                         .From = "categories",
                         .Columns = {{"position", {"position"}},
                                     {"id", {"id", true}},
                                     {"name", {"name_key", true}},
                                     {"updated_at", {"updated_at"}}},
                         .Orders = {"position", "id", "name", "updated_at"},
                         .Order = "position"};
      auto [ids, meta] = TRY(api::ListPage(w, r, tx, std::move(spec)));
      out.data = TRY(JSON(tx, ids));
      out.meta = std::move(meta);
      return {};
    });
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

void Handlers::GetCategory(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  api::CategoryResponse out;
  auto st = withStore(*this, [&](const Store& s) {
    return s.DB->Read(r.ctx, [&](db::Tx& tx) -> Status {
      auto found = TRY(JSON(tx, {id}));
      if (found.empty()) return Fail(api::NotFound());
      out.data = std::move(found.front());
      return {};
    });
  });
  if (!st) return api::Fail(w, r, st.error());
  api::JSON(w, 200, out);
}

void Handlers::CreateCategory(http::ResponseWriter& w, http::Request& r) const {
  auto in = decode(r);
  if (!in) return api::Fail(w, r, in.error());
  respond(*this, w, r, 201, [&](const db::Tx& tx) { return create(tx, *in); });
}

void Handlers::UpdateCategory(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  auto in = decode(r);
  if (!in) return api::Fail(w, r, in.error());
  respond(*this, w, r, 200, [&](const db::Tx& tx) -> Result<std::string> {
    TRY(update(tx, id, *in));
    return id;
  });
}

void Handlers::DeleteCategory(http::ResponseWriter& w, http::Request& r, const std::string& id) const {
  const http::Values q = r.Query();
  bool ifUnused = false;
  if (q.Has("if_unused")) {
    std::string v = q.Get("if_unused");
    if (v != "true" && v != "false") return api::Fail(w, r, api::ParamError("if_unused", "must be true or false"));
    ifUnused = v == "true";
  }
  auto st = withStore(*this, [&](const Store& s) {
    return s.DB->Write(r.ctx, [&](db::Tx& tx) { return s.Delete(tx, id, ifUnused); });
  });
  if (!st) return api::Fail(w, r, st.error());
  w.WriteHeader(204);
}

}  // namespace velmo::categories
