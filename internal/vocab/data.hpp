// The parsed built-in data of package vocab (internal to it and its tests).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.hpp"

namespace velmo::vocab::detail {

struct Data {
  std::string vocabulary;         // the vocabulary as JSON
  std::string mock;               // the same with the mock provider
  std::map<std::string, std::string, std::less<>> lists;  // list name -> its JSON
  std::string relationshipTypes;
  std::string choices;            // the category choices as JSON
  std::vector<std::string> colorKeys;
  std::unordered_set<std::string> icons;
};

// Reads the vocabulary and category choices files; the error's text is the
// message the program stops with ("vocab: ...").
Result<Data> Parse(std::string_view vocabulary, std::string_view choices);

// The built-in data, read once.
const Data& Builtin();

}  // namespace velmo::vocab::detail
