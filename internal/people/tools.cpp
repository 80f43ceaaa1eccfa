// The assistants' tools get_person and list_people.
#include <fmt/format.h>

#include "api/models/shared.gen.hpp"
#include "companies/companies.hpp"
#include "people/internal.hpp"

namespace velmo::people {

namespace {

struct getPersonIn {
  std::string id;
};
// Lists the fields for reflection. A field added to the struct must be added here too, or code
// working from the description won't see it.
BOOST_DESCRIBE_STRUCT(getPersonIn, (), (id))

struct listPeopleIn {
  api::Omittable<std::string> query;
  api::Omittable<std::int64_t> limit;
  api::Omittable<std::string> cursor;
};
BOOST_DESCRIBE_STRUCT(listPeopleIn, (), (query, limit, cursor))

// The names of the people and companies the persons refer to.
Result<std::map<std::string, std::string>> refNames(const db::Tx& tx, const std::vector<api::Person>& persons) {
  std::vector<std::string> people, companies;
  for (const auto& p : persons) {
    // Ids may repeat when several people share a connection or a company; the result is a map, so
    // each id appears in it once.
    for (const auto& c : p.connections) people.push_back(c.person_id);
    for (const auto& pos : p.positions)
      if (pos.company_id) companies.push_back(*pos.company_id);
  }
  auto out = TRY(Names(tx, people));
  if (!companies.empty())
    for (auto& [id, name] : TRY(companies::Names(tx, companies))) out.emplace(id, std::move(name));
  return out;
}

Result<api::RawJSON> getPerson(const Store& s, const db::Tx& tx, const getPersonIn& a) {
  // Called only for its failure: an unknown or deleted person ends the call here, before anything
  // is built.
  TRY(liveOne(tx, a.id));
  auto people = TRY(s.JSON(tx, {a.id}));
  if (people.empty()) return Fail(api::NotFound());
  // The object is put together as text because the fields after "person" and "names" come from the
  // registered hooks, one field for each, under the hook's name.
  std::string out = "{\"person\":" + TRY(api::json::Marshal(people[0]));
  out += ",\"names\":" + TRY(api::json::Marshal(TRY(refNames(tx, people))));
  for (const auto& [name, fn] : s.Hooks.Details) {
    auto value = TRY(fn(tx, a.id));
    out += "," + TRY(api::json::Marshal(name)) + ":";
    std::string compact;
    // A value that can't be read as JSON is replaced by null, which keeps the whole object valid
    // and the other fields usable.
    if (!api::json::AppendCompact(compact, value.text)) compact = "null";
    out += compact;
  }
  out += "}";
  return api::RawJSON(std::move(out));
}

// next_cursor is filled only when listing by name. For a query it stays empty, as search results
// have no further pages.
struct listResult {
  std::vector<api::Person> people;
  std::map<std::string, std::string> names;
  std::optional<std::string> next_cursor;
};
BOOST_DESCRIBE_STRUCT(listResult, (), (people, names, next_cursor))

Result<listResult> listPeople(const Store& s, const db::Tx& tx, const listPeopleIn& a) {
  // A missing limit is passed on as 0, and a limit that is refused ends the call before any query
  // runs.
  int limit = TRY(tools::Limit(a.limit.value_or(0)));
  const std::string query = a.query.value_or(""), cursor = a.cursor.value_or("");
  // A cursor marks a place in the list by name, while a search is ranked anew each time, so the
  // two together are refused instead of one being ignored.
  if (!query.empty() && !cursor.empty()) return Fail(tools::invalid({{"cursor", {"can't be combined with query"}}}));
  listResult r;
  std::vector<std::string> ids;
  if (!query.empty()) {
    ids = TRY(Search(tx, query, limit));
  } else {
    // The plain list leaves out deleted people and the owner and goes by sort key. The search
    // branch has no such rule for the owner, so a query can return them.
    listing::Spec spec{.Name = "people",
                       .From = "people",
                       .Where = {"deleted_at IS NULL AND is_me = 0"},
                       .Filter = "not_me",
                       .Columns = {{"name", {"sort_key", true}}},
                       .Order = "name"};
    auto page = TRY(api::ListIDs(tx, "", "", limit, cursor, std::move(spec)));
    ids = std::move(page.first);
    r.next_cursor = std::move(page.second);
  }
  r.people = TRY(s.JSON(tx, ids));
  // Works from the people just loaded, so it covers the connections and companies of this page and
  // no others.
  r.names = TRY(refNames(tx, r.people));
  return r;
}

}  // namespace

std::vector<tools::Tool> Store::Tools() const {
  // The tools hold this pointer, not a copy, so the Store has to stay alive and in place for as
  // long as they can be called.
  const Store* s = this;
  auto get = tools::New<getPersonIn>(
      "get_person", "Get a person",
      "Everything Velmo knows about one person the owner knows: aliases (names the owner calls them by, such as "
      "Mum), contact details, key dates (birthdays and anniversaries), positions (job titles at companies), time "
      "zone (null: the owner's) and connections to other people, the owner among them (names maps each company and "
      "person id to a name), and facts: what the owner knows about them, such as their children's names or how they "
      "take their coffee (each a label, its text and when it was last updated). is_me marks the owner's own person. "
      "Find their id with search or list_people first. For their notes use list_notes with person_id; for tasks, "
      "list_tasks; for meetings, list_person_meetings.",
      {{"id", "The person's id, from search or list_people."}},
      [s](const Context&, const db::Tx& tx, const getPersonIn& a) { return getPerson(*s, tx, a); });
  auto list = tools::New<listPeopleIn>(
      "list_people", "List people",
      "The people the owner knows, by name (the owner's own person isn't listed: today gives its id as me), or the "
      "best matches for query (a name, alias, email address or phone number; fuzzy; \"me\" is the owner first). Each "
      "comes with the same details as get_person, but no facts. Page with next_cursor when it isn't null.",
      {{"query", "Part of a name, alias, email address or phone number. Without it, everyone by name."},
       {"limit", "How many, 1 to 50 (default 20)."},
       {"cursor", "next_cursor from the previous page, without query."}},
      [s](const Context&, const db::Tx& tx, const listPeopleIn& a) { return listPeople(*s, tx, a); });
  return {get, list};
}

}  // namespace velmo::people
