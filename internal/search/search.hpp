// Global search: one request finds records of every kind and answers one
// group of results per kind, best matches first.
//
// The package knows no record kind itself. Each kind is a provider, a Type
// (and, for some link-scope kinds, a Recents) that the composition root
// hands over in three lists: the names scope (the search box and the
// assistants' search tool), the link scope (the link picker) and the
// content scope (searching inside documents).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>

#include "api/api.hpp"
#include "api/models/search.gen.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "db/db.hpp"
#include "tools/tools.hpp"

namespace velmo::search {

// One day asked for with `on`: the date at 00:00 UTC, and the owner's
// midnights that bound it (23 or 25 hours apart when the clocks change).
struct Day {
  Time Date{};
  Time Start{};
  Time End{};
};

// What a provider is asked: the folded words, and the day when one was given.
struct Query {
  std::string Folded;
  const search::Day* Day = nullptr;
};

using ResultList = std::vector<api::SearchResult>;

// A record kind's search.
class Type {
 public:
  virtual ~Type() = default;
  // One of the kinds of GroupOrder().
  virtual std::string_view Key() const = 0;
  // At most `limit` hits, best first.
  virtual Result<ResultList> Results(const db::Tx& tx, const Query& q, int limit) const = 0;
};

// A kind that offers recent records for a blank query without a day.
class Recents {
 public:
  virtual ~Recents() = default;
  virtual Result<search::ResultList> Recent(const db::Tx& tx, int limit) const = 0;
};

using Providers = std::vector<std::shared_ptr<const Type>>;

// The kinds of the names scope, the kinds of the link scope (besides
// company), and the order of the groups in every answer.
const std::vector<std::string>& Kinds();
const std::vector<std::string>& LinkKinds();
const std::vector<std::string>& GroupOrder();

// The day of `date` (its calendar date) in `zone`.
Day DayIn(std::chrono::sys_days date, const date::time_zone* zone);

// One group per requested kind, in GroupOrder(), each asked for limit + 1
// hits so that has_more needs no count. A blank query without a day asks
// only the providers that offer recent records. The first provider error
// ends the call.
Result<std::vector<api::SearchGroup>> Groups(const db::Tx& tx, const Providers& providers, std::string_view folded,
                                             const Day* day, int limit, const std::vector<std::string>& kinds);

// The assistants' tool "search" over the names-scope providers.
tools::Tool Tool(Providers providers);

}  // namespace velmo::search
