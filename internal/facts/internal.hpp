// The package's own records and steps, shared by its source files and tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "api/api.hpp"
#include "facts/facts.hpp"

namespace velmo::facts {

struct labelInput {
  api::Opt<std::string> name, icon;
  api::Opt<std::int64_t> position;
};
BOOST_DESCRIBE_STRUCT(labelInput, (), (name, icon, position))

struct input {
  api::Opt<std::string> person_id, label_id, label, text;
};
BOOST_DESCRIBE_STRUCT(input, (), (person_id, label_id, label, text))

struct label {
  std::string id, name;
  std::optional<std::string> icon;
};

struct fact {
  std::string id, personID, labelID, text;
};

// Characters (code points) of a UTF-8 text.
std::size_t runes(std::string_view s);
// CR LF and lone CR as LF, white space at both ends trimmed.
std::string cleanText(std::string_view s);

Result<std::optional<std::string>> labelNamed(const db::Tx& tx, const std::string& name);
Result<std::string> insertLabel(const db::Tx& tx, const std::string& name, const std::optional<std::string>& icon);
Result<std::optional<std::string>> nameProblem(const db::Tx& tx, const std::string& name, const std::string& ownID);

Result<std::string> createLabel(const db::Tx& tx, const labelInput& in);
Status updateLabel(const db::Tx& tx, const std::string& id, const labelInput& in);
Status deleteLabel(const db::Tx& tx, const std::string& id);
Result<std::string> create(const db::Tx& tx, const input& in);
Status update(const db::Tx& tx, const std::string& id, const input& in);
Status remove(const db::Tx& tx, const std::string& id);

Result<label> loadLabel(const db::Tx& tx, const std::string& id);
Result<fact> loadFact(const db::Tx& tx, const std::string& id);

}  // namespace velmo::facts
