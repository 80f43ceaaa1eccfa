// What the files of the package share.
#pragma once

#include <string>
#include <vector>

#include "api/api.hpp"
#include "base/error.hpp"
#include "db/db.hpp"

namespace velmo::companies {

// The company's current name; api::NotFound() when there is no such company.
Result<std::string> name(const db::Tx& tx, const std::string& id);

}  // namespace velmo::companies
