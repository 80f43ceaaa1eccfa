// The package's own records and steps, shared by its source files and tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "api/api.hpp"
#include "categories/categories.hpp"

namespace velmo::categories {

// The request body of a create or an update, members as sent.
struct input {
  api::Opt<api::RawJSON> name, color, icon, position;
};
BOOST_DESCRIBE_STRUCT(input, (), (name, color, icon, position))

// A row being built or read.
struct category {
  std::string id, name, color;
  std::optional<std::string> icon;
  std::int64_t position = 0;
  std::int64_t created = 0, updated = 0;  // Unix ms
  std::optional<std::int64_t> requestedPosition;
};


// A member read as text: absent or null give "" and null; a string its
// text; a number its text as written; anything else not ok.
struct strResult {
  std::string text;
  bool null = false;
  bool ok = true;
};
strResult str(const api::Opt<api::RawJSON>& m);

// A requested position: none and no problem for blank text, else either
// the value clamped to 32 bits or the problem's phrase.
struct positionResult {
  std::optional<std::int64_t> pos;
  std::string problem;
};
positionResult position(const api::RawJSON& raw);

// Fills c from the input over `old` (none on create), looking up a free
// colour when it has none; every problem comes back as one validation error.
Status apply(const db::Tx& tx, const input& in, category& c, const std::optional<category>& old);
Result<bool> nameTaken(const db::Tx& tx, std::string_view name, std::string_view ownID);
// The first palette colour no other category has; the first of all when
// every one is taken.
Result<std::string> unusedColor(const db::Tx& tx, std::string_view ownID);
// A UNIQUE failure of name_key (a name taken by a concurrent writer) as the
// validation error the check would have given; other errors unchanged.
velmo::Error constraintProblem(const velmo::Error& err);
// 404 "not_found" for an unknown id.
Result<category> loadOne(const db::Tx& tx, std::string_view id);

// The writes of POST and PATCH: the new id, or the stored one changed.
Result<std::string> create(const db::Tx& tx, const input& in);
Status update(const db::Tx& tx, const std::string& id, const input& in);

// The body of a create or an update; 400 when it names none of the members.
Result<input> decode(http::Request& r);


}  // namespace velmo::categories
