// Finding projects by name and external reference, tolerating typing
// errors, and the subtitle of a hit.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unordered_set>

#include "base/encoding.hpp"
#include "db/trigrams.hpp"
#include "projects/internal.hpp"
#include "text/text.hpp"

namespace velmo::projects {

namespace {

// The cut comes before folding, so the work spent on folding, querying and matching is bounded
// however long the input is.
constexpr std::size_t kMaxQuery = 1000;
constexpr int kTrigramRows = 200;
// The least similarity for a hit that only the trigrams found. Prefix hits are kept below it.
constexpr double kMinSimilarity = 0.3;
// Lifts a prefix hit over a slightly closer fuzzy one: 0.75 with the bonus gives 0.85 and goes
// before a fuzzy 0.8.
constexpr double kPrefixBonus = 0.1;

struct hit {
  Found found;
  std::string sortKey, compare;
  // The project's seq, which is also its rowid in both search tables, so the trigram pass can be
  // told which rows the prefix pass already found.
  std::int64_t seq = 0;
  bool prefix = false;
  double score = 0;
};

}  // namespace

std::string Found::Subtitle(std::chrono::sys_days today) const {
  std::string label = statusLabel(Status);
  auto due = date(Deadline);
  if (!isOpen(Status) || !due) return label;
  projects::Deadline d{*due};
  // A deadline of today gives 0 days and is still due; only from the day after is it overdue.
  if (d.Days(today) < 0) return label + " \u00b7 overdue";
  std::string when = d.ShortText(today);
  if (!when.empty()) when[0] = char(std::tolower(static_cast<unsigned char>(when[0])));
  return label + " \u00b7 due " + when;
}

Result<std::vector<Found>> Store::Search(const db::Tx& tx, std::string_view query, int limit) const {
  const std::string q = text::Fold(FirstRunes(query, kMaxQuery));
  std::vector<Found> out;
  if (q.empty()) return out;
  std::vector<hit> hits;
  std::map<std::string, std::size_t> at;
  auto collect = [&](std::string_view sql, const std::string& match, bool prefix) -> Status {
    auto rows = TRY(tx.Query(sql, match));
    while (TRY(rows.Next())) {
      hit h;
      OptText ref;
      TRY(rows.Scan(h.found.ID, h.found.Name, h.found.Status, h.found.Deadline, ref, h.sortKey, h.seq));
      if (auto it = at.find(h.found.ID); it != at.end()) {
        // One project gives one hit. The flag is only ever raised, so a prefix hit found again by
        // its trigrams keeps its bonus and its pass on the threshold.
        hits[it->second].prefix = hits[it->second].prefix || prefix;
        continue;
      }
      h.compare = text::Fold(ref ? h.found.Name + " " + *ref : h.found.Name);
      h.prefix = prefix;
      at.emplace(h.found.ID, hits.size());
      hits.push_back(std::move(h));
    }
    return {};
  };
  constexpr std::string_view columns = "p.id, p.name, p.status, p.deadline, p.external_reference, p.sort_key, p.seq";
  if (auto pq = text::PrefixQuery(q); !pq.empty())
    TRY(collect(fmt::format("SELECT {} FROM projects_fts f JOIN projects p ON p.seq = f.rowid WHERE projects_fts "
                            "MATCH ? AND p.deleted_at IS NULL",
                            columns),
                pq, true));
  text::WordMatcher matcher(q);
  // The trigram hits: the first rows of the trigram index in rank order,
  // ranked only when counting their trigrams cannot tell which matter.
  std::unordered_set<std::int64_t> wordRows;
  // The same sum the final scoring below gives these hits. If one formula changes the other must
  // too, or the trigram pass would be judged against wrong scores.
  std::vector<double> wordScores;
  for (const auto& h : hits) {
    wordRows.insert(h.seq);
    wordScores.push_back(matcher.Similarity(h.compare) + kPrefixBonus);
  }
  db::TrigramPass pass{"projects_trigrams", text::TrigramPhrases(q), kMinSimilarity, kTrigramRows};
  // There are three outcomes: a list of rows is fetched by seq, an empty list needs no second
  // query, and no value at all means the ranked query has to run.
  auto known = TRY(db::UnrankedTrigramRows(tx, pass, wordRows, wordScores, limit));
  if (known && !known->empty())
    TRY(collect(fmt::format("SELECT {} FROM projects p WHERE p.seq IN (SELECT value FROM json_each(?)) AND "
                            "p.deleted_at IS NULL",
                            columns),
                fmt::format("[{}]", fmt::join(*known, ",")), false));
  else if (!known)
    TRY(collect(fmt::format("SELECT {} FROM (SELECT rowid FROM projects_trigrams WHERE projects_trigrams MATCH ? "
                            "ORDER BY rank LIMIT {}) t JOIN projects p ON p.seq = t.rowid WHERE p.deleted_at IS NULL",
                            columns, kTrigramRows),
                text::TrigramQuery(q), false));
  std::vector<hit> kept;
  for (auto& h : hits) {
    double sim = matcher.Similarity(h.compare);
    if (!h.prefix && sim < kMinSimilarity) continue;
    h.score = sim + (h.prefix ? kPrefixBonus : 0);
    kept.push_back(std::move(h));
  }
  std::sort(kept.begin(), kept.end(), [](const hit& a, const hit& b) {
    // The id comes last to make the order total: std::sort isn't stable, so full ties could
    // otherwise change places between calls.
    if (a.score != b.score) return a.score > b.score;
    bool ao = isOpen(a.found.Status), bo = isOpen(b.found.Status);
    if (ao != bo) return ao;
    if (a.sortKey != b.sortKey) return a.sortKey < b.sortKey;
    return a.found.ID < b.found.ID;
  });
  // Cut only after sorting, so the best hits stay. A limit of 0 or less returns them all.
  if (limit > 0 && std::size_t(limit) < kept.size()) kept.resize(std::size_t(limit));
  for (auto& h : kept) out.push_back(std::move(h.found));
  return out;
}

}  // namespace velmo::projects
