// The person input and its plan: reading the detail arrays, the aliases and
// the time zone, the field words of messages, and buildPlan.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>

#include "people/internal.hpp"
#include "text/text.hpp"
#include "zones/zones.hpp"

namespace velmo::people {

namespace {

// Strips only space, tab, newline and carriage return, the blanks JSON allows between tokens. The
// result points into the argument and must not outlive it.
std::string_view trimBlanksView(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The text of a JSON string value, or none when the value is no string.
std::optional<std::string> jsonString(std::string_view raw) {
  api::json::Reader r(raw);
  if (r.Peek() != api::json::Kind::String) return std::nullopt;
  std::string s;
  if (!r.String(s)) return std::nullopt;
  return s;
}

// Accepts text that is a whole number from end to end: "12" and "+12" give 12, while "12.0",
// "1e3", an empty text and a value beyond 64 bits give none. The plus is removed by hand because
// from_chars doesn't take one.
std::optional<std::int64_t> wholeNumber(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string trimBlanks(std::string_view s) { return std::string(trimBlanksView(s)); }

// Looks at presence, not content: a member sent as null counts too.
bool input::any() const {
  return name.Set || aliases.Set || avatar.Set || time_zone.Set || key_dates.Set || email_addresses.Set ||
         phone_numbers.Set || social_profiles.Set || positions.Set;
}

// The index is the one buildPlan uses to walk kContactKinds, so that table's order must agree with
// kEmails and kPhones; any other index means social profiles.
const api::Opt<api::RawJSON>& input::contactMember(std::size_t kind) const {
  return kind == kEmails ? email_addresses : kind == kPhones ? phone_numbers : social_profiles;
}

// Rows ---------------------------------------------------------------------------

const field* row::get(std::string_view name) const {
  auto it = fields.find(name);
  return it == fields.end() ? nullptr : &it->second;
}

// Returns the text and whether it was usable. An absent or null member is an acceptable empty
// text; only a value of another JSON type gives false.
std::pair<std::string, bool> row::str(std::string_view name) const {
  const field* f = get(name);
  if (!f || f->null) return {"", true};
  auto s = jsonString(f->raw);
  if (!s) return {"", false};
  return {std::move(*s), true};
}

// Returns the value, whether it was blank, and whether it was usable. 7, "7" and " +7 " all give
// 7; null, an absent member and "  " are blank; 7.5 and "x" are unusable.
std::tuple<std::int64_t, bool, bool> row::intField(std::string_view name) const {
  const field* f = get(name);
  if (!f || f->null) return {0, true, true};
  api::json::Reader r(f->raw);
  if (r.Peek() == api::json::Kind::Number) {
    auto v = wholeNumber(trimBlanksView(f->raw));
    // wholeNumber lets a plus through for numbers typed as strings, but a bare JSON number can't
    // have one.
    if (!v || trimBlanksView(f->raw).starts_with('+')) return {0, false, false};
    return {*v, false, true};
  }
  auto s = jsonString(f->raw);
  if (!s) return {0, false, false};
  auto t = trimBlanksView(*s);
  if (t.empty()) return {0, true, true};
  auto v = wholeNumber(t);
  if (!v) return {0, false, false};
  return {*v, false, true};
}

// Compares the raw JSON, so only an absent member, null or the empty string is blank; a string of
// spaces isn't.
bool row::blank(std::string_view name) const {
  const field* f = get(name);
  if (!f || f->null) return true;
  return trimBlanksView(f->raw) == "\"\"";
}

// Splits a detail array into rows whose values stay raw JSON until str or intField reads them. A
// wrong shape fails the whole call at once with a parameter error, while null gives no rows.
Result<std::vector<row>> parseRows(std::string_view name, const api::RawJSON& raw) {
  using api::json::Kind;
  const auto bad = [&] { return Fail(api::ParamError(name, "must be an array of objects")); };
  std::vector<row> out;
  api::json::Reader r(raw.text);
  if (r.Peek() == Kind::Null) return out;
  if (r.Peek() != Kind::Array || !r.BeginArray()) return bad();
  bool more = false;
  for (bool first = true;; first = false) {
    if (!r.NextElement(first, more)) return bad();
    if (!more) break;
    row rw;
    // Each element adds a row, even null, so the index equals the position in the array sent.
    rw.index = out.size();
    if (r.ConsumeNull()) {
      out.push_back(std::move(rw));
      continue;
    }
    if (r.Peek() != Kind::Object || !r.BeginObject()) return bad();
    bool members = false;
    for (bool firstMember = true;; firstMember = false) {
      std::string_view key;
      if (!r.NextMember(firstMember, key, members)) return bad();
      if (!members) break;
      std::string k(key);
      std::string_view value;
      if (!r.Skip(&value)) return bad();
      field f{true, trimBlanksView(value) == "null", std::string(value)};
      // When a member is repeated within a row, the last one wins.
      rw.fields.insert_or_assign(std::move(k), std::move(f));
    }
    if (const field* f = rw.get("id"); f && !f->null) {
      auto id = api::ID(api::RawJSON(f->raw));
      if (!id.ok) return Fail(api::ParamError(name, "has a row whose id isn't an id"));
      // A cleared id leaves the row without one, as if it hadn't been sent.
      if (!id.cleared) rw.id = id.id;
    }
    if (const field* f = rw.get("_destroy"); f && !f->null) {
      // Takes true and false as well as the strings "1" and "true"; any other string means false,
      // and a value of another type leaves the default.
      auto v = trimBlanksView(f->raw);
      if (v == "true" || v == "false")
        rw.destroy = v == "true";
      else if (auto s = jsonString(v))
        rw.destroy = *s == "1" || *s == "true";
    }
    out.push_back(std::move(rw));
  }
  return out;
}

// The collector ----------------------------------------------------------------------

void collector::Add(std::string_view field, std::string_view message) {
  // fields_ remembers the order in which fields first had a problem, and Err builds its sentence
  // in that order. The same message is kept once per field.
  auto it = m_.find(field);
  if (it == m_.end()) {
    fields_.emplace_back(field);
    it = m_.emplace(std::string(field), std::vector<std::string>{}).first;
  }
  if (std::find(it->second.begin(), it->second.end(), message) == it->second.end()) it->second.emplace_back(message);
}

const std::vector<std::string>* collector::Messages(std::string_view field) const {
  auto it = m_.find(field);
  return it == m_.end() ? nullptr : &it->second;
}

// Turns the collected problems into one error, or succeeds if there are none. One comma problem at
// aliases[2] reads "Alias 3 can’t contain a comma."; two problems are joined by "and", and more
// become "A, B, and C."
Status collector::Err() const {
  if (!Any()) return {};
  std::vector<std::string> items;
  for (const auto& f : fields_)
    for (const auto& msg : m_.find(f)->second) items.push_back(f == "base" ? msg : human_(f) + " " + msg);
  std::string sentence;
  if (items.size() == 1) {
    sentence = items[0];
  } else if (items.size() == 2) {
    sentence = items[0] + " and " + items[1];
  } else {
    for (std::size_t i = 0; i + 1 < items.size(); ++i) sentence += items[i] + ", ";
    sentence += "and " + items.back();
  }
  // Every field's words begin with an ASCII letter; a "base" message is
  // written capitalised already.
  if (!sentence.empty() && sentence[0] >= 'a' && sentence[0] <= 'z') sentence[0] = char(sentence[0] - 'a' + 'A');
  valid::Error e;
  e.Message = sentence + ".";
  // The details keep the raw field keys and bare messages; only the sentence uses the human words.
  e.Details.insert(m_.begin(), m_.end());
  std::string textMsg = "validation failed: " + e.Message;
  return Fail(velmo::Error::WithDetail(std::move(textMsg), std::move(e)));
}

// Gives the words for a field key, counting rows from 1: "key_dates[0].kind" becomes "Key date 1
// type" and "aliases[2]" becomes "Alias 3". Keys without a bracket, or with an unlisted name
// before it, go to Humanize.
std::string humanKey(std::string_view key) {
  struct named {
    std::string_view name, words, main;
  };
  // main is the member a row is chiefly about. It is left out of the words, so
  // "phone_numbers[1].number" is just "Phone number 2".
  static constexpr named kNamed[] = {
      {"key_dates", "Key date", "date"},     {"email_addresses", "Email address", "address"},
      {"phone_numbers", "Phone number", "number"}, {"social_profiles", "Social profile", "url"},
      {"positions", "Position", "id"},       {"aliases", "Alias", ""},
  };
  auto open = key.find('[');
  if (open == std::string_view::npos) return valid::Humanize(key);
  auto base = key.substr(0, open);
  const named* n = nullptr;
  for (const auto& c : kNamed)
    if (c.name == base) n = &c;
  if (!n) return valid::Humanize(key);
  auto rest = key.substr(open + 1);
  std::string_view index, member;
  // "0].kind" splits into the index "0" and the member "kind"; without a member, "2]" only loses
  // its bracket.
  if (auto close = rest.find("]."); close != std::string_view::npos) {
    index = rest.substr(0, close);
    member = rest.substr(close + 2);
  } else {
    index = rest;
    if (index.ends_with(']')) index.remove_suffix(1);
  }
  std::int64_t i = 0;
  std::from_chars(index.data(), index.data() + index.size(), i);
  std::string out = fmt::format("{} {}", n->words, i + 1);
  if (member.empty() || member == "id" || member == n->main) return out;
  std::string m = member == "kind" ? "type" : std::string(member);
  std::replace(m.begin(), m.end(), '_', ' ');
  return out + " " + m;
}

// Aliases ---------------------------------------------------------------------------

std::vector<std::string> decodeAliases(std::string_view stored) {
  std::vector<std::string> out;
  // Unreadable stored text counts as no aliases rather than an error.
  if (!api::json::Unmarshal(stored, out)) return {};
  return out;
}

std::string encodeAliases(const std::vector<std::string>& list) {
  auto s = api::json::Marshal(list);
  return s ? *s : "[]";
}

namespace {

// Reads the new alias list. A value that isn't an array of strings ends the call with a parameter
// error, while a bad alias is added to errs so that the other fields are still checked.
Result<std::vector<std::string>> planAliases(const api::RawJSON& raw, collector& errs) {
  using api::json::Kind;
  const auto bad = [] { return Fail(api::ParamError("aliases", "must be an array of strings")); };
  api::json::Reader r(raw.text);
  if (r.Peek() != Kind::Array || !r.BeginArray()) return bad();
  std::vector<std::string> kept;
  std::set<std::string> keys;
  bool more = false;
  // i counts the elements sent, including the skipped ones, so a message names the place the
  // caller used: in ["", "Al", "a,b"] the comma is reported at aliases[2].
  for (std::size_t i = 0;; ++i) {
    if (!r.NextElement(i == 0, more)) return bad();
    if (!more) break;
    if (r.Peek() != Kind::String) return bad();
    std::string s;
    if (!r.String(s)) return bad();
    auto alias = text::Squish(s);
    if (alias.empty()) continue;
    auto key = text::Fold(alias);
    // Blanks and repeats are dropped before the limit is tested, so ten different aliases plus a
    // repeat pass. Repeats are compared folded, and the first spelling stays.
    if (keys.contains(key)) continue;
    if (kept.size() == 10) {
      errs.Add("aliases", "has too many (maximum is 10)");
      break;
    }
    auto at = fmt::format("aliases[{}]", i);
    if (RuneCount(alias) > 50)
      errs.Add(at, "is too long (maximum is 50 characters)");
    else if (alias.find(',') != std::string::npos)
      errs.Add(at, "can\u2019t contain a comma");
    // An alias with a problem is kept as well; it does no harm because the problem in errs makes
    // buildPlan return an error instead of the plan.
    keys.insert(std::move(key));
    kept.push_back(std::move(alias));
  }
  return kept;
}

// (zone or none, ok), or the parameter error.
Result<std::pair<OptText, bool>> timeZoneValue(const api::Opt<api::RawJSON>& m) {
  if (m.Null) return std::pair<OptText, bool>{std::nullopt, true};
  auto s = jsonString(m.Value.text);
  if (!s) return Fail(api::ParamError("time_zone", "must be an IANA time zone or null"));
  auto t = trimBlanksView(*s);
  if (t.empty()) return std::pair<OptText, bool>{std::nullopt, true};
  // An unknown zone is reported through the flag, not as a parameter error, so the caller can
  // collect it with the other problems.
  if (zones::Name(t)) return std::pair<OptText, bool>{std::string(t), true};
  return std::pair<OptText, bool>{std::nullopt, false};
}

}  // namespace

// Compares the input with the stored person, or with an empty one when stored is null, and records
// what is to change. Malformed JSON values return at once through TRY; broken rules gather in errs
// and are returned together at the end. Members that weren't sent stay out of the plan.
Result<plan> buildPlan(const Store& s, const db::Tx& tx, const input& in, const person* stored,
                       std::chrono::sys_days today) {
  collector errs(humanKey);
  static const person kEmpty;
  const bool creating = stored == nullptr;
  const person& old = creating ? kEmpty : *stored;
  plan p;

  // Creating goes through the check even without a name, so a missing one is reported as blank; an
  // update that doesn't send a name leaves it alone.
  if (in.name.Set || creating) {
    auto name = in.name.Set && !in.name.Null ? text::Squish(in.name.Value) : std::string();
    if (name.empty())
      errs.Add("name", "can't be blank");
    else if (RuneCount(name) > 100)
      errs.Add("name", "is too long (maximum is 100 characters)");
    if (creating || name != old.name) p.name = std::move(name);
  }
  if (in.aliases.Set) {
    auto list = TRY(planAliases(in.aliases.Value, errs));
    // The lists are compared in order, so merely rearranging the aliases is a change.
    if (list != old.aliases) p.aliases = std::move(list);
  }
  if (in.avatar.Set) {
    // avatarSet with no avatar means removal: both null and an empty string end up so. Without the
    // flag that would look like a photo that wasn't mentioned.
    p.avatarSet = true;
    if (!in.avatar.Null) {
      auto v = jsonString(in.avatar.Value.text);
      if (!v) return Fail(api::ParamError("avatar", "must be an upload's signed_id or null"));
      if (!v->empty()) p.avatar = std::move(*v);
    }
  }
  if (in.time_zone.Set) {
    auto [zone, ok] = TRY(timeZoneValue(in.time_zone));
    if (!ok)
      errs.Add("time_zone", "is not included in the list");
    else if (!zone && old.isMe)
      errs.Add("time_zone", "can\u2019t be blank: yours sets the app\u2019s dates and times");
    else if (zone != old.timeZone) {
      // The flag tells a zone being cleared from one left as it was, since timeZone is none in
      // both cases. Only a change to Me's zone sets rezoned.
      p.timeZoneSet = true;
      p.timeZone = std::move(zone);
      p.rezoned = old.isMe;
    }
  }
  if (in.key_dates.Set) {
    auto rows = TRY(parseRows("key_dates", in.key_dates.Value));
    p.keyDates = planKeyDates(rows, old.keyDates, today, errs);
  }
  for (std::size_t k = 0; k < kContactKinds.size(); ++k) {
    const auto& m = in.contactMember(k);
    // A kind that wasn't sent keeps its plan empty, so sending only e-mail addresses plans nothing
    // for phone numbers or profiles.
    if (!m.Set) continue;
    auto rows = TRY(parseRows(kContactKinds[k].assoc, m.Value));
    p.contacts[k] = planContacts(rows, old.contacts[k], errs, kContactKinds[k]);
  }
  if (in.positions.Set) {
    auto rows = TRY(parseRows("positions", in.positions.Value));
    // Positions are the one part planned with the store and the transaction.
    TRY(planPositions(s, tx, rows, old.positions, errs, p.positions));
  }
  // Comes last, so one answer holds the problems of all the fields, and no plan is returned while
  // there are any.
  TRY(errs.Err());
  return p;
}

}  // namespace velmo::people
