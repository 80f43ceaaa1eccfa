// The API operations of tags: list, get, rename, delete and merge.
#include <boost/describe.hpp>

#include "api/answer.hpp"
#include "api/models/tags.gen.hpp"
#include "listing/listing.hpp"
#include "tags/handlers.hpp"
#include "tags/internal.hpp"
#include "tags/tags.hpp"

namespace velmo::tags {

namespace {

struct renameInput {
  api::Opt<api::RawJSON> name;
};
BOOST_DESCRIBE_STRUCT(renameInput, (), (name))

struct mergeInput {
  api::Opt<api::RawJSON> into_id;
};
BOOST_DESCRIBE_STRUCT(mergeInput, (), (into_id))

// The store the operations use and the database they run in.
struct bound {
  Store own;
  const Store& s;
  db::DB& db;
  explicit bound(const Handlers& h) : own{.DB = h.DB}, s(h.S ? *h.S : own), db(*(h.DB ? h.DB : h.S->DB)) {}
};

bool allBlank(std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; }

velmo::Error invalidJSON() {
  return api::Error{.Status = 400, .Code = "invalid_json", .Message = "The request body isn't valid JSON."};
}

// The new name of a rename: a string as decoded, a number as written,
// null as the empty name; none for any other JSON value.
std::optional<std::string> nameText(const api::Opt<api::RawJSON>& m) {
  if (m.Null) return std::string();
  std::string s;
  if (api::json::Unmarshal(m.Value.text, s)) return s;
  api::json::Reader r(m.Value.text);
  std::string_view number;
  if (r.Peek() == api::json::Kind::Number && r.NumberText(number) && r.Finish()) return std::string(number);
  return std::nullopt;
}

// The raw value of the member "into_id" of a merge body; empty when the
// body is blank or has no such member.
Result<std::string> intoValue(http::Request& r) {
  std::string body = TRY(api::Body(r));
  if (allBlank(body)) return std::string();
  mergeInput in;
  if (body[body.find_first_not_of(" \t\r\n")] != '{' || !api::json::Unmarshal(body, in)) return Fail(invalidJSON());
  if (!in.into_id.Set) return std::string();
  return in.into_id.Null ? std::string("null") : std::move(in.into_id.Value.text);
}

// The tag as the answer shows it, read in the operation's transaction.
Result<api::Tag> one(const db::Tx& tx, const std::string& id) {
  auto found = TRY(JSON(tx, {id}));
  if (found.empty()) return Fail(api::NotFound());
  return std::move(found.front());
}

Result<api::TagResponse> rendered(const db::Tx& tx, const std::string& id) { return api::TagResponse{TRY(one(tx, id))}; }

}  // namespace

void Handlers::ListTags(W& w, R& r, api::ListTagsParams p) {
  bound b(*this);
  api::ListAnswer(
      w, r, b.db, api::SortingOf(p),
      [](const db::Tx&) -> Result<listing::Spec> {
        return listing::Spec{
            .Name = "tags",
            .From = "tags",
            .Columns = {{"name", {"name_key", true}}, {"id", {"id", true}}, {"updated_at", {"updated_at"}}},
            .Orders = {"name", "id", "updated_at"},
            .Order = "name"};
      },
      [](const db::Tx& tx, const std::vector<std::string>& ids) { return JSON(tx, ids); });
}

void Handlers::GetTag(W& w, R& r, std::string id) {
  bound b(*this);
  api::Read(w, r, b.db, [&](const db::Tx& tx) -> Result<api::TagResponse> {
    return api::TagResponse{TRY(one(tx, id))};
  });
}

void Handlers::RenameTag(W& w, R& r, std::string id) {
  auto body = api::Body(r);
  if (!body) return api::Fail(w, r, body.error());
  renameInput in;
  if (!allBlank(*body))
    if (auto st = api::Decode(r, "tag", in); !st) return api::Fail(w, r, st.error());
  if (!in.name.Set) return api::Fail(w, r, api::ParamError("tag", "is missing or invalid"));
  auto name = nameText(in.name);
  if (!name) return api::Fail(w, r, api::ParamError("name", "is invalid"));
  bound b(*this);
  api::Write(w, r, b.db, 200, api::Rendered(
                                  [&](const db::Tx& tx) -> Result<std::string> {
                                    TRY(b.s.Rename(tx, id, *name));
                                    return id;
                                  },
                                  rendered));
}

void Handlers::DeleteTag(W& w, R& r, std::string id) {
  bound b(*this);
  api::Delete(w, r, b.db, [&](const db::Tx& tx) { return b.s.Delete(tx, id); });
}

void Handlers::MergeTag(W& w, R& r, std::string id, api::MergeTagParams) {
  auto into = intoValue(r);
  if (!into) return api::Fail(w, r, into.error());
  bound b(*this);
  api::Write(w, r, b.db, 200, api::Rendered([&](const db::Tx& tx) { return b.s.Merge(tx, id, *into); }, rendered));
}

}  // namespace velmo::tags
