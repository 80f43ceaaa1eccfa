// The package's own records and helpers, shared by its source files.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/api.hpp"
#include "api/models/people.gen.hpp"
#include "api/models/shared.gen.hpp"
#include "base/encoding.hpp"
#include "db/db.hpp"
#include "people/people.hpp"
#include "valid/valid.hpp"

namespace velmo::people {

using OptText = std::optional<std::string>;
using OptMs = std::optional<std::int64_t>;

// --- stored records ---

struct keyDate {
  std::string id, kind;
  OptText label;
  int day = 0, month = 0;
  std::optional<int> year;
  std::int64_t created = 0, updated = 0;
};

// One record type serves all three contact kinds. The kind isn't stored in it but follows from the
// list that holds it, in person::contacts or plan::contacts.
struct contact {
  std::string id, value;
  OptText label, platform;  // platform: social profiles only
  std::int64_t created = 0, updated = 0;
};

struct position {
  std::string id;
  OptText title, companyID;
  std::int64_t created = 0, updated = 0;
};

// One contact kind: the input member, its table and value column, the
// tombstone type and the longest value in characters.
struct contactKind {
  std::string_view assoc, table, column, syncType;
  int max;
};
// The position in this array is the kind's number: the enum below, person::contacts and
// plan::contacts follow it, so moving or adding an entry means changing them too. The syncType
// texts equal those that tombstones() in lifecycle.cpp uses for the same tables and have to stay
// so.
inline constexpr std::array<contactKind, 3> kContactKinds = {{
    {"email_addresses", "email_addresses", "address", "email_address", 254},
    {"phone_numbers", "phone_numbers", "number", "phone_number", 50},
    {"social_profiles", "social_profiles", "url", "social_profile", 2048},
}};
enum { kEmails = 0, kPhones = 1, kProfiles = 2 };

struct person {
  std::string id, name, sortKey;
  std::vector<std::string> aliases;
  bool isMe = false;
  OptText timeZone;
  // Unset while the person is live; otherwise the time of the soft delete in milliseconds, from
  // which the undo window is counted.
  OptMs deletedAt;
  std::int64_t created = 0, updated = 0;
  std::vector<keyDate> keyDates;
  std::array<std::vector<contact>, 3> contacts;  // in kContactKinds order
  std::vector<position> positions;
  std::vector<api::Connection> connections;
};

// --- the plan of a save ---

template <class T>
struct rowPlan {
  std::vector<T> add, update;
  std::vector<std::string> destroy;
  bool changed() const { return !add.empty() || !update.empty() || !destroy.empty(); }
};

// "Not mentioned" (keep) has to differ from "removed" (clear), and a new company can be given by
// its id or by its name.
enum class companyChange { keep, clear, byID, byName };
struct positionEdit {
  std::size_t index = 0;
  std::optional<position> old;
  OptText title;
  companyChange company = companyChange::keep;
  // `company` decides which of the two counts: id for byID, name for byName, neither for keep and
  // clear.
  std::string id, name;
};
struct positionPlan {
  std::vector<positionEdit> edits;
  // Full records, not ids as in rowPlan, so the companyID of a removed position is still at hand
  // once its row is gone.
  std::vector<position> destroy;
  bool any() const { return !edits.empty() || !destroy.empty(); }
};

// Worked out by buildPlan and carried out by apply. An empty optional leaves name or aliases
// alone. A time zone or avatar can also be cleared, which an empty optional can't express as well,
// so each has a Set flag: off means untouched, on without a value means cleared.
struct plan {
  OptText name;
  std::optional<std::vector<std::string>> aliases;
  rowPlan<keyDate> keyDates;
  std::array<rowPlan<contact>, 3> contacts;
  positionPlan positions;
  bool timeZoneSet = false;
  OptText timeZone;
  bool rezoned = false;
  bool avatarSet = false;
  OptText avatar;
};

// The person members of a create or update body.
struct input {
  api::Opt<std::string> name;
  // These stay raw JSON at decoding because their shape is checked later, as parseRows does for
  // the detail arrays, and a wrong shape can then be reported on the member itself.
  api::Opt<api::RawJSON> aliases, avatar, time_zone, key_dates, email_addresses, phone_numbers, social_profiles,
      positions;
  bool any() const;
  const api::Opt<api::RawJSON>& contactMember(std::size_t kind) const;
};
// Boost.Describe exposes just the members listed here. One added to the struct but not to this
// list stays unseen by code that walks the description.
BOOST_DESCRIBE_STRUCT(input, (), (name, aliases, avatar, time_zone, key_dates, email_addresses, phone_numbers,
                                  social_profiles, positions))

// One element of a detail array.
struct field {
  // The two flags keep apart a member that wasn't sent, one sent as null and one with a value,
  // whose JSON text is in raw.
  bool set = false, null = false;
  std::string raw;
};
struct row {
  std::size_t index = 0;
  OptText id;
  bool destroy = false;
  std::map<std::string, field, std::less<>> fields;

  const field* get(std::string_view name) const;
  bool present(std::string_view name) const { return get(name) != nullptr; }
  // Absent or null: "" and ok; a string: it; anything else: "" and not ok.
  std::pair<std::string, bool> str(std::string_view name) const;
  // (value, blank, ok): absent, null, "" or blanks are blank; a whole number
  // or a string holding one is the value; anything else is not ok.
  std::tuple<std::int64_t, bool, bool> intField(std::string_view name) const;
  // Absent, null or exactly "".
  bool blank(std::string_view name) const;
};
Result<std::vector<row>> parseRows(std::string_view name, const api::RawJSON& raw);

// The validation collector of a save, whose field names read through a
// humaniser of its own.
class collector {
 public:
  using Humaniser = std::string (*)(std::string_view);
  explicit collector(Humaniser h) : human_(h) {}
  void Add(std::string_view field, std::string_view message);
  bool Any() const { return !fields_.empty(); }
  bool Has(std::string_view field) const { return m_.contains(field); }
  const std::vector<std::string>* Messages(std::string_view field) const;
  Status Err() const;

 private:
  Humaniser human_;
  // Kept beside the map because the map alone would give the fields in alphabetical order. Any()
  // reads this list and Has() reads m_, so Add has to keep the two in step.
  std::vector<std::string> fields_;
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};
std::string humanKey(std::string_view key);

// --- planning ---
Result<plan> buildPlan(const Store& s, const db::Tx& tx, const input& in, const person* stored,
                       std::chrono::sys_days today);
rowPlan<keyDate> planKeyDates(const std::vector<row>& rows, const std::vector<keyDate>& stored,
                              std::chrono::sys_days today, collector& errs);
rowPlan<contact> planContacts(const std::vector<row>& rows, const std::vector<contact>& stored, collector& errs,
                              const contactKind& kind);
std::string dateProblem(bool blank, std::chrono::sys_days today, const keyDate& kd);
std::string detectPlatform(std::string_view address);
std::string normalizeURL(std::string_view s);
bool webLink(std::string_view s);
bool emailLike(std::string_view s);
bool phoneLike(std::string_view s);
std::vector<std::string> decodeAliases(std::string_view stored);
std::string encodeAliases(const std::vector<std::string>& list);

// Key-date kinds in vocabulary order and their labels.
const std::vector<std::string>& keyDateKinds();
const std::map<std::string, std::string>& keyDateLabels();
// The place of the kind in keyDateKinds(), which sorts one person's key dates on the same day. It
// is negative for a kind outside the vocabulary, and upcomingKinds validates by that.
int kindRank(std::string_view kind);

// --- saving and loading ---
Result<std::string> apply(const Store& s, const db::Tx& tx, const std::string& id, const plan& p);
Result<std::map<std::string, person>> load(const db::Tx& tx, const std::vector<std::string>& ids);
Result<std::optional<person>> loadOne(const db::Tx& tx, const std::string& id);
// Unlike loadOne it has no empty result: a person it can't give is an error, which handlers pass
// on with TRY.
Result<person> liveOne(const db::Tx& tx, const std::string& id);
velmo::Error constraintProblem(const velmo::Error& err);
api::Person personJSON(const person& p, const std::optional<api::Avatar>& avatar);
api::KeyDate keyDateJSON(const keyDate& k);

// --- positions ---
Status planPositions(const Store& s, const db::Tx& tx, const std::vector<row>& rows,
                     const std::vector<position>& stored, collector& errs, positionPlan& out);
Result<bool> applyPositions(const Store& s, const db::Tx& tx, const std::string& personID, const positionPlan& p);
Status loadPositions(const db::Tx& tx, std::map<std::string, person>& people, const std::string& marks,
                     std::span<const db::Arg> args);
api::Position positionJSON(const position& p);
// DeleteUnused of the companies store, when there is one.
Status deleteUnusedCompanies(const Store& s, const db::Tx& tx, const std::vector<std::string>& ids);

// --- links ---
struct link {
  std::string id, personID, relatedID, kind;
  OptText note;
  std::int64_t created = 0, updated = 0;

  void normalize();
  // A link reads differently from its two ends. LinkedTo looks the returned key up in linkRoles()
  // and shows the key itself when there is no entry.
  std::string roleOf(std::string_view viewer) const;
  api::PersonLink json() const;
};
struct linkRole {
  std::string label, inverse;
  bool stored = false;
};
const std::map<std::string, linkRole, std::less<>>& linkRoles();
// Takes the query's Result unopened, so a caller can pass tx.Query(...) straight in, as undoLinks
// does. The rows must have been selected with kLinkColumns.
Result<std::vector<link>> scanLinks(Result<db::Rows> rows);
Result<std::vector<link>> linksByID(const db::Tx& tx, const std::vector<std::string>& ids);
Result<link> liveLink(const db::Tx& tx, const std::string& id);
Result<std::vector<link>> liveLinksOf(const db::Tx& tx, const std::vector<std::string>& ids);
Status bumpPeople(const db::Tx& tx, const std::vector<std::string>& ids);
// Qualified by table because people also has id, created_at and updated_at, which would be
// ambiguous in a join. Rows are read by position, so a change of order here has to reach scanLinks
// too.
inline constexpr std::string_view kLinkColumns =
    "person_links.id, person_links.person_id, person_links.related_person_id, person_links.kind, person_links.note, "
    "person_links.created_at, person_links.updated_at";

// --- search ---
Status refreshSearch(const db::Tx& tx, const std::string& id);
Status deleteSearch(const db::Tx& tx, const std::string& id);
std::vector<std::string> phoneSearchForms(std::string_view number);
std::string nameWords(std::string_view name);

// --- key dates ---
struct upcoming {
  keyDate kd;
  std::string personID, personName, sortKey;
  std::chrono::sys_days date;
  // Years from the key date's own year to that of `date`; unset without a year or when the
  // difference isn't above 0.
  std::optional<std::int64_t> years;
};
Result<std::vector<upcoming>> upcomingKeyDates(const db::Tx& tx, std::chrono::sys_days from, int days,
                                               const std::optional<std::vector<std::string>>& kinds);
Result<std::vector<api::UpcomingKeyDate>> upcomingJSON(const Store& s, const db::Tx& tx,
                                                       const std::vector<upcoming>& list);
std::chrono::sys_days inYear(int month, int day, int year);
std::chrono::sys_days nextOn(int month, int day, std::chrono::sys_days from);
std::vector<std::pair<int, int>> annualKeys(std::chrono::sys_days from, std::chrono::sys_days to);

// --- shared helpers ---
std::string trimBlanks(std::string_view s);
// Unlike std::isdigit this ignores the locale and is defined for negative char values, so bytes of
// UTF-8 text need no cast.
inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace velmo::people
