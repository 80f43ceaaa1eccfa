// Companies: where people work. A company has only a name; it is made the
// first time a position names it by a new name (ForName) and deleted, with a
// "company" tombstone, as soon as nothing names it any more (DeleteUnused).
// The owner lists, reads, renames and deletes companies through the API.
//
// The store announces a company's deletion (Deleting) and asks whether a
// company is still in use (InUse) through two hook lists; the people store
// subscribes to both, so that deleting a company clears it from positions
// first and a company a position names is never removed as unused.
//
// Every function runs inside the caller's transaction and keeps no state.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "api/models/companies.gen.hpp"
#include "base/error.hpp"
#include "db/db.hpp"
#include "hooks/hooks.hpp"
#include "http/http.hpp"

namespace velmo::companies {

// The subscribers of the store; each list runs in registration order inside
// the caller's write transaction.
struct Hooks {
  hooks::ID Deleting;     // before Delete removes the row; the first error aborts
  hooks::IDAsks InUse;    // before DeleteUnused removes a row; the first error or true decides
};

// A company as the AI insights and the link search read it.
struct Company {
  std::string ID;
  std::string Name;
  bool operator==(const Company&) const = default;
};

// "is too long (maximum is 100 characters)" for a name of more than 100
// characters, else empty. A blank name is not its concern.
std::string Problem(std::string_view name);
// The company whose name matches ignoring case; nullopt when there is none.
Result<std::optional<std::string>> Named(const db::Tx& tx, std::string_view name);
// The company Named finds, or a new one with the name exactly as passed
// (callers squish and check it first). Runs no hook.
Result<std::string> ForName(const db::Tx& tx, std::string_view name);
// Whether a company row has this id.
Result<bool> Exists(const db::Tx& tx, std::string_view id);
// The API objects of the companies, in the order of the ids; unknown ids are
// left out, a repeated id is answered twice.
Result<std::vector<api::Company>> JSON(const db::Tx& tx, const std::vector<std::string>& ids);
// Every company, ordered by id.
Result<std::vector<Company>> All(const db::Tx& tx);
// id -> name of the companies among the ids.
Result<std::map<std::string, std::string>> Names(const db::Tx& tx, const std::vector<std::string>& ids);
// At most `limit` companies in name order whose name words start with every
// word of the query, looked for among the first 5000 in name order.
Result<std::vector<Company>> Search(const db::Tx& tx, std::string_view query, int limit);

class Store {
 public:
  db::DB* DB = nullptr;
  struct Hooks Hooks;

  // Renames a company: 404 when unknown, 422 for a blank, too long or taken name.
  Status Rename(const db::Tx& tx, const std::string& id, std::string_view name) const;
  // Deletes a company on the owner's request, after the Deleting hooks.
  Status Delete(const db::Tx& tx, const std::string& id) const;
  // Removes each listed company that no InUse hook claims, recording its
  // tombstone; unknown and repeated ids are passed over.
  Status DeleteUnused(const db::Tx& tx, const std::vector<std::string>& ids) const;

 private:
  Result<bool> inUse(const db::Tx& tx, const std::string& id) const;
};


}  // namespace velmo::companies
