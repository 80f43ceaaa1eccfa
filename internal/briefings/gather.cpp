// The numbered inputs of a person's briefing.
#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "base/encoding.hpp"
#include "briefings/briefings.hpp"
#include "briefings/internal.hpp"
#include "facts/facts.hpp"
#include "insights/store.hpp"
#include "people/people.hpp"
#include "tasks/tasks.hpp"
#include "text/text.hpp"
#include "vocab/vocab.hpp"
#include "zones/convert.hpp"

namespace velmo::briefings {

namespace {

constexpr std::int64_t kDay = 86'400'000;
// The limits count characters, not bytes. With lines at the full 600, the total is reached first:
// 26 lines make 15,600 and a 27th would pass 16,000.
constexpr std::size_t kInputs = 80, kLine = 600, kTotal = 16'000;
// Insights taken per linked person; the person's own have no such cap.
constexpr int kPerLinked = 3;

// Sunday comes first because c_encoding() numbers it 0.
constexpr std::array<const char*, 7> kWeekdays = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                                  "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};

// "Friday 6 March".
std::string dayMonth(std::chrono::sys_days d) {
  std::chrono::year_month_day ymd(d);
  std::chrono::weekday wd(d);
  return fmt::format("{} {} {}", kWeekdays[wd.c_encoding()], unsigned(ymd.day()), kMonths[unsigned(ymd.month()) - 1]);
}

// Accepts exactly YYYY-MM-DD. Other shapes, an empty text and days that don't exist give nullopt.
std::optional<std::chrono::sys_days> parseDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  for (std::size_t i : {0, 1, 2, 3}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    y = y * 10 + (s[i] - '0');
  }
  for (std::size_t i : {5, 6}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    m = m * 10 + unsigned(s[i] - '0');
  }
  for (std::size_t i : {8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    d = d * 10 + unsigned(s[i] - '0');
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // Digits alone don't make a date: 2027-02-29 gets this far and is refused here.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days(ymd);
}

// Zero padding makes text order equal date order, which the comparisons with deadlines and event
// days in Gather rely on.
std::string iso(std::chrono::sys_days d) {
  std::chrono::year_month_day ymd(d);
  return fmt::format("{:04}-{:02}-{:02}", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
}

// Counts the bytes that don't continue a UTF-8 sequence (10xxxxxx), so "é" is two bytes but one
// character.
std::size_t runes(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The text in double quotes, with backslash escapes.
std::string inQuotes(std::string_view s) {
  std::string out = "\"";
  // Unsigned, because with a signed char the bytes of non-ASCII letters would be negative and be
  // escaped as control characters below.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", unsigned(c));
        else
          out += char(c);
    }
  }
  return out + "\"";
}

// The removed and covered sources of the person's earlier briefings.
struct resolutions {
  // A removed source is held back by key alone, whatever its content becomes.
  std::set<std::string> removed;
  // For a covered source, the fingerprints it had when covered. Another fingerprint under the same
  // key lets the source through again.
  std::map<std::string, std::set<std::string>> covered;
  bool operator()(const std::string& key, const std::string& fingerprint) const {
    // An input without a key has no source to match and is let through.
    if (key.empty()) return false;
    if (removed.contains(key)) return true;
    auto it = covered.find(key);
    return it != covered.end() && it->second.contains(fingerprint);
  }
};

// Reads the person's resolutions once, so that checking an input needs no further query. Whatever
// isn't "removed" counts as covered.
Result<resolutions> resolved(const db::Tx& tx, const std::string& person) {
  resolutions r;
  auto rows = TRY(tx.Query("SELECT source_key, resolution, coalesce(fingerprint, '') FROM briefing_resolutions "
                           "WHERE person_id = ?",
                           person));
  while (TRY(rows.Next())) {
    std::string key, resolution, fp;
    TRY(rows.Scan(key, resolution, fp));
    if (resolution == "removed")
      r.removed.insert(key);
    else
      r.covered[key].insert(fp);
  }
  return r;
}

struct mentionCount {
  std::int64_t count = 0, latest = 0;
};
// Counts mentions in undeleted notes created at or after `since`; latest is 0 when there are none.
Result<mentionCount> mentions(const db::Tx& tx, const std::string& person, std::int64_t since) {
  mentionCount m;
  TRY(tx.QueryRow("SELECT count(*), coalesce(max(n.created_at), 0) FROM mentions m JOIN notes n ON n.id = m.note_id "
                  "WHERE m.person_id = ? AND n.deleted_at IS NULL AND n.created_at >= ?",
                  person, since)
          .Scan(m.count, m.latest));
  return m;
}

// An insight about a person (or someone linked to them) that still matters.
bool current(std::chrono::sys_days today, std::int64_t now, const insights::About& a) {
  if (a.Lifespan == "lasting") return true;
  if (a.Lifespan == "until_date") {
    // ISO dates compare as text and an empty one sorts first, so this is the latest date given. If
    // none is set, parsing fails and the insight is dropped.
    std::string last = std::max({a.EventOn, a.EventUntil, a.CheckOn});
    auto d = parseDay(last);
    // Three days of grace: an event on 7 March is still kept on 10 March and gone on 11 March.
    return d && today <= *d + std::chrono::days(3);
  }
  // Other lifespans last 30 days from the note's creation.
  return a.NoteCreatedAt >= now - 30 * kDay;
}

// "28 Jan", with the year added when it isn't the current one: "28 Jan 2026".
std::string shortDay(std::chrono::sys_days d, std::chrono::sys_days today) {
  std::chrono::year_month_day ymd(d), t(today);
  std::string s = fmt::format("{} {}", unsigned(ymd.day()), std::string_view(kMonths[unsigned(ymd.month()) - 1]).substr(0, 3));
  if (ymd.year() != t.year()) s += fmt::format(" {}", int(ymd.year()));
  return s;
}

}  // namespace

// The calendar day in the zone: 23:30 UTC on 9 March is already 10 March in Berlin. The result
// holds a local date in a sys_days, so it must not be used as a moment in UTC.
std::chrono::sys_days dayOf(std::int64_t millis, const date::time_zone* zone) {
  auto at = date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(millis));
  auto local = date::floor<date::days>(zones::ToLocal(zone, at));
  return std::chrono::sys_days(std::chrono::days(local.time_since_epoch().count()));
}

std::string dayText(std::chrono::sys_days d) {
  return fmt::format("{} {}", dayMonth(d), int(std::chrono::year_month_day(d).year()));
}

// Text that isn't a valid date is returned as it stands rather than lost from the line.
std::string dateText(std::string_view s) {
  auto d = parseDay(s);
  return d ? dayText(*d) : std::string(s);
}

// "A", "A and B", "A, B and C"; empty for no names.
std::string joinNames(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  std::string out = names[0];
  for (std::size_t i = 1; i < names.size(); ++i) out += (i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

std::string cut(std::string_view s, std::size_t n) {
  if (runes(s) <= n) return std::string(s);
  // One character is kept free for the ellipsis. Trimming spaces before it can make the result
  // shorter still.
  std::string head = text::CapRunes(s, int(n - 1));
  return std::string(text::TrimSpace(head)) + "…";
}

// Keys and fingerprints stored in resolutions are built with this, so changing the format would
// stop earlier covers and removals from matching.
std::string digest(std::initializer_list<std::string_view> parts) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Failure is thrown, not returned as a Result; the unique_ptr frees the context on that way out
  // too.
  if (!c || !EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr)) throw std::bad_alloc();
  bool first = true;
  for (auto p : parts) {
    // Length 1 takes in the literal's terminating zero byte. Without a separator, "ab", "c" and
    // "a", "bc" would give the same digest.
    if (!first) EVP_DigestUpdate(c.get(), "", 1);
    first = false;
    EVP_DigestUpdate(c.get(), p.data(), p.size());
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(c.get(), md, &n);
  return Hex(std::string_view(reinterpret_cast<const char*>(md), n));
}

// Collects candidates source by source into `all`, leaving out resolved ones, then sorts them by
// rank and numbers those that fit the limits. The sources set the ranks, from 0 for what is most
// pressing to 9 for the bare count of mentions. `found` turns true on the last step, so both early
// returns report false.
Result<Store::gathered> Store::Gather(const db::Tx& tx, const std::string& personID, const std::string& briefingID,
                                      bool insightsOn, const date::time_zone* zone) const {
  gathered out;
  Gathered& g = out.g;
  g.PersonID = personID;
  bool me = false;
  {
    auto st = tx.QueryRow("SELECT name, is_me FROM people WHERE id = ? AND deleted_at IS NULL", personID).Scan(g.Name, me);
    if (!st) {
      // A missing person is an ordinary outcome; other database errors are passed on.
      if (st.error().Is(db::ErrNoRows())) return out;
      return velmo::Fail(st.error());
    }
    if (me) return out;
  }
  if (!zone) zone = date::locate_zone("UTC");
  // Taken once, so that ages, "new" and "overdue" are judged against the same moment.
  const std::int64_t now = db::Millis(tx.Now());
  g.Today = dayOf(now, zone);
  const std::string todayISO = iso(g.Today);

  std::int64_t last = 0;
  // The briefing being prepared is excluded so that it can't serve as its own predecessor. Failed
  // ones don't count either.
  TRY(tx.QueryRow("SELECT coalesce(max(created_at), 0) FROM briefings WHERE person_id = ? AND state = 'ready' AND id <> ?",
                  personID, briefingID)
          .Scan(last));
  // "New" means since the last ready briefing, or within 30 days when there is none; Since stays
  // unset in that case.
  std::int64_t threshold = now - 30 * kDay;
  if (last >= 1) threshold = last, g.Since = last;

  auto isResolved = TRY(resolved(tx, personID));
  std::vector<Input> all;
  auto add = [&](Input in) {
    if (!isResolved(in.Key, in.Fingerprint)) all.push_back(std::move(in));
  };

  // Delegated tasks.
  std::set<std::string> delegated;
  for (const auto& t : TRY(tasks::DelegatedTo(tx, personID, now - 30 * kDay))) {
    delegated.insert(t.ID);
    // The fingerprint holds status and deadline: a covered task comes back when it is completed or
    // its deadline moves, but not when its title is edited.
    Input in{.Type = "task", .Key = "task:" + t.ID, .Fingerprint = digest({t.Status, t.DeadlineOn}), .Label = "Task",
             .TaskID = t.ID};
    std::vector<std::string> details;
    if (t.Status == "open") {
      in.Open = true, in.rank = 1;
      details.push_back("open");
      // Overdue starts the day after the deadline: on 10 March, a deadline of 9 March is overdue
      // and one of 10 March isn't.
      if (!t.DeadlineOn.empty())
        details.push_back("deadline " + dateText(t.DeadlineOn) + (t.DeadlineOn < todayISO ? ", overdue" : ""));
      in.New = t.Created >= threshold;
    } else {
      in.rank = 8;
      in.New = t.CompletedAt >= threshold;
      details.push_back("completed on " + dayText(dayOf(t.CompletedAt, zone)));
    }
    if (in.New) details.push_back("new");
    std::string joined;
    for (const auto& d : details) joined += (joined.empty() ? "" : "; ") + d;
    in.Line = fmt::format("Task you delegated to {} ({}): {}", g.Name, joined, t.Title);
    add(std::move(in));
  }

  if (insightsOn) {
    g.InsightsUsed = true;
    auto linked = TRY(people::LinkedTo(tx, personID));
    std::vector<std::string> ids{personID};
    std::map<std::string, const people::Linked*> byID;
    // byID points into `linked`, which must stay alive and unchanged while the insights are read.
    for (const auto& l : linked) ids.push_back(l.ID), byID[l.ID] = &l;
    auto kinds = vocab::Labels("insight_kinds");
    auto noteKinds = vocab::Labels("note_kinds");
    std::map<std::string, int> counted;
    for (const auto& a : TRY(insights::AboutPeople(tx, ids, now - 90 * kDay))) {
      if (!current(g.Today, now, a)) continue;
      if (std::any_of(a.SameTasks.begin(), a.SameTasks.end(), [&](const auto& t) { return delegated.contains(t); }))
        continue;
      const people::Linked* other = nullptr;
      // The person's own insights come first: if they are among the subjects, nobody else is
      // looked at. Otherwise the first linked subject takes the insight and it counts towards that
      // one's cap.
      if (std::find(a.People.begin(), a.People.end(), personID) == a.People.end()) {
        for (const auto& p : a.People)
          if (auto it = byID.find(p); it != byID.end()) {
            other = it->second;
            break;
          }
        if (!other || counted[other->ID] >= kPerLinked) continue;
      }
      // The key rests on note, kind and quote key, not on the text, and no fingerprint is set. A
      // change of wording alone therefore doesn't bring back a covered insight.
      Input in{.Type = "insight",
               .Open = a.Open,
               .Key = "insight:" + a.NoteID + ":" + a.Kind + ":" + digest({a.QuoteKey}),
               .NoteID = a.NoteID};
      in.New = a.NoteCreatedAt >= threshold;
      std::vector<std::string> details;
      if (auto k = kinds.find(a.Kind); k != kinds.end()) details.push_back(text::Lower(k->second));
      if (a.Open) details.push_back("still open");
      if (!a.EventOn.empty()) {
        std::string h = "happens " + dateText(a.EventOn);
        if (!a.EventUntil.empty() && a.EventUntil != a.EventOn) h += " to " + dateText(a.EventUntil);
        details.push_back(h);
        // Strictly after today, so something happening today isn't upcoming.
        if (a.EventOn > todayISO) in.Upcoming = true;
      }
      bool due = false;
      if (!a.CheckOn.empty()) {
        details.push_back("raise it again on " + dateText(a.CheckOn));
        // A check date of today is due already, and one after today makes the insight upcoming
        // instead.
        due = a.CheckOn <= todayISO;
        if (a.CheckOn > todayISO) in.Upcoming = true;
      }
      if (in.New) details.push_back("new");
      std::string joined;
      for (const auto& d : details) joined += (joined.empty() ? "" : "; ") + d;
      std::string kindLabel;
      if (auto k = noteKinds.find(a.NoteKind); !a.NoteKind.empty() && k != noteKinds.end()) kindLabel = k->second;
      std::string source = (a.NoteKind.empty() ? std::string("From a note") : "From a " + kindLabel + " note") +
                           " written on " + dayText(dayOf(a.NoteCreatedAt, zone));
      // The first of these that exists: the note's kind, its title cut to 40 characters, or plain
      // "Note", giving for example "Note, 28 Jan".
      std::string label = !kindLabel.empty() ? kindLabel : !a.NoteTitle.empty() ? cut(a.NoteTitle, 40) : "Note";
      in.Label = label + ", " + shortDay(dayOf(a.NoteCreatedAt, zone), g.Today);
      if (other) {
        in.PersonID = other->ID, in.Relationship = other->Role, in.rank = 7;
        in.Line = fmt::format("About {}, {}'s {} (not about {}). {} ({}): {}", other->Name, g.Name, other->Role, g.Name,
                              source, joined, a.Text);
        // Counted only if it will be added. With Ben's newest of five insights removed, the next
        // three fill his places.
        if (!isResolved(in.Key, in.Fingerprint)) ++counted[other->ID];
      } else {
        // The first match wins: open and due 0, open 2, new 3, upcoming 4, the rest 5. Rank 1 is
        // left to open delegated tasks, so an insight to raise by today goes before them.
        in.rank = a.Open && due ? 0 : a.Open ? 2 : in.New ? 3 : in.Upcoming ? 4 : 5;
        in.Line = fmt::format("{} ({}): {}", source, joined, a.Text);
      }
      add(std::move(in));
    }
  } else {
    // Without insights the list carries a bare count instead. It is pushed past the resolution
    // check, having no key, and ranks last.
    auto m = TRY(mentions(tx, personID, now - 90 * kDay));
    if (m.count > 0)
      all.push_back(Input{
          .Type = "notes",
          .Line = fmt::format("{} {} {} in the last {} days, the latest written on {}. What they say isn't available.",
                              m.count, m.count == 1 ? "note mentions" : "notes mention", g.Name, 90,
                              dayText(dayOf(m.latest, zone))),
          .New = m.latest >= threshold,
          .Label = "Notes",
          .rank = 9});
  }

  for (const auto& k : TRY(people::KeyDatesComing(tx, personID, g.Today, 30))) {
    std::string line = fmt::format("{}'s {} is on {}", g.Name, text::Lower(k.Label), dayMonth(k.On));
    if (k.Years >= 1) line += fmt::format(" ({} years)", k.Years);
    // The date is part of the key, so covering or removing this year's occurrence doesn't hide
    // next year's.
    add(Input{.Type = "key_date",
              .Line = line + ".",
              .Upcoming = true,
              .Key = "key_date:" + k.ID + ":" + iso(k.On),
              .Label = "Key dates",
              .rank = 4});
  }

  // Calling an empty std::function would throw, so without a source of meetings the section is
  // skipped.
  if (Meetings) {
    auto [events, more] = TRY(Meetings(tx, personID, 1));
    for (const auto& e : events) {
      // Escaping keeps a title with line breaks on a single line of the inputs.
      std::string line = fmt::format("Your next meeting with {}: {}", g.Name, inQuotes(e.title));
      // Timed events are converted to the zone; those with just a start day carry no clock time
      // and need no conversion.
      if (e.starts_at) {
        auto at = date::sys_seconds(std::chrono::seconds(e.starts_at->UnixSeconds()));
        auto local = zones::ToLocal(zone, at);
        auto day = date::floor<date::days>(local);
        // Time since local midnight, split for the clock: 545 minutes become 09:05.
        auto tod = date::hh_mm_ss(std::chrono::duration_cast<std::chrono::minutes>(local - day));
        line += fmt::format(" on {} at {:02}:{:02}", dayMonth(std::chrono::sys_days(std::chrono::days(day.time_since_epoch().count()))),
                            tod.hours().count(), tod.minutes().count());
      } else if (e.start_on) {
        line += " on " + dayMonth(e.start_on->days());
      }
      std::vector<std::string> others;
      // An attendee with no person id is kept as one of the others.
      for (const auto& a : e.attendees)
        if (a.person_id.value_or("") != personID) others.push_back(a.name);
      if (!others.empty()) line += ", with " + joinNames(others);
      add(Input{.Type = "event", .Line = line + ".", .Upcoming = true, .Key = "event:" + e.key, .Label = "Meeting",
                .rank = 4});
    }
  }

  // The key is the label, so a removal also holds for later texts under it. The fingerprint takes
  // the whole text, before squeezing and cutting, so a change beyond the 300 characters shown
  // still brings a covered fact back.
  for (const auto& f : TRY(facts::Details(tx, personID)))
    add(Input{.Type = "fact",
              .Line = fmt::format("Fact about {}, {}: {}", g.Name, f.Label, cut(text::Squish(f.Text), 300)),
              .Key = "fact:" + f.LabelID,
              .Fingerprint = digest({f.Text}),
              .Label = "Facts",
              .rank = 6});

  // Stable, so equal ranks keep the order of gathering: in rank 4, insights, then key dates, then
  // the meeting.
  std::stable_sort(all.begin(), all.end(), [](const Input& a, const Input& b) { return a.rank < b.rank; });
  std::size_t total = 0;
  for (auto& in : all) {
    if (g.Inputs.size() == kInputs) break;
    in.Line = cut(in.Line, kLine);
    std::size_t n = runes(in.Line);
    // Skips this line but goes on, since a shorter one further down may still fit. At 15,512 a
    // line of 554 is passed over and one of 27 is taken.
    if (total + n > kTotal) continue;
    total += n;
    // Numbered after the skipping, so numbers run from 1 without gaps. Points refer to their
    // inputs by these numbers.
    in.N = std::int64_t(g.Inputs.size()) + 1;
    g.Inputs.push_back(std::move(in));
  }
  out.found = true;
  return out;
}

}  // namespace velmo::briefings
