// Which getting-started material the web application shows: for each of six
// areas whether the owner has started using it (each domain store decides
// from its own tables), and which of the two tips the owner has hidden for
// good: "today", the welcome on the Today page, and "calendar", the card on
// the Calendar page. The package owns the table hidden_tips.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace velmo::db {
class DB;
class Tx;
}  // namespace velmo::db

namespace velmo::gettingstarted {

// Whether the owner has started with each area.
struct Started {
  bool Calendar = false;
  bool Documents = false;
  bool Notes = false;
  bool People = false;
  bool Projects = false;
  bool Tasks = false;
};

// The answer of every operation.
struct GettingStarted {
  std::vector<std::string> Hidden;  // the hidden tips, "today" before "calendar"
  gettingstarted::Started Started;
};

// A domain store's answer, inside the caller's transaction.
using StartedFunc = std::function<Result<bool>(const db::Tx&)>;

// The Started functions of the domain stores, filled by the composition
// root. An area without one counts as not started.
struct Areas {
  StartedFunc People;
  StartedFunc Notes;
  StartedFunc Tasks;
  StartedFunc Projects;
  StartedFunc Documents;
  StartedFunc Calendar;
};

// "today" or "calendar", exactly.
bool IsTip(std::string_view tip);

// Asks the areas (people, notes, tasks, projects, documents, calendar, in
// that order; the first error ends it) and reads the hidden tips.
Result<GettingStarted> Load(const db::Tx& tx, const Areas& areas);

// Hides a tip with the transaction's time; a tip hidden twice keeps its
// first time.
Status Hide(const db::Tx& tx, std::string_view tip);
// Shows a hidden tip again; showing a shown tip changes nothing.
Status Show(const db::Tx& tx, std::string_view tip);

// The tip of a path is not "today" or "calendar" (answered 404 "not_found").
const Error& ErrUnknownTip();

// The operations GET /getting_started and PUT and DELETE
// /getting_started/hidden/{tip}; each answers the current state.
struct Handlers {
  db::DB* DB = nullptr;
  gettingstarted::Areas Areas;

  Result<GettingStarted> GetGettingStarted(const Context& ctx) const;
  // An unknown tip fails with ErrUnknownTip() before any transaction.
  Result<GettingStarted> HideGettingStartedTip(const Context& ctx, std::string_view tip) const;
  Result<GettingStarted> ShowGettingStartedTip(const Context& ctx, std::string_view tip) const;
};

}  // namespace velmo::gettingstarted
