// What the files of the package share.
#pragma once

#include <string>
#include <vector>

#include "api/api.hpp"
#include "base/error.hpp"
#include "db/db.hpp"

namespace velmo::companies {

// 404 "not_found" "Not found.".
api::Error notFound();
// "?, ?, ?" for n arguments.
std::string placeholders(std::size_t n);
std::vector<db::Arg> idArgs(const std::vector<std::string>& ids);
// The company's current name; notFound() when there is no such company.
Result<std::string> name(const db::Tx& tx, const std::string& id);

}  // namespace velmo::companies
