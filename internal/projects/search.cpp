// Finding projects by name and external reference, tolerating typing
// errors, and the subtitle of a hit.
#include <fmt/format.h>

#include <algorithm>

#include "base/encoding.hpp"
#include "db/ranked.hpp"
#include "projects/internal.hpp"
#include "text/fuzzy.hpp"
#include "text/text.hpp"

namespace velmo::projects {

namespace {

constexpr std::size_t kMaxQuery = 1000;
constexpr int kTrigramRows = 200;
constexpr double kMinSimilarity = 0.3;
constexpr std::size_t kMinTenths = 3;  // kMinSimilarity in tenths
constexpr double kPrefixBonus = 0.1;

struct hit {
  Found found;
  std::string sortKey, compare;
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
  if (d.Days(today) < 0) return label + " \u00b7 overdue";
  std::string when = d.ShortText(today);
  if (!when.empty()) when[0] = char(std::tolower(static_cast<unsigned char>(when[0])));
  return label + " \u00b7 due " + when;
}

namespace {

bool before(const hit& a, const hit& b) {
  if (a.score != b.score) return a.score > b.score;
  bool ao = isOpen(a.found.Status), bo = isOpen(b.found.Status);
  if (ao != bo) return ao;
  if (a.sortKey != b.sortKey) return a.sortKey < b.sortKey;
  return a.found.ID < b.found.ID;
}

// Whether `h` would come among the first n of `kept` and `h` together.
bool leads(std::vector<hit>& kept, const hit& h, std::size_t n) {
  if (kept.size() < n) return true;
  std::nth_element(kept.begin(), kept.begin() + long(n - 1), kept.end(), before);
  return before(h, kept[n - 1]);
}

}  // namespace

Result<std::vector<Found>> Store::Search(const db::Tx& tx, std::string_view query, int limit) const {
  const std::string q = text::Fold(FirstRunes(query, kMaxQuery));
  std::vector<Found> out;
  if (q.empty()) return out;
  text::WordMatcher matcher(q);
  // Scores a hit; false when it is not kept.
  const auto score = [&](hit& h) {
    double sim = matcher.Similarity(h.compare);
    if (!h.prefix && sim < kMinSimilarity) return false;
    h.score = sim + (h.prefix ? kPrefixBonus : 0);
    return true;
  };
  std::vector<hit> hits;
  std::map<std::string, std::size_t> at;
  const auto read = [](db::Rows& rows, hit& h) -> Status {
    OptText ref;
    TRY(rows.Scan(h.found.ID, h.found.Name, h.found.Status, h.found.Deadline, ref, h.sortKey));
    h.compare = text::Fold(ref ? h.found.Name + " " + *ref : h.found.Name);
    return {};
  };
  auto collect = [&](std::string_view sql, const std::string& match, bool prefix) -> Status {
    auto rows = TRY(tx.Query(sql, match));
    while (TRY(rows.Next())) {
      hit h;
      TRY(read(rows, h));
      if (auto it = at.find(h.found.ID); it != at.end()) {
        hits[it->second].prefix = hits[it->second].prefix || prefix;
        continue;
      }
      h.prefix = prefix;
      at.emplace(h.found.ID, hits.size());
      hits.push_back(std::move(h));
    }
    return {};
  };
  constexpr std::string_view columns = "p.id, p.name, p.status, p.deadline, p.external_reference, p.sort_key";
  if (auto pq = text::PrefixQuery(q); !pq.empty())
    TRY(collect(fmt::format("SELECT {} FROM projects_fts f JOIN projects p ON p.seq = f.rowid WHERE projects_fts "
                            "MATCH ? AND p.deleted_at IS NULL",
                            columns),
                pq, true));
  if (auto tq = text::TrigramQuery(q); !tq.empty()) {
    // The ranked pass scores every row holding any of the query's
    // trigrams, and its hits matter only where they come among the first
    // `limit`. A trigram hit scores at most 1, and at most the share of the
    // query's trigrams its row holds, which must reach the threshold; so the
    // rows holding each trigram are read, the projects whose rows could
    // score into the first `limit` are scored, and those that do are shown
    // one by one to be among the best-ranked rows. Only when that fails does
    // the ranked pass run.
    bool ranked = true;
    const std::size_t grams = matcher.Trigrams().size();
    const auto need = text::SharedFor(grams, kMinTenths);
    std::vector<hit> kept;
    if (limit > 0)
      for (hit h : hits)
        if (score(h)) kept.push_back(std::move(h));
    // The best a trigram hit of this score could place: open, and first by
    // sort key and id.
    const auto bound = [](double score) {
      hit h;
      h.score = score;
      h.found.Status = "active";
      return h;
    };
    if (limit > 0 && !leads(kept, bound(1), std::size_t(limit))) {
      ranked = false;  // the first `limit` word hits all score above 1
    } else if (limit > 0 && need >= 2) {
      auto rows = TRY(db::TrigramRows::Load(tx, "projects_trigrams", text::TrigramPhrases(q)));
      if (rows.Read()) {
        std::vector<db::Arg> seqs;
        {
          const hit* last = nullptr;  // the last of the first `limit`, when there are that many
          if (kept.size() >= std::size_t(limit)) {
            std::nth_element(kept.begin(), kept.begin() + (limit - 1), kept.end(), before);
            last = &kept[std::size_t(limit - 1)];
          }
          for (const auto& [seq, held] : rows.Holding(need))
            if (!last || before(bound(double(held) / double(grams)), *last)) seqs.emplace_back(seq);
        }
        std::vector<hit> fuzzy;
        for (std::size_t from = 0; from < seqs.size(); from += 500) {
          const std::size_t n = std::min<std::size_t>(500, seqs.size() - from);
          auto found = TRY(tx.QueryArgs(fmt::format("SELECT {}, p.seq FROM projects p WHERE p.seq IN ({}) AND "
                                                    "p.deleted_at IS NULL",
                                                    columns, db::Marks(n)),
                                        std::span<const db::Arg>(seqs.data() + from, n)));
          while (TRY(found.Next())) {
            hit h;
            OptText ref;
            TRY(found.Scan(h.found.ID, h.found.Name, h.found.Status, h.found.Deadline, ref, h.sortKey, h.seq));
            h.compare = text::Fold(ref ? h.found.Name + " " + *ref : h.found.Name);
            if (at.contains(h.found.ID) || !score(h)) continue;
            fuzzy.push_back(std::move(h));
          }
        }
        std::sort(fuzzy.begin(), fuzzy.end(), before);
        std::size_t shown = 0;
        for (; shown < fuzzy.size() && leads(kept, fuzzy[shown], std::size_t(limit)); ++shown) {
          if (!TRY(rows.AmongFirst(tx, fuzzy[shown].seq, kTrigramRows))) break;
          kept.push_back(fuzzy[shown]);
          at.emplace(fuzzy[shown].found.ID, hits.size());
          hits.push_back(fuzzy[shown]);
        }
        ranked = shown < fuzzy.size() && leads(kept, fuzzy[shown], std::size_t(limit));
      }
    }
    if (ranked)
      TRY(collect(fmt::format("SELECT {} FROM (SELECT rowid FROM projects_trigrams WHERE projects_trigrams MATCH ? "
                              "ORDER BY rank LIMIT {}) t JOIN projects p ON p.seq = t.rowid WHERE p.deleted_at IS NULL",
                              columns, kTrigramRows),
                  tq, false));
  }
  std::vector<hit> kept;
  for (auto& h : hits)
    if (score(h)) kept.push_back(std::move(h));
  std::sort(kept.begin(), kept.end(), before);
  if (limit > 0 && std::size_t(limit) < kept.size()) kept.resize(std::size_t(limit));
  for (auto& h : kept) out.push_back(std::move(h.found));
  return out;
}

}  // namespace velmo::projects
