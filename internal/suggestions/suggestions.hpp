// Person suggestions: a person whom a document's text names and whom the
// document is not linked to yet. A suggestion waits as pending until the
// owner links the document to that person (accepted) or declines it.
// Decided suggestions stay, so the same person is never suggested for that
// document again; pending ones that no longer hold are removed with a
// tombstone. A suggestion follows its document into the trash and back and
// goes when the document is purged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "api/models/suggestions.gen.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "db/db.hpp"

namespace velmo::suggestions {

// A document as the suggestions see it: its name and whether it is in the trash.
struct Exists {
  std::string Title;
  bool Deleted = false;
};

// A person a document names.
struct SuggestedPerson {
  std::optional<std::string> Email;  // the address it was found by
  std::string PersonID, PersonName;
};

class Store {
 public:
  db::DB* DB = nullptr;
  // Each may be absent.
  // Every id that has a document row, in the trash or not.
  std::function<Result<std::map<std::string, Exists>>(const db::Tx&, const std::vector<std::string>&)> Existing;
  // The ids that still have a document row.
  std::function<Result<std::set<std::string>>(const db::Tx&, const std::vector<std::string>&)> Present;
  // Whether the document could be linked to the person now.
  std::function<Result<bool>(const db::Tx&, const std::string& document, const std::string& person)> Linkable;

  // API suggestions for these ids in their order; ids without a row skipped.
  Result<std::vector<api::Suggestion>> JSON(const db::Tx& tx, const std::vector<std::string>& ids) const;
  // The owner's undo of a decline within 25 seconds, while the person is
  // still linkable; anything else is not found.
  Status Restore(const db::Tx& tx, const std::string& id) const;
  // Removes the suggestions of documents that are gone for good.
  Result<std::int64_t> PurgeDue(const Context& ctx) const;

 private:
  Result<std::vector<std::string>> purgeable(const db::Tx& tx) const;
};

// Brings a document's suggestions up to date with the people its text
// names, in the order found: with replace, pending suggestions of people
// no longer named go first; then new ones are added until the document has
// 10 pending. Answers how many were added.
Result<int> ApplyPeople(const db::Tx& tx, const std::string& document, const std::vector<SuggestedPerson>& people,
                        bool replace);
// The pending suggestion of that person on that document becomes accepted
// with the link as its result.
Status AcceptPerson(const db::Tx& tx, const std::string& document, const std::string& person,
                    const std::string& link);
// Removes the person's pending suggestions, or all of them.
Status WithdrawPerson(const db::Tx& tx, const std::string& person, bool all);
// Marks the document's suggestions as from a source in the trash, or not.
Status DocumentDeleted(const db::Tx& tx, const std::string& document, bool deleted);
// The owner declines a pending suggestion (again: no change; an accepted one: 422).
Status Decline(const db::Tx& tx, const std::string& id);

}  // namespace velmo::suggestions
