// Tags: the owner's short names without blanks or commas that note bodies
// and task descriptions carry as tag elements and that notes are filed
// under. One tags table serves notes and tasks alike.
//
// The free functions run inside the caller's transaction while a note or a
// task description is saved: NormalizeName and Problem check a typed name,
// ForNames finds or creates the tags, Names and JSON turn ids into names
// and API objects. Renaming, deleting and merging change records that other
// stores own, so the Store announces them through its hook lists; the
// InUse list lets those stores claim a tag that is about to go as unused.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "api/models/tags.gen.hpp"
#include "base/error.hpp"
#include "db/db.hpp"
#include "hooks/hooks.hpp"
#include "http/http.hpp"
#include "notebody/notebody.hpp"

namespace velmo::tags {

// The subscribers of tag changes; each list runs in the order added, inside
// the writer's transaction of the change, the first error aborting it.
struct Hooks {
  hooks::ID Renamed;     // after a tag's name changed
  hooks::ID Deleting;    // before a tag is removed
  // (merged, target), before the merged tag is removed
  hooks::List<const std::string&, const std::string&> Merging;
  hooks::IDAsks InUse;   // whether an unused tag is still used after all
};

// The canonical form of a typed tag name: blanks squished, a leading run of
// "#", blanks and "-" removed, inner runs of blanks and "-" joined into one
// "-", a trailing run of - . , ! ? ; : removed. "  #Project  plan!! " is
// "Project-plan"; case stays as typed.
std::string NormalizeName(std::string_view name);

// The first problem of a normalised name, or empty when it will do. The
// empty name is the caller's to skip.
std::string Problem(std::string_view name);

// The tag whose key is the name's key; none when there is no such tag.
Result<std::optional<std::string>> Named(const db::Tx& tx, std::string_view name);

// One id per name, in order: the tag found by Named, or a new tag with the
// name exactly as given (callers normalise and check names first).
Result<std::vector<std::string>> ForNames(const db::Tx& tx, const std::vector<std::string>& names);

// The tags a body's typed "#name" attachments stand for, found or made by
// ForNames: Resolve turns such an attachment into the Tag attachment of its
// tag, or drops it when its name is not among the names given.
class TypedTags {
 public:
  static Result<TypedTags> Make(const db::Tx& tx, const std::vector<std::string>& names);
  notebody::Replacement Resolve(const notebody::Attachment& typed) const;

 private:
  std::map<std::string, std::string> byFolded_;  // folded name -> id
};

// id -> name of the given tags; ids without a row are absent.
Result<std::map<std::string, std::string>> Names(const db::Tx& tx, const std::vector<std::string>& ids);

// The given tags as API objects, in the order of the ids, unknown ids left out.
Result<std::vector<api::Tag>> JSON(const db::Tx& tx, const std::vector<std::string>& ids);

// Every method runs inside the caller's write transaction.
class Store {
 public:
  db::DB* DB = nullptr;
  struct Hooks Hooks;

  // Renames the tag to the normalised name, then runs Renamed; a name that
  // is unchanged writes nothing and runs no hook.
  Status Rename(const db::Tx& tx, const std::string& id, std::string_view name) const;
  // Runs Deleting, then removes the tag.
  Status Delete(const db::Tx& tx, const std::string& id) const;
  // Merges the tag into the one that `into` (the raw JSON value of the
  // request member "into_id") names: runs Merging, removes the merged tag
  // and answers the id of the one it went into.
  Result<std::string> Merge(const db::Tx& tx, const std::string& id, std::string_view into) const;
  // Removes each listed tag that no note carries and no InUse subscriber
  // claims; tags already gone are skipped.
  Status DeleteUnused(const db::Tx& tx, const std::vector<std::string>& ids) const;

 private:
  Result<bool> inUse(const db::Tx& tx, const std::string& id) const;
};


}  // namespace velmo::tags
