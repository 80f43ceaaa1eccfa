// Facts the owner keeps about people, each under one of the shared fact
// labels (one list in the owner's order, names unique ignoring case and
// spacing). A person has at most one fact per label. Every function runs
// inside the caller's transaction.
//
//   auto details = TRY(facts::Details(tx, personID));   // for briefings
//   store.FollowPeople(people->Hooks);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "api/models/facts.gen.hpp"
#include "base/error.hpp"
#include "db/db.hpp"

namespace velmo::people {
struct Hooks;
}

namespace velmo::facts {

// A person's fact for display.
struct Detail {
  std::string LabelID, Label, Text;
  std::int64_t UpdatedAt = 0;  // the fact's edited_at, Unix ms
};

// The person's facts by the label's position, then by fact id.
Result<std::vector<Detail>> Details(const db::Tx& tx, const std::string& personID);
// A new fact's id; callers validate first.
Result<std::string> Insert(const db::Tx& tx, const std::string& personID, const std::string& labelID,
                           const std::string& text);
Result<std::vector<api::FactLabel>> LabelsJSON(const db::Tx& tx, const std::vector<std::string>& ids);
Result<std::vector<api::Fact>> JSON(const db::Tx& tx, const std::vector<std::string>& ids);

class Store {
 public:
  db::DB* DB = nullptr;
  // Keeps facts in step with their person's bin, and adds them to the
  // person tool's answer under "facts".
  void FollowPeople(people::Hooks& hooks) const;
};

}  // namespace velmo::facts
