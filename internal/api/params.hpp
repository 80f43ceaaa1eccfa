// Readings of query parameters that several operations share, over the
// values the route table binds.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace velmo::api {

// A comma-separated list of allowed values ("open, completed"), each piece
// trimmed of white space, repeats kept. Anything else is the parameter
// error "<name> must be a comma-separated list of <allowed, in order>".
Result<std::vector<std::string>> ValueList(std::string_view name, std::string_view text,
                                           std::span<const std::string_view> allowed);

}  // namespace velmo::api
