// The tags operations of the API: the package's handler group of the route
// table, with the bound parameters of each operation.
#pragma once

#include <string>

#include "api/handlers/tags.gen.hpp"
#include "api/models/tags.gen.hpp"
#include "tags/tags.hpp"

namespace velmo::tags {

// The API operations of tags. Without S they use a store over DB that has
// no subscribers; without DB, the database of S.
class Handlers final : public api::TagsHandlers {
 public:
  const Store* S = nullptr;
  db::DB* DB = nullptr;

  using W = http::ResponseWriter;
  using R = http::Request;
  void ListTags(W& w, R& r, api::ListTagsParams) override;
  void DeleteTag(W& w, R& r, std::string id) override;
  void GetTag(W& w, R& r, std::string id) override;
  void RenameTag(W& w, R& r, std::string id) override;
  void MergeTag(W& w, R& r, std::string id, api::MergeTagParams) override;
};

}  // namespace velmo::tags
