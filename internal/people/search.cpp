// Finding people: the two search indexes and their fuzzy search, matching
// a free text or calendar attendees to one person, and the people a text
// names.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <utf8proc.h>

#include <algorithm>
#include <set>
#include <unordered_set>

#include "db/trigrams.hpp"
#include "people/internal.hpp"
#include "text/text.hpp"

namespace velmo::people {

namespace {

bool isSpaceOrVT(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

std::string digits(std::string_view s) {
  std::string out;
  for (char c : s)
    if (isDigit(c)) out += c;
  return out;
}

// The number without a trailing extension ("x12", " ext. 12").
std::string_view withoutExtension(std::string_view s) {
  // Peels the number from its end: digits, blanks, then a marker "x", "ext" or "ext." in either
  // case, then the blanks before it. "+1 5551234 x89" loses "89", "x" and the blank and leaves "+1
  // 5551234". With no trailing digits, or no marker before them, the text comes back whole, so a
  // plain "5551234" is kept although the first loop walks over all of it.
  std::size_t i = s.size();
  while (i > 0 && isDigit(s[i - 1])) --i;
  if (i == s.size()) return s;
  while (i > 0 && isSpaceOrVT(s[i - 1])) --i;
  const auto lower = [](char c) { return char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  std::size_t start;
  if (i >= 1 && lower(s[i - 1]) == 'x')
    start = i - 1;
  else if (i >= 4 && s[i - 1] == '.' && lower(s[i - 4]) == 'e' && lower(s[i - 3]) == 'x' && lower(s[i - 2]) == 't')
    start = i - 4;
  else if (i >= 3 && lower(s[i - 3]) == 'e' && lower(s[i - 2]) == 'x' && lower(s[i - 1]) == 't')
    start = i - 3;
  else
    return s;
  while (start > 0 && isSpaceOrVT(s[start - 1])) --start;
  return s.substr(0, start);
}

bool isSep(char c) { return isSpaceOrVT(c) || c == '.' || c == '/' || c == '-'; }

// The national part after "+CC" and a separator or "(0)", or none.
std::optional<std::string_view> nationalRest(std::string_view s) {
  if (s.empty() || s[0] != '+') return std::nullopt;
  // Country codes of three, two and one digits are tried, longest first, and one counts only if a
  // separator or "(0)" follows. "+44 (0) 20" fails at three digits because of the blank, matches
  // at two, and gives " 20". "+15551234" has no separator at any length, so there is no telling
  // where the code ends and the result is none.
  for (std::size_t k = 3; k >= 1; --k) {
    if (s.size() < 1 + k) continue;
    if (!std::all_of(s.begin() + 1, s.begin() + 1 + long(k), isDigit)) continue;
    std::size_t p = 1 + k, q = p;
    while (q < s.size() && isSep(s[q])) ++q;
    // "(0)" with blanks inside.
    std::size_t b = q;
    if (b < s.size() && s[b] == '(') {
      ++b;
      while (b < s.size() && isSpaceOrVT(s[b])) ++b;
      if (b < s.size() && s[b] == '0') {
        ++b;
        while (b < s.size() && isSpaceOrVT(s[b])) ++b;
        if (b < s.size() && s[b] == ')') return s.substr(b + 1);
      }
    }
    // A bracket that doesn't hold exactly one 0 is not skipped: the rest then begins at the
    // bracket, provided a separator came before it.
    if (q > p) return s.substr(q);
  }
  return std::nullopt;
}


}  // namespace

std::vector<std::string> phoneSearchForms(std::string_view number) {
  // The forms are the number as written, its digits without extension and, where the country code
  // can be split off, the national digits without and with a leading 0. Repeats are not removed:
  // "5551234" comes out twice, as written and as digits.
  std::vector<std::string> forms{std::string(number)};
  auto bare = withoutExtension(number);
  forms.push_back(digits(bare));
  if (auto rest = nationalRest(bare)) {
    auto national = digits(*rest);
    // One leading 0 is dropped so that both national forms start from the same digits: "+44 020
    // 7946" and "+44 20 7946" each give "207946" and "0207946".
    if (!national.empty() && national[0] == '0') national.erase(0, 1);
    if (!national.empty()) {
      forms.push_back(national);
      forms.push_back("0" + national);
    }
  }
  return forms;
}

// Reduces a name or a text to folded words with one blank between them. Namer compares names and
// texts only in this form, so both sides have to go through here.
std::string nameWords(std::string_view name) {
  std::string out;
  for (const auto& w : text::Words(text::Fold(name))) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Index rows ---------------------------------------------------------------------------

Status deleteSearch(const db::Tx& tx, const std::string& id) {
  // Both index tables use people.seq as their rowid, so the person's row must still exist when
  // this runs. For an unknown id the subselect is NULL, which equals nothing, and no row is
  // deleted.
  TRY(tx.Exec("DELETE FROM people_fts WHERE rowid = (SELECT seq FROM people WHERE id = ?)", id));
  TRY(tx.Exec("DELETE FROM people_trigrams WHERE rowid = (SELECT seq FROM people WHERE id = ?)", id));
  return {};
}

// Rebuilds both index rows of one person from what the tables hold at this moment, so it has to
// run after the changes it should pick up, in the same transaction. A missing person fails at the
// first read, before the index is touched.
Status refreshSearch(const db::Tx& tx, const std::string& id) {
  std::string name, aliases;
  TRY(tx.QueryRow("SELECT name, aliases FROM people WHERE id = ?", id).Scan(name, aliases));
  std::vector<std::string> details;
  {
    auto rows = TRY(tx.Query("SELECT address FROM email_addresses WHERE person_id = ? ORDER BY id", id));
    while (TRY(rows.Next())) {
      std::string a;
      TRY(rows.Scan(a));
      // The address goes in whole and again as its link words, so that a part such as the domain's
      // "post" finds the person too.
      details.push_back(a);
      details.push_back(text::LinkWords(a));
    }
  }
  {
    auto rows = TRY(tx.Query("SELECT number FROM phone_numbers WHERE person_id = ? ORDER BY id", id));
    while (TRY(rows.Next())) {
      std::string n;
      TRY(rows.Scan(n));
      for (auto& f : phoneSearchForms(n)) details.push_back(std::move(f));
    }
  }
  {
    auto rows = TRY(tx.Query("SELECT url FROM social_profiles WHERE person_id = ? ORDER BY id", id));
    while (TRY(rows.Next())) {
      std::string u;
      TRY(rows.Scan(u));
      details.push_back(text::LinkWords(u));
    }
  }
  // The old rows go first, since the inserts below reuse the same rowid and a person has one row
  // in each index.
  TRY(deleteSearch(tx, id));
  // Aliases are indexed in the name column together with the name. The trigram index gets this
  // text alone, so a misspelt name or alias can still be found, while addresses, phone numbers and
  // links are reached only through the word index.
  std::string names = name;
  for (const auto& a : decodeAliases(aliases)) names += " " + a;
  std::string joined;
  for (const auto& d : details) joined += (joined.empty() ? "" : " ") + d;
  auto folded = text::Fold(names);
  TRY(tx.Exec("INSERT INTO people_fts (rowid, name, details) VALUES ((SELECT seq FROM people WHERE id = ?), ?, ?)", id,
              folded, text::Fold(joined)));
  TRY(tx.Exec("INSERT INTO people_trigrams (rowid, name) VALUES ((SELECT seq FROM people WHERE id = ?), ?)", id,
              text::Padded(folded)));
  return {};
}

// Search ------------------------------------------------------------------------------

namespace {

// The least similarity a person found only through trigrams is kept at.
constexpr double kTrigramFloor = 0.3;

// A person found by either index. The score is the best similarity over the sort key and the
// aliases, with the lead for word hits added; edits is the smallest edit distance over the same
// texts and settles equal scores.
struct hit {
  std::string id, sortKey, aliases;
  bool prefix = false;
  double score = 0;
  int edits = 0;
};

}  // namespace

// Runs the word index first and the trigram index second, scores what they find against the folded
// query, sorts it and cuts it to the limit. A limit of 0 keeps everything.
Result<std::vector<std::string>> Search(const db::Tx& tx, std::string_view query, int limit) {
  auto folded = text::Fold(FirstRunes(query, 1000));
  // A blank query finds nobody instead of listing everyone.
  if (trimBlanks(folded).empty()) return std::vector<std::string>{};
  text::WordMatcher matcher(folded);
  std::vector<hit> kept;
  std::set<std::string> seen;
  std::unordered_set<std::int64_t> wordRows;
  std::vector<double> wordScores;
  const auto collect = [&](db::Rows& rows, bool prefix) -> Status {
    while (TRY(rows.Next())) {
      hit h;
      std::int64_t seq = 0;
      TRY(rows.Scan(h.id, h.sortKey, h.aliases, seq));
      // The first pass to find a person decides how they count. The word pass must therefore run
      // before the trigram pass, or a word hit would lose its lead and could fall below the floor.
      if (!seen.insert(h.id).second) continue;
      h.prefix = prefix;
      h.score = matcher.Similarity(h.sortKey);
      h.edits = text::MinEdits(folded, h.sortKey);
      // A person called by an alias is ranked by that alias, not by how far their full name is
      // from the query.
      for (const auto& a : decodeAliases(h.aliases)) {
        auto fa = text::Fold(a);
        h.score = std::max(h.score, matcher.Similarity(fa));
        h.edits = std::min(h.edits, text::MinEdits(folded, fa));
      }
      // The floor applies to trigram hits only. A word hit may come from an address or a phone
      // number, where the name resembles the query hardly at all, and still has to stay.
      if (!h.prefix && h.score < kTrigramFloor) continue;
      if (h.prefix) {
        // Word hits lead by 0.1: one of similarity 0.5 counts as 0.6 and goes before a trigram hit
        // of 0.55. The score is recorded with the lead included, as the sort will see it, for the
        // decision on the trigram pass.
        h.score += 0.1;
        wordRows.insert(seq);
        wordScores.push_back(h.score);
      }
      kept.push_back(std::move(h));
    }
    return {};
  };
  if (auto expr = text::PrefixQuery(folded); !expr.empty()) {
    auto rows = TRY(tx.Query("SELECT p.id, p.sort_key, p.aliases, p.seq FROM people_fts f JOIN people p ON p.seq = "
                             "f.rowid WHERE people_fts MATCH ? AND p.deleted_at IS NULL",
                             expr));
    TRY(collect(rows, true));
  }
  // The trigram hits: the first 200 rows of the trigram index in rank
  // order, ranked only when counting their trigrams cannot tell which of
  // them matter. With "me" Me comes first whatever else is found, so the
  // word hits' lead is not relied on.
  db::TrigramPass pass{"people_trigrams", text::TrigramPhrases(folded), kTrigramFloor, 200};
  // There are three outcomes: a list of rows to fetch without ranking, an empty list when there is
  // nothing to add, and no value when the ranked query has to run.
  auto known = TRY(db::UnrankedTrigramRows(tx, pass, wordRows, wordScores,
                                           trimBlanks(folded) == "me" ? 0 : limit));
  if (known && !known->empty()) {
    auto rows = TRY(tx.Query("SELECT p.id, p.sort_key, p.aliases, p.seq FROM people p WHERE p.seq IN (SELECT value "
                             "FROM json_each(?)) AND p.deleted_at IS NULL",
                             fmt::format("[{}]", fmt::join(*known, ","))));
    TRY(collect(rows, false));
  } else if (!known) {
    // The 200 rows are taken before the join drops deleted people, so index rows of deleted people
    // use up places among them.
    auto rows = TRY(tx.Query("SELECT p.id, p.sort_key, p.aliases, p.seq FROM (SELECT rowid, rank FROM people_trigrams "
                             "WHERE people_trigrams MATCH ? ORDER BY rank LIMIT 200) t JOIN people p ON p.seq = "
                             "t.rowid WHERE p.deleted_at IS NULL ORDER BY t.rank",
                             text::TrigramQuery(folded)));
    TRY(collect(rows, false));
  }
  // Better score first, then fewer edits, then sort key. The id comes last so that two people with
  // the same name keep a fixed order from one search to the next.
  std::sort(kept.begin(), kept.end(), [](const hit& a, const hit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.edits != b.edits) return a.edits < b.edits;
    if (a.sortKey != b.sortKey) return a.sortKey < b.sortKey;
    return a.id < b.id;
  });
  std::vector<std::string> out;
  std::string me;
  // The owner is put first even if neither index found them, and is skipped below if one did, so
  // they appear once.
  if (trimBlanks(folded) == "me") {
    if (auto owner = TRY(LoadMe(tx))) {
      me = owner->ID;
      out.push_back(me);
    }
  }
  for (auto& h : kept)
    if (h.id != me) out.push_back(std::move(h.id));
  // The cut comes after the owner is placed, so the owner uses one of the places: "me" with limit
  // 1 gives the owner alone.
  if (limit > 0 && out.size() > std::size_t(limit)) out.resize(std::size_t(limit));
  return out;
}

// Matching ---------------------------------------------------------------------------

Result<Attendees> MatchAttendees(const db::Tx& tx, const std::vector<std::string>& emails,
                                 const std::vector<std::string>& sortKeys) {
  // The keys are compared as they come: addresses must already be lower-cased and names folded
  // like sort keys. A key held by no live person, or by more than one, is left out of its map, so
  // callers can't tell the two cases apart.
  Attendees out;
  const auto run = [&](std::string_view sql, const std::vector<std::string>& list,
                       std::map<std::string, std::string>& into) -> Status {
    if (list.empty()) return {};
    auto json = TRY(api::json::Marshal(list));
    auto rows = TRY(tx.Query(sql, json));
    while (TRY(rows.Next())) {
      std::string key, id;
      std::int64_t n = 0;
      TRY(rows.Scan(key, id, n));
      if (n == 1) into.emplace(std::move(key), std::move(id));
    }
    return {};
  };
  TRY(run("SELECT lower(e.address), min(p.id), count(DISTINCT p.id) FROM email_addresses e JOIN people p ON p.id = "
          "e.person_id WHERE p.deleted_at IS NULL AND lower(e.address) IN (SELECT value FROM json_each(?)) GROUP BY "
          "lower(e.address)",
          emails, out.ByEmail));
  TRY(run("SELECT sort_key, min(id), count(*) FROM people WHERE deleted_at IS NULL AND sort_key IN (SELECT value FROM "
          "json_each(?)) GROUP BY sort_key",
          sortKeys, out.ByName));
  return out;
}

// Tries the text as an address, then as a full name, then as an alias, and gives an empty match
// when the answer isn't a single person.
Result<Matched> Match(const db::Tx& tx, std::string_view raw) {
  auto t = text::Squish(raw);
  if (t.empty()) return Matched{};
  if (t.find('@') != std::string::npos) {
    auto address = text::LowerASCII(t);
    auto m = TRY(MatchAttendees(tx, {address}, {}));
    // An address that is unknown or shared is not the end: the text goes on to be tried as a name
    // and an alias.
    if (auto it = m.ByEmail.find(address); it != m.ByEmail.end()) return Matched{it->second, ""};
  }
  auto folded = text::Fold(t);
  std::int64_t n = 0;
  std::string id;
  // min() over no rows is NULL, which coalesce turns into text so that it can be scanned into a
  // string.
  TRY(tx.QueryRow("SELECT count(*), coalesce(min(id), '') FROM people WHERE deleted_at IS NULL AND sort_key = ?", folded)
          .Scan(n, id));
  if (n == 1) return Matched{id, ""};
  // Two people of the same name end the search here. An alias is not used to choose between them,
  // even if one of them also has the name as an alias.
  if (n > 1) return Matched{};
  Matched found;
  int owners = 0;
  auto rows = TRY(tx.Query("SELECT id, aliases FROM people WHERE deleted_at IS NULL AND aliases <> '[]'"));
  while (TRY(rows.Next())) {
    std::string pid, aliases;
    TRY(rows.Scan(pid, aliases));
    for (const auto& a : decodeAliases(aliases)) {
      if (text::Fold(a) != folded) continue;
      // The first owner is remembered with the alias as they wrote it; a second owner makes the
      // result empty at the end.
      if (++owners == 1) found = Matched{pid, a};
      // A person counts once, even if two of their aliases fold to the same text, such as "Sam"
      // and "SAM".
      break;
    }
  }
  return owners == 1 ? found : Matched{};
}

// Gives a person's keys in the form MatchAttendees compares: lower-cased addresses and the sort
// key. It fails for a deleted person.
Result<Keys> MatchKeys(const db::Tx& tx, const std::string& id) {
  auto p = TRY(liveOne(tx, id));
  Keys out;
  for (const auto& c : p.contacts[kEmails]) out.Emails.push_back(text::LowerASCII(c.value));
  out.SortKey = p.sortKey;
  return out;
}

// Naming --------------------------------------------------------------------------------

Result<Namer> LoadNamer(const db::Tx& tx, const std::string& id) {
  Namer n;
  {
    // The owner is left out, so a text that names them yields nothing. With an id the namer knows
    // that one person only.
    std::string sql = "SELECT id, name FROM people WHERE deleted_at IS NULL AND is_me = 0";
    if (!id.empty()) sql += " AND id = ?";
    sql += " ORDER BY id";
    std::vector<db::Arg> args;
    if (!id.empty()) args.emplace_back(id);
    auto rows = TRY(tx.QueryArgs(sql, args));
    while (TRY(rows.Next())) {
      Namer::entry e;
      TRY(rows.Scan(e.id, e.name));
      auto words = nameWords(e.name);
      // Only names of two words or more get a key. Someone called just "Cher" is found by address
      // alone, not by the bare word.
      if (words.find(' ') != std::string::npos) e.key = std::move(words);
      n.people_.push_back(std::move(e));
    }
  }
  std::map<std::string, std::size_t> index;
  // Positions in people_ serve as handles from here on, in byEmail_ and in Find, so the vector
  // must not be reordered or shortened afterwards.
  for (std::size_t i = 0; i < n.people_.size(); ++i) index[n.people_[i].id] = i;
  std::map<std::string, std::string> owner;  // address -> person; "" when two people hold it
  std::vector<std::string> order;
  // This reads the addresses of all live people, the owner included, even when one id was asked
  // for. Otherwise an address shared with somebody outside the list would look like it belonged to
  // one person.
  auto rows = TRY(tx.Query("SELECT e.person_id, e.address FROM email_addresses e JOIN people p ON p.id = e.person_id "
                           "WHERE p.deleted_at IS NULL ORDER BY e.seq"));
  while (TRY(rows.Next())) {
    std::string pid, address;
    TRY(rows.Scan(pid, address));
    address = text::LowerSimple(trimBlanks(address));
    if (address.find('@') == std::string::npos) continue;
    // The same person holding an address twice changes nothing; a second holder clears the entry,
    // and a third leaves it cleared.
    auto [it, fresh] = owner.emplace(address, pid);
    if (fresh)
      order.push_back(address);
    else if (it->second != pid)
      it->second.clear();
  }
  for (const auto& address : order) {
    const auto& pid = owner[address];
    auto it = index.find(pid);
    // Drops shared addresses and those of people who aren't in the list, such as the owner.
    if (pid.empty() || it == index.end()) continue;
    n.byEmail_[address] = it->second;
    n.people_[it->second].emails.push_back(address);
  }
  for (auto& e : n.people_) std::sort(e.emails.begin(), e.emails.end());
  return n;
}

namespace {

bool localChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
         std::string_view(".!#$%&'*+/=?^_{|}~-`").find(c) != std::string_view::npos;
}
bool domainChar(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-'; }

// The e-mail addresses in a text, left to right, lower-cased.
std::vector<std::string> addressesIn(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    if (!localChar(s[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < s.size() && localChar(s[j])) ++j;
    // Without an "@" and a domain character after it, the whole run is skipped, since starting
    // later inside it would stop at the same place.
    if (j >= s.size() || s[j] != '@' || j + 1 >= s.size() || !domainChar(s[j + 1])) {
      i = j;
      continue;
    }
    std::size_t k = j + 1;
    while (k < s.size() && domainChar(s[k])) ++k;
    while (k + 1 < s.size() && s[k] == '.' && domainChar(s[k + 1])) {
      ++k;
      while (k < s.size() && domainChar(s[k])) ++k;
    }
    out.push_back(text::LowerASCII(s.substr(i, k - i)));
    i = k;
  }
  return out;
}

}  // namespace

std::vector<Naming> Namer::Find(std::string_view text) const {
  // Keyed by position in people_, so that hits by address and hits by name add up in one entry for
  // each person.
  std::map<std::size_t, Naming> found;
  const auto count = [&](std::size_t i, int n) {
    auto& f = found[i];
    f.ID = people_[i].id;
    f.Name = people_[i].name;
    f.Count += n;
    return &f;
  };
  if (!byEmail_.empty()) {
    for (const auto& a : addressesIn(text)) {
      auto it = byEmail_.find(a);
      if (it == byEmail_.end()) continue;
      auto* f = count(it->second, 1);
      // The first of the person's addresses in the text is the one reported; later ones only raise
      // the count.
      if (f->Email.empty()) f->Email = a;
    }
  }
  std::string words;
  for (std::size_t i = 0; i < people_.size(); ++i) {
    if (people_[i].key.empty()) continue;
    // The text is folded once, and only if somebody has a key. The blanks around both text and key
    // make the match one of whole words: " yan kee " isn't found in " yan keel ".
    if (words.empty()) words = " " + nameWords(text) + " ";
    const std::string needle = " " + people_[i].key + " ";
    // The next search starts on the blank that ends this occurrence, so a
    // name written twice in a row counts twice; the words themselves are
    // never shared between two occurrences.
    int n = 0;
    // In " ann ann ann " the key " ann ann " is found at 0 and the next search starts at 0 + 9 - 1
    // = 8, the blank before the third word, where it no longer fits: one occurrence.
    for (auto at = words.find(needle); at != std::string::npos; at = words.find(needle, at + needle.size() - 1)) ++n;
    if (n) count(i, n);
  }
  std::vector<Naming> out;
  for (auto& [i, f] : found) out.push_back(std::move(f));
  std::sort(out.begin(), out.end(), [](const Naming& a, const Naming& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.ID < b.ID;
  });
  return out;
}

// The folded names and the addresses that Find looks for. One-word names and shared addresses are
// absent, as Find would not report them either.
std::vector<std::string> Namer::Phrases() const {
  std::vector<std::string> out;
  for (const auto& e : people_) {
    if (!e.key.empty()) out.push_back(e.key);
    out.insert(out.end(), e.emails.begin(), e.emails.end());
  }
  return out;
}

}  // namespace velmo::people
