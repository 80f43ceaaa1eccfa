#include "tasks/titles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

namespace velmo::tasks {

namespace {

// The full-text engine's rank (its bm25, without column weights).
constexpr double kK1 = 1.2, kB = 0.75;
// How many of the engine's best the misspelt words' pass keeps.
constexpr std::size_t kNearest = 200;
// A task found only by its trigrams needs this similarity; one found by
// its prefixes gets the bonus.
constexpr double kMinSimilarity = 0.3;
constexpr double kPrefixBonus = 0.1;
// Catching up reads at most this many changes (or a quarter of the tasks,
// when that is more); beyond, reading every task costs less.
constexpr std::int64_t kMostChanges = 4096;

// The first two characters of a word's first trigram: two blanks.
constexpr text::Trigram kWordStart = text::Trigram(' ') << 21 | text::Trigram(' ');

constexpr std::uint32_t kNoSlot = std::numeric_limits<std::uint32_t>::max();

// A slot's flags: gone, live, open, and holding a closing time.
constexpr std::uint8_t kSlotDead = 1, kSlotLive = 2, kSlotOpen = 4, kSlotClosed = 8;

// What the typeahead reads of a task, after its seq.
constexpr std::string_view kColumns =
    "tasks.id, tasks.title, tasks.status, tasks.closed_at, tasks.deadline_on, tasks.start_on, "
    "tasks.deleted_at IS NULL AND tasks.home_deleted = 0";

// Reads a row of a seq and kColumns; false when the columns are NULL (a
// task that is gone).
Result<bool> scanRow(db::Rows& rows, TitleRow& r) {
  std::optional<std::string> id, title, status;
  std::optional<bool> live;
  TRY(rows.Scan(r.seq, id, title, status, r.closedAt, r.deadline, r.start, live));
  if (!id) return false;
  r.id = std::move(*id);
  r.title = std::move(title).value_or("");
  r.status = std::move(status).value_or("");
  r.live = live.value_or(false);
  return true;
}

std::uint8_t flagsOf(const TitleRow& r) {
  return std::uint8_t((r.status == "open" ? kSlotOpen : 0) | (r.live ? kSlotLive : 0) | (r.closedAt ? kSlotClosed : 0));
}

// The id's first 24 bytes, big-endian and padded with zeros, so that two
// keys compare as the ids' beginnings do (ids made in one millisecond
// differ only near their ends).
std::array<std::uint64_t, 3> idKeyOf(std::string_view id) {
  std::array<std::uint64_t, 3> k{};
  for (std::size_t i = 0; i < 24; ++i)
    k[i / 8] |= std::uint64_t(i < id.size() ? static_cast<unsigned char>(id[i]) : 0) << (8 * (7 - i % 8));
  return k;
}

// YYYYMMDD of a "YYYY-MM-DD" text; 0 for any other text.
std::int32_t dayNumber(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return 0;
  std::int32_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 4 || i == 7) continue;
    if (s[i] < '0' || s[i] > '9') return 0;
    n = n * 10 + (s[i] - '0');
  }
  return n;
}

std::vector<text::Trigram> distinct(std::vector<text::Trigram> t) {
  std::sort(t.begin(), t.end());
  t.erase(std::unique(t.begin(), t.end()), t.end());
  return t;
}

}  // namespace

Result<std::int64_t> TitleIndex::Version(const db::Tx& tx) {
  std::int64_t v = 0;
  TRY(tx.QueryRow("SELECT coalesce(max(version), 0) FROM task_search_changes").Scan(v));
  return v;
}

Result<std::unique_ptr<TitleIndex>> TitleIndex::Read(const db::Tx& tx) {
  TitleIndex read;
  read.version_ = TRY(Version(tx));
  auto rows = TRY(tx.Query(fmt::format("SELECT tasks.seq, {} FROM tasks", kColumns)));
  TitleRow r;
  while (TRY(rows.Next()))
    if (TRY(scanRow(rows, r)))
      read.append(r.seq, r.id, text::Fold(r.title), flagsOf(r), r.closedAt, dayNumber(r.deadline.value_or("")),
                  dayNumber(r.start.value_or("")));
  return std::make_unique<TitleIndex>(read.rebuilt());
}

Result<std::optional<TitleChanges>> TitleIndex::ReadChanges(const db::Tx& tx, std::int64_t to) const {
  TitleChanges c{version_, to, {}};
  if (to <= version_) return std::optional(std::move(c));
  if (to - version_ > std::max(kMostChanges, tasks_ / 4)) return std::optional<TitleChanges>();
  std::int64_t first = 0;
  TRY(tx.QueryRow("SELECT coalesce(min(version), 0) FROM task_search_changes").Scan(first));
  if (first > version_ + 1) return std::optional<TitleChanges>();  // trimmed away
  auto rows = TRY(tx.Query(fmt::format("SELECT c.seq, {} FROM (SELECT DISTINCT seq FROM task_search_changes WHERE "
                                       "version > ? AND version <= ?) AS c LEFT JOIN tasks ON tasks.seq = c.seq",
                                       kColumns),
                           version_, to));
  while (TRY(rows.Next())) {
    TitleRow r;
    if (TRY(scanRow(rows, r)))
      c.rows.emplace_back(r.seq, std::move(r));
    else
      c.rows.emplace_back(r.seq, std::nullopt);
  }
  return std::optional(std::move(c));
}

void TitleIndex::Apply(const TitleChanges& c) {
  if (c.to <= version_) return;
  for (const auto& [seq, row] : c.rows) {
    auto it = placeOf(seq);
    const std::uint32_t slot = it == slotOf_.end() ? kNoSlot : it->second;
    if (!row) {
      if (slot != kNoSlot) kill(slot);
    } else if (slot == kNoSlot) {
      add(*row);
    } else {
      update(slot, *row);
    }
  }
  version_ = c.to;
  // Rebuilt once a quarter of the slots are dead, or once the slots out of
  // tie order are many enough to slow the prefix pass, which walks them all.
  const std::size_t unordered = entries_.size() - ordered_;
  if ((dead_ > std::size_t(kMostChanges) && dead_ > entries_.size() / 4) ||
      (unordered > std::size_t(kMostChanges) && unordered > entries_.size() / 16))
    compact();
}

void TitleIndex::add(const TitleRow& r) {
  add(r.seq, r.id, text::Fold(r.title), flagsOf(r), r.closedAt, dayNumber(r.deadline.value_or("")),
      dayNumber(r.start.value_or("")));
}

void TitleIndex::add(std::int64_t seq, std::string_view id, std::string_view folded, std::uint8_t flags,
                     std::optional<std::int64_t> closedAt, std::int32_t deadline, std::int32_t start) {
  const std::uint32_t slot = append(seq, id, folded, flags, closedAt, deadline, start);
  post(slot);
  if (slotOf_.empty() || slotOf_.back().first < seq)
    slotOf_.emplace_back(seq, slot);  // tasks come in seq order, but for a few read together
  else if (auto it = placeOf(seq); it != slotOf_.end())
    it->second = slot;
  else
    slotOf_.insert(std::lower_bound(slotOf_.begin(), slotOf_.end(), std::pair{seq, std::uint32_t(0)}),
                   {seq, slot});
}

std::uint32_t TitleIndex::append(std::int64_t seq, std::string_view id, std::string_view folded, std::uint8_t flags,
                                 std::optional<std::int64_t> closedAt, std::int32_t deadline, std::int32_t start) {
  const auto slot = std::uint32_t(entries_.size());
  Entry e;
  e.seq = seq;
  e.closedAt = closedAt;
  e.at = std::uint32_t(texts_.size());
  e.idLen = std::uint8_t(std::min<std::size_t>(id.size(), UINT8_MAX));
  e.titleLen = std::uint16_t(std::min<std::size_t>(folded.size(), UINT16_MAX));
  texts_.append(id.substr(0, e.idLen)).append(folded.substr(0, e.titleLen));
  entries_.push_back(e);
  flags_.push_back(flags);
  idKey_.push_back(idKeyOf(id));
  deadline_.push_back(deadline);
  start_.push_back(start);
  return slot;
}

void TitleIndex::post(std::uint32_t slot) {
  // The engine fed Padded text to its trigram tokenizer, which counted the
  // words' trigrams and two more windows where two words meet.
  std::size_t words = 0;
  const auto grams = text::WordTrigrams(title(slot));
  for (text::Trigram g : grams) {
    if ((g >> 21) == kWordStart) ++words;
    Postings& p = postings_[g];
    if (p.slots.empty() || p.slots.back() != slot) ++p.tasks;
    p.slots.push_back(slot);
  }
  const std::size_t size = words ? grams.size() + 2 * (words - 1) : 0;
  size_.push_back(std::uint16_t(std::min<std::size_t>(size, UINT16_MAX)));
  ++tasks_;
  tokens_ += size_.back();
}

std::vector<std::pair<std::int64_t, std::uint32_t>>::iterator TitleIndex::placeOf(std::int64_t seq) {
  auto it = std::lower_bound(slotOf_.begin(), slotOf_.end(), std::pair{seq, std::uint32_t(0)});
  return it != slotOf_.end() && it->first == seq ? it : slotOf_.end();
}

void TitleIndex::kill(std::uint32_t slot) {
  flags_[slot] |= kSlotDead;
  for (text::Trigram g : distinct(text::WordTrigrams(title(slot)))) --postings_[g].tasks;
  --tasks_;
  tokens_ -= size_[slot];
  ++dead_;
  if (auto it = placeOf(entries_[slot].seq); it != slotOf_.end()) it->second = kNoSlot;
}

void TitleIndex::update(std::uint32_t slot, const TitleRow& r) {
  const std::string folded = text::Fold(r.title);
  const std::uint8_t flags = flagsOf(r);
  const bool moves = slot < ordered_ && (((flags ^ flags_[slot]) & (kSlotOpen | kSlotClosed)) ||
                                         r.closedAt != entries_[slot].closedAt);
  if (folded != title(slot) || r.id != id(slot) || moves) {
    // A new title takes a new slot, as does an ordered slot whose place in
    // tie order changes: the trigram lists only ever grow at the end.
    kill(slot);
    add(r.seq, r.id, folded, flags, r.closedAt, dayNumber(r.deadline.value_or("")), dayNumber(r.start.value_or("")));
    return;
  }
  flags_[slot] = flags;
  entries_[slot].closedAt = r.closedAt;
  deadline_[slot] = dayNumber(r.deadline.value_or(""));
  start_[slot] = dayNumber(r.start.value_or(""));
}

void TitleIndex::compact() { *this = rebuilt(); }

TitleIndex TitleIndex::rebuilt() const {
  std::vector<std::uint32_t> order;
  order.reserve(entries_.size() - dead_);
  for (std::uint32_t s = 0; s < entries_.size(); ++s)
    if (!(flags_[s] & kSlotDead)) order.push_back(s);
  std::sort(order.begin(), order.end(), [this](std::uint32_t a, std::uint32_t b) { return tieBefore(a, b); });
  TitleIndex fresh;
  fresh.version_ = version_;
  fresh.entries_.reserve(order.size());
  fresh.texts_.reserve(texts_.size());
  fresh.slotOf_.reserve(order.size());
  for (std::uint32_t s : order) {
    const std::uint32_t slot = fresh.append(entries_[s].seq, id(s), title(s), flags_[s], entries_[s].closedAt,
                                            deadline_[s], start_[s]);
    fresh.post(slot);
    fresh.slotOf_.emplace_back(entries_[s].seq, slot);
  }
  std::sort(fresh.slotOf_.begin(), fresh.slotOf_.end());
  fresh.ordered_ = std::uint32_t(fresh.entries_.size());
  fresh.trim();
  return fresh;
}

void TitleIndex::trim() {
  entries_.shrink_to_fit();
  flags_.shrink_to_fit();
  idKey_.shrink_to_fit();
  size_.shrink_to_fit();
  deadline_.shrink_to_fit();
  start_.shrink_to_fit();
  texts_.shrink_to_fit();
  slotOf_.shrink_to_fit();
  for (auto& [g, p] : postings_) p.slots.shrink_to_fit();
}

const TitleIndex::Postings* TitleIndex::postings(text::Trigram t) const {
  auto it = postings_.find(t);
  return it == postings_.end() || it->second.tasks == 0 ? nullptr : &it->second;
}

bool TitleIndex::before(const Ranked& a, const Ranked& b) const {
  if (a.score != b.score) return a.score > b.score;
  return tieBefore(a.slot, b.slot);
}

bool TitleIndex::tieBefore(std::uint32_t a, std::uint32_t b) const {
  // Ties are the rule (a short prefix gives most matches one score), so
  // they are settled from the flags and the ids' keys, which lie side by
  // side by slot, before a closing time or a whole id is read.
  const std::uint8_t fa = flags_[a], fb = flags_[b];
  if ((fa ^ fb) & kSlotOpen) return fa & kSlotOpen;
  if ((fa ^ fb) & kSlotClosed) return !(fa & kSlotClosed);
  if (fa & kSlotClosed) {
    const std::int64_t ac = *entries_[a].closedAt, bc = *entries_[b].closedAt;
    if (ac != bc) return ac > bc;
  }
  const IDKey &ka = idKey_[a], &kb = idKey_[b];
  for (std::size_t k = 0; k < ka.size(); ++k)
    if (ka[k] != kb[k]) return ka[k] < kb[k];
  return id(a) < id(b);
}

bool TitleIndex::searchable(std::uint32_t s, std::int32_t day) const {
  return (flags_[s] & (kSlotDead | kSlotLive)) == kSlotLive && (!day || deadline_[s] == day || start_[s] == day);
}

// Every live task whose title holds each of the query's pieces, scored by
// its similarity plus the bonus; with a limit, only the best `limit`. A
// task's similarity is at most the share of the query's trigrams its title
// holds. Every match holds the trigrams the pieces require; the few that
// hold more of the query are found from the other trigrams' lists and
// taken by that bound, highest first. The rest share one bound, and are
// walked in tie order: once the worst kept has that score and comes before
// the next of them, no later one can make the cut.
void TitleIndex::prefixPass(const text::PrefixMatcher& pm, const text::WordMatcher& wm, std::int32_t day, int limit,
                            std::vector<Ranked>& out) const {
  // Every match is in the shortest list of the trigrams each match holds.
  const std::vector<text::Trigram> required = pm.Required();
  const std::vector<std::uint32_t>* base = nullptr;
  for (text::Trigram g : required) {
    const Postings* p = postings(g);
    if (!p) return;
    if (!base || p->slots.size() < base->size()) base = &p->slots;
  }
  const auto isRequired = [&](text::Trigram g) { return std::find(required.begin(), required.end(), g) != required.end(); };

  // The query's trigrams every match holds, and those each task holds of the others.
  const auto& query = wm.Trigrams();
  const auto always = std::size_t(std::count_if(query.begin(), query.end(), isRequired));
  thread_local std::vector<std::uint16_t> held;  // all 0 between calls
  thread_local std::vector<std::uint32_t> touched;
  held.resize(entries_.size());
  for (text::Trigram g : query) {
    const Postings* p = isRequired(g) ? nullptr : postings(g);
    if (!p) continue;
    std::uint32_t prev = kNoSlot;
    for (std::uint32_t s : p->slots)
      if (s != prev) {
        prev = s;
        if (held[s]++ == 0) touched.push_back(s);
      }
  }
  const double qn = double(query.size());
  const auto bound = [&](std::size_t m) {
    return (query.empty() ? 0.0 : double(std::min(m, query.size())) / qn) + kPrefixBonus;
  };

  const auto cmp = [this](const Ranked& a, const Ranked& b) { return before(a, b); };
  const std::size_t keep = limit > 0 ? std::size_t(limit) : 0;
  std::vector<Ranked> best;  // with a limit, a heap whose front is the worst kept
  const auto full = [&] { return keep && best.size() == keep; };
  // Whether a task of this bound may still make the cut.
  const auto mayEnter = [&](std::uint32_t s, double b) { return !full() || before({s, b}, best.front()); };
  const auto offer = [&](std::uint32_t s) {
    const std::string_view t = title(s);
    if (!pm.Matches(t)) return;
    const Ranked r{s, wm.Similarity(t) + kPrefixBonus};
    if (!keep) {
      best.push_back(r);
    } else if (best.size() < keep) {
      best.push_back(r);
      std::push_heap(best.begin(), best.end(), cmp);
    } else if (before(r, best.front())) {
      std::pop_heap(best.begin(), best.end(), cmp);
      best.back() = r;
      std::push_heap(best.begin(), best.end(), cmp);
    }
  };
  const auto inBase = [&](std::uint32_t s) { return !base || std::binary_search(base->begin(), base->end(), s); };

  // Those holding more, by what they hold.
  thread_local std::vector<std::vector<std::uint32_t>> byHeld;
  byHeld.resize(query.size() + 1);
  for (auto& b : byHeld) b.clear();
  for (std::uint32_t s : touched)
    if (searchable(s, day) && inBase(s)) byHeld[std::min(always + held[s], query.size())].push_back(s);
  for (std::size_t m = query.size(); m > always; --m) {
    if (full() && bound(m) < best.front().score) break;
    for (std::uint32_t s : byHeld[m])
      if (mayEnter(s, bound(m))) offer(s);
  }

  // The rest.
  const double rest = bound(always);
  if (!full() || rest >= best.front().score) {
    const std::size_t n = base ? base->size() : entries_.size();
    const auto at = [&](std::size_t i) { return base ? (*base)[i] : std::uint32_t(i); };
    std::uint32_t prev = kNoSlot;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t s = at(i);
      if (s == prev) continue;
      prev = s;
      if (held[s] || !searchable(s, day)) continue;
      if (mayEnter(s, rest)) {
        offer(s);
      } else if (s < ordered_) {
        // The ordered slots after this one come after it in tie order too:
        // on to the unordered ones.
        i = base ? std::size_t(std::lower_bound(base->begin(), base->end(), ordered_) - base->begin()) : ordered_;
        --i;
      }
    }
  }
  for (std::uint32_t s : touched) held[s] = 0;
  touched.clear();
  out.insert(out.end(), best.begin(), best.end());
}

// Whether a live task has a word beginning with `word`: a walk of the
// shortest trigram list the word asks for, each task looked up in the others.
bool TitleIndex::anyBegins(const std::string& word, std::int32_t day) const {
  const text::PrefixMatcher pm(word);
  std::vector<const std::vector<std::uint32_t>*> lists;
  for (text::Trigram g : pm.Required()) {
    const Postings* p = postings(g);
    if (!p) return false;
    lists.push_back(&p->slots);
  }
  if (lists.empty()) {
    for (std::uint32_t s = 0; s < entries_.size(); ++s)
      if (searchable(s, day) && pm.Matches(title(s))) return true;
    return false;
  }
  std::sort(lists.begin(), lists.end(), [](auto* a, auto* b) { return a->size() < b->size(); });
  std::vector<std::size_t> at(lists.size(), 0);
  std::uint32_t prev = kNoSlot;
  for (std::uint32_t s : *lists[0]) {
    if (s == prev || !searchable(prev = s, day)) continue;
    bool inAll = true;
    for (std::size_t k = 1; k < lists.size() && inAll; ++k) {
      const auto& v = *lists[k];
      at[k] = std::size_t(std::lower_bound(v.begin() + std::ptrdiff_t(at[k]), v.end(), s) - v.begin());
      if (at[k] == v.size()) return false;  // later tasks are not in it either
      inAll = v[at[k]] == s;
    }
    if (inAll && pm.Matches(title(s))) return true;
  }
  return false;
}

// The tasks, live or not, on the day when one is given, that the engine's
// trigram index ranked best for the pieces (each a trigram, the query's
// OR): its bm25 over every task's padded title, worked out the way the
// engine does, term by term in the pieces' order, ties going to the lower
// seq; the best kNearest, in no order.
std::vector<std::uint32_t> TitleIndex::nearest(const std::vector<text::Trigram>& pieces, std::int32_t day) const {
  thread_local std::vector<double> score;  // all 0 between calls
  thread_local std::vector<std::uint32_t> touched;
  score.resize(entries_.size());
  const double avgdl = double(tokens_) / double(tasks_);
  for (text::Trigram g : pieces) {
    const Postings* p = postings(g);
    if (!p) continue;
    const std::int64_t nHit = p->tasks;
    double idf = std::log((tasks_ - nHit + 0.5) / (nHit + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    const auto& v = p->slots;
    for (std::size_t i = 0; i < v.size();) {
      const std::uint32_t s = v[i];
      std::size_t j = i + 1;
      while (j < v.size() && v[j] == s) ++j;
      const double f = double(j - i);
      i = j;
      if ((flags_[s] & kSlotDead) || (day && deadline_[s] != day && start_[s] != day)) continue;
      const double D = size_[s];
      if (score[s] == 0) touched.push_back(s);
      score[s] += idf * ((f * (kK1 + 1.0)) / (f + kK1 * (1 - kB + kB * D / avgdl)));
    }
  }
  const auto better = [&](std::uint32_t a, std::uint32_t b) {
    return score[a] != score[b] ? score[a] > score[b] : entries_[a].seq < entries_[b].seq;
  };
  if (touched.size() > kNearest) std::nth_element(touched.begin(), touched.begin() + kNearest, touched.end(), better);
  std::vector<std::uint32_t> out(touched.begin(), touched.begin() + std::ptrdiff_t(std::min(touched.size(), kNearest)));
  for (std::uint32_t s : touched) score[s] = 0;
  touched.clear();
  return out;
}

std::vector<std::string> TitleIndex::Find(std::string_view query, std::string_view day, int limit) const {
  const std::int32_t d = day.empty() ? 0 : dayNumber(day);
  if (!day.empty() && d == 0) return {};  // no task is on a day that is no date
  const text::PrefixMatcher pm(query);
  const text::WordMatcher wm(query);
  std::vector<Ranked> found;
  if (!pm.Empty()) prefixPass(pm, wm, d, limit, found);

  // The words no task begins, looked for by their trigrams.
  std::string missing;
  for (const auto& w : text::Words(query))
    if (!anyBegins(w, d)) missing += (missing.empty() ? "" : " ") + w;
  if (!missing.empty()) {
    std::vector<text::Trigram> pieces;
    for (text::Trigram g : text::WordTrigrams(missing))
      if (std::find(pieces.begin(), pieces.end(), g) == pieces.end()) pieces.push_back(g);
    for (std::uint32_t s : nearest(pieces, d)) {
      if (!(flags_[s] & kSlotLive)) continue;
      const std::string_view t = title(s);
      if (!pm.Empty() && pm.Matches(t)) continue;  // a candidate of the prefix pass
      const double sim = wm.Similarity(t);
      if (sim >= kMinSimilarity) found.push_back({s, sim});
    }
  }

  const auto cmp = [this](const Ranked& a, const Ranked& b) { return before(a, b); };
  if (limit > 0 && std::size_t(limit) < found.size()) {
    std::partial_sort(found.begin(), found.begin() + limit, found.end(), cmp);
    found.resize(std::size_t(limit));
  } else {
    std::sort(found.begin(), found.end(), cmp);
  }
  std::vector<std::string> ids;
  ids.reserve(found.size());
  for (const auto& r : found) ids.emplace_back(id(r.slot));
  return ids;
}

}  // namespace velmo::tasks
