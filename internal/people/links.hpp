// The person-link input and writes, shared by the link handlers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "people/internal.hpp"

namespace velmo::people {

// Neither person of the link is soft-deleted.
inline constexpr std::string_view kLiveLink =
    "NOT EXISTS (SELECT 1 FROM people WHERE people.deleted_at IS NOT NULL AND people.id IN (person_links.person_id, "
    "person_links.related_person_id))";
// Stands for the person a link makes on the spot.
inline constexpr std::string_view kNewPerson = "new";

// The members of a link's create or change body.
struct linkInput {
  api::Opt<api::RawJSON> person_id, related_person_id, kind, note, new_person_name;
  bool any() const;
  // Applies the members present; a note of the wrong type is a 400.
  Status apply(link& l) const;
};
BOOST_DESCRIBE_STRUCT(linkInput, (), (person_id, related_person_id, kind, note, new_person_name))

Result<link> createLink(const Store& s, const db::Tx& tx, const linkInput& in, const std::optional<std::string>& name);
Result<link> updateLink(const db::Tx& tx, const std::string& id, const linkInput& in);
Status deleteLink(const db::Tx& tx, const std::string& id);

}  // namespace velmo::people
