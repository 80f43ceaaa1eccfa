// The task search's ranking answered by the full-text engine itself: the task
// search, step by step, over two FTS5 tables of the tasks' folded titles (a
// word index with prefixes of 2 and 3 characters, and a trigram index of the
// padded titles), filled afresh from the tasks table, in the plainest
// form: the yardstick the tests hold the store's search and the upkeep of
// its search rows against.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/encoding.hpp"
#include "db/db.hpp"
#include "tasks/internal.hpp"
#include "text/text.hpp"

namespace velmo::tasks::testing {

// Makes the two tables again, holding every task's title.
inline Status FillReference(const db::Tx& tx) {
  TRY(tx.Exec("DROP TABLE IF EXISTS ref_words"));
  TRY(tx.Exec("DROP TABLE IF EXISTS ref_trigrams"));
  // With an empty content option the table keeps only the index, so the title can't be read back
  // from it. The rowid is the one link to a task, which is why the searches join on it.
  TRY(tx.Exec("CREATE VIRTUAL TABLE ref_words USING fts5 (title, content = '', contentless_delete = 1, "
              "tokenize = 'unicode61 remove_diacritics 2', prefix = '2 3')"));
  TRY(tx.Exec("CREATE VIRTUAL TABLE ref_trigrams USING fts5 (title, content = '', contentless_delete = 1, "
              "tokenize = 'trigram')"));
  auto rows = TRY(tx.Query("SELECT seq, title FROM tasks"));
  std::int64_t seq = 0;
  std::string title;
  // Both inserts use tasks.seq as the rowid, so a hit in either table leads back to the same task.
  // Titles are folded here just as ReferenceSearch folds the query; if only one side were folded,
  // the two would stop matching.
  while (TRY(rows.Next())) {
    TRY(rows.Scan(seq, title));
    const std::string folded = text::Fold(title);
    TRY(tx.Exec("INSERT INTO ref_words (rowid, title) VALUES (?, ?)", seq, folded));
    TRY(tx.Exec("INSERT INTO ref_trigrams (rowid, title) VALUES (?, ?)", seq, text::Padded(folded)));
  }
  return {};
}

// The ids the search finds over two tables (these two, or the store's
// own), in rank order.
inline Result<std::vector<std::string>> ReferenceSearch(const db::Tx& tx, std::string_view query, std::string_view day,
                                                        int limit, std::string_view words = "ref_words",
                                                        std::string_view trigramTable = "ref_trigrams") {
  // The query is cut to 1000 runes before folding, so the cap counts the characters as typed.
  const std::string q = text::Fold(FirstRunes(query, 1000));
  if (text::Squish(q).empty()) return std::vector<std::string>{};
  std::string filter(kLive);
  std::vector<db::Arg> dayArgs;
  if (!day.empty()) {
    filter += " AND (tasks.deadline_on = ? OR tasks.start_on = ?)";
    dayArgs = {db::Arg(day), db::Arg(day)};
  }
  // Each statement that uses this puts the filter last, so the day values go after the statement's
  // own arguments. Moving the filter forward in the SQL would bind the values to the wrong marks.
  auto with = [&](std::vector<db::Arg> args) {
    args.insert(args.end(), dayArgs.begin(), dayArgs.end());
    return args;
  };
  struct Candidate {
    std::string id, title;
    bool open = false, prefix = false;
    std::optional<std::int64_t> closedAt;
    double score = 0;
  };
  // Keyed by task id, and emplace ignores an id already present. A task found by both passes
  // therefore appears once, and the prefix pass must run first for its mark to win.
  std::map<std::string, Candidate> found;
  auto collect = [&](db::Rows& rows, bool prefix) -> Status {
    while (TRY(rows.Next())) {
      Candidate c;
      std::string status;
      TRY(rows.Scan(c.id, c.title, status, c.closedAt));
      c.open = status == "open";
      c.prefix = prefix;
      found.emplace(c.id, std::move(c));
    }
    return {};
  };
  constexpr std::string_view kRow = "SELECT tasks.id, tasks.title, tasks.status, tasks.closed_at FROM";

  if (const std::string prefix = text::PrefixQuery(q); !prefix.empty()) {
    auto rows = TRY(tx.QueryArgs(fmt::format("{} {} JOIN tasks ON tasks.seq = {}.rowid WHERE {} MATCH ? AND {}", kRow,
                                             words, words, words, filter),
                                 with({db::Arg(prefix)})));
    TRY(collect(rows, true));
  }
  // Gathers the query words that begin no word in any task passing the filter. With one task "Buy
  // milk", the query "buy mlik" finds "buy" and leaves "mlik", so only the misspelt word goes on
  // to the trigram pass.
  std::string missing;
  for (const auto& w : text::Words(q)) {
    const std::string one = "\"" + w + "\"*";
    auto rows = TRY(tx.QueryArgs(fmt::format("SELECT 1 FROM {} JOIN tasks ON tasks.seq = {}.rowid WHERE {} MATCH ? AND {} "
                                             "LIMIT 1",
                                             words, words, words, filter),
                                 with({db::Arg(one)})));
    if (!TRY(rows.Next())) missing += (missing.empty() ? "" : " ") + w;
  }
  if (const std::string trig = text::TrigramQuery(missing); !trig.empty()) {
    std::vector<db::Arg> args{db::Arg(trig)};
    // ORDER BY rank puts the engine's best matches first, and 200 of them are kept. Without a day
    // the cut comes before the filter, so tasks that are not live still take up places among the
    // 200. With a day, the date test is inside the query and the 200 are counted among that day's
    // tasks.
    std::string nearest =
        fmt::format("SELECT rowid FROM {} WHERE {} MATCH ? ORDER BY rank LIMIT 200", trigramTable, trigramTable);
    if (!day.empty()) {
      nearest = fmt::format("SELECT {0}.rowid FROM {0} JOIN tasks ON tasks.seq = {0}.rowid WHERE {0} MATCH ? AND "
                            "(tasks.deadline_on = ? OR tasks.start_on = ?) ORDER BY rank LIMIT 200",
                            trigramTable);
      args.insert(args.end(), dayArgs.begin(), dayArgs.end());
    }
    // The rowids are read out in a block of their own, so this cursor is closed before the next
    // query starts.
    std::vector<db::Arg> seqs;
    {
      auto rows = TRY(tx.QueryArgs(nearest, args));
      while (TRY(rows.Next())) {
        std::int64_t seq = 0;
        TRY(rows.Scan(seq));
        seqs.emplace_back(seq);
      }
    }
    if (!seqs.empty()) {
      auto rows = TRY(tx.QueryArgs(fmt::format("{} tasks WHERE tasks.seq IN ({}) AND {}", kRow, db::Marks(seqs.size()), filter),
                                   with(seqs)));
      TRY(collect(rows, false));  // emplace keeps a prefix candidate's mark
    }
  }

  const text::WordMatcher matcher(q);
  std::vector<Candidate> ranked;
  for (auto& [id, c] : found) {
    const double s = matcher.Similarity(text::Fold(c.title));
    // Similarity is measured against the whole query, not just the missing words. A prefix hit is
    // kept at any similarity and gains 0.1, while a trigram hit needs at least 0.3. At 0.25 a
    // prefix hit stays and scores 0.35, ahead of a trigram hit at 0.34; a trigram hit at 0.25 is
    // dropped.
    if (!c.prefix && s < 0.3) continue;
    c.score = s + (c.prefix ? 0.1 : 0);
    ranked.push_back(std::move(c));
  }
  // Ties on score go to open tasks, then to tasks without a closing time, then to the latest
  // closed, and last to the smaller id. Ids are unique here, so the order is the same on each run.
  // By the last line both closing times are set and differ.
  std::sort(ranked.begin(), ranked.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.open != b.open) return a.open;
    if (a.closedAt.has_value() != b.closedAt.has_value()) return !a.closedAt.has_value();
    if (a.closedAt == b.closedAt) return a.id < b.id;
    return *a.closedAt > *b.closedAt;
  });
  // A limit of zero or less returns the full ranking.
  if (limit > 0 && std::size_t(limit) < ranked.size()) ranked.resize(std::size_t(limit));
  std::vector<std::string> ids;
  for (auto& c : ranked) ids.push_back(std::move(c.id));
  return ids;
}

}  // namespace velmo::tasks::testing
