// The package's own helpers, shared by its source files.
#pragma once

#include <string>
#include <string_view>

#include "api/api.hpp"
#include "db/db.hpp"

namespace velmo::tags {


// The tag's current name; api::NotFound() when there is no row.
Result<std::string> exists(const db::Tx& tx, const std::string& id);

// Deletes the row and records the tag's tombstone.
Status remove(const db::Tx& tx, const std::string& id);

}  // namespace velmo::tags
