// The tags' handler group of the API facade.
#pragma once

#include "api/routes.gen.hpp"
#include "tags/tags.hpp"

namespace velmo::tags {

// Hands each tag operation of the route table to Handlers; the list reads
// its query parameters itself, and the Idempotency-Key of a merge is the
// API chain's, so the bound parameter records are not used.
class Group final : public api::TagsHandlers {
 public:
  Handlers h;

  using W = http::ResponseWriter;
  using R = http::Request;
  void ListTags(W& w, R& r, api::ListTagsParams) override { h.ListTags(w, r); }
  void DeleteTag(W& w, R& r, std::string id) override { h.DeleteTag(w, r, id); }
  void GetTag(W& w, R& r, std::string id) override { h.GetTag(w, r, id); }
  void RenameTag(W& w, R& r, std::string id) override { h.RenameTag(w, r, id); }
  void MergeTag(W& w, R& r, std::string id, api::MergeTagParams) override { h.MergeTag(w, r, id); }
};

}  // namespace velmo::tags
