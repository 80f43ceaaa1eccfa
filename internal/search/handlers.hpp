// GET /search under /api/v1.
#pragma once

#include <functional>
#include <vector>

#include "api/handlers/search.gen.hpp"
#include "api/models/search.gen.hpp"
#include "search/search.hpp"

namespace velmo::search {

class Handlers final : public api::SearchHandlers {
 public:
  db::DB* DB = nullptr;
  Providers Types;                    // the names scope
  std::shared_ptr<const Type> Content;  // the document content provider
  Providers Link;                     // the link scope
  // The owner's time zone, read on the search's transaction.
  std::function<Result<const date::time_zone*>(const db::Tx&)> Zone;
  // Run in order before the search reads, outside any transaction.
  std::vector<std::function<Status(const Context&)>> Before;

  void Search(http::ResponseWriter& w, http::Request& r, api::SearchParams p) override;
};

}  // namespace velmo::search
