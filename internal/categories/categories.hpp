// Note categories: the owner's coloured, ordered groups of notes. Each note
// has at most one (notes.category_id). A category has a name unique ignoring
// case, one of the twelve palette colours, an optional picker icon and a
// place in the owner's order (1-based, gaps allowed).
//
// The package owns the categories table, its five API operations and the
// lookups that notes and the search providers use. It knows nothing of
// notes: the notes store answers through Hooks whether a category is in use
// and clears its notes' category before the row goes.
//
// Every function runs inside the caller's transaction and keeps no state;
// the hooks are filled once before the server serves and only read after.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "api/models/categories.gen.hpp"
#include "base/error.hpp"
#include "db/db.hpp"
#include "hooks/hooks.hpp"
#include "http/http.hpp"

namespace velmo::categories {

// Whether anything still uses the category.
using InUseFunc = std::function<Result<bool>(const db::Tx&, const std::string& id)>;

struct Hooks {
  // Asked by a delete with if_unused; unset means nothing uses categories.
  InUseFunc InUse;
  // Run before the row goes, in the order added; the first error aborts the delete.
  hooks::ID Deleting;
};

class Store {
 public:
  db::DB* DB = nullptr;
  struct Hooks Hooks;

  // Deletes the category: 404 when unknown; with ifUnused, 409 "in_use"
  // when the InUse hook says it is used. The Deleting hooks run first; the
  // other categories keep their positions; a "category" tombstone is left.
  Status Delete(const db::Tx& tx, const std::string& id, bool ifUnused) const;
};

// --- lookups for notes and the search providers ---

// The id of the category whose name is `name` ignoring case and runs of
// white space; none when there is no such category.
Result<std::optional<std::string>> Named(const db::Tx& tx, std::string_view name);
// The category's name; the empty text for an unknown id.
Result<std::string> Name(const db::Tx& tx, std::string_view id);
Result<bool> Exists(const db::Tx& tx, std::string_view id);
// id -> colour of the known categories among the ids.
Result<std::map<std::string, std::string>> Colors(const db::Tx& tx, const std::vector<std::string>& ids);
// The known categories among the ids as the API writes them, in the given
// order.
Result<std::vector<api::Category>> JSON(const db::Tx& tx, const std::vector<std::string>& ids);


}  // namespace velmo::categories
