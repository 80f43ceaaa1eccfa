// The typeahead's copy of the tasks: every task's folded title, the fields
// the ranking reads, and an index of the titles' word trigrams, which
// answers the search's three questions (the tasks whose titles begin words
// with the query's words, whether any does for one word, and the tasks
// nearest a misspelt word by the full-text engine's rank) without reading
// every match.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "text/text.hpp"

namespace velmo::tasks {

// One task as the typeahead reads it.
struct TitleRow {
  std::int64_t seq = 0;
  std::string id, title, status;
  std::optional<std::int64_t> closedAt;
  std::optional<std::string> deadline, start;
  bool live = false;
};

// The tasks that changed after a copy's version, as a transaction sees them:
// each seq with its row, none for a task that is gone.
struct TitleChanges {
  std::int64_t from = 0, to = 0;
  std::vector<std::pair<std::int64_t, std::optional<TitleRow>>> rows;
};

// Every task of the table, live or not (the full-text engine counted them
// all), at one version of the table's search changes.
class TitleIndex {
 public:
  // The newest search change the transaction sees.
  static Result<std::int64_t> Version(const db::Tx& tx);
  // Every task and the version, as the transaction sees them.
  static Result<std::unique_ptr<TitleIndex>> Read(const db::Tx& tx);

  std::int64_t version() const { return version_; }
  // The changes after this copy's version up to `to`; none when the log no
  // longer reaches back that far, or when reading every task costs less.
  Result<std::optional<TitleChanges>> ReadChanges(const db::Tx& tx, std::int64_t to) const;
  // Brings the copy to `c.to`; the copy must be at `c.from` or later.
  void Apply(const TitleChanges& c);

  // The ids of the tasks found for a folded, non-blank query, on a day
  // ("YYYY-MM-DD") when one is given, at most `limit` of them when it is
  // above 0, in rank order.
  std::vector<std::string> Find(std::string_view query, std::string_view day, int limit) const;

  // Tasks held, dead entries included (for tests).
  std::size_t Slots() const { return entries_.size(); }

 private:
  struct Entry {
    std::int64_t seq = 0;
    std::optional<std::int64_t> closedAt;
    std::uint32_t at = 0;  // the id, then the folded title, in texts_
    std::uint8_t idLen = 0;
    std::uint16_t titleLen = 0;
  };
  // A word trigram's tasks, by slot, a slot once per time the title holds it.
  struct Postings {
    std::vector<std::uint32_t> slots;
    std::int64_t tasks = 0;  // distinct live-or-not slots (not dead ones)
  };
  // An id's first 24 bytes as three numbers, compared as the bytes are.
  using IDKey = std::array<std::uint64_t, 3>;
  // A candidate and its score.
  struct Ranked {
    std::uint32_t slot;
    double score;
  };

  void add(const TitleRow& r);
  void add(std::int64_t seq, std::string_view id, std::string_view folded, std::uint8_t flags,
           std::optional<std::int64_t> closedAt, std::int32_t deadline, std::int32_t start);
  // A new slot's fields, without its trigrams; then its trigrams.
  std::uint32_t append(std::int64_t seq, std::string_view id, std::string_view folded, std::uint8_t flags,
                       std::optional<std::int64_t> closedAt, std::int32_t deadline, std::int32_t start);
  void post(std::uint32_t slot);
  void kill(std::uint32_t slot);
  void update(std::uint32_t slot, const TitleRow& r);
  void compact();
  // A copy of the tasks held, without the dead slots, in tie order.
  TitleIndex rebuilt() const;
  // Gives back the room the vectors grew into while filling.
  void trim();
  // The place of seq in slotOf_ (its end when not there).
  std::vector<std::pair<std::int64_t, std::uint32_t>>::iterator placeOf(std::int64_t seq);

  std::string_view id(std::uint32_t s) const { return std::string_view(texts_).substr(entries_[s].at, entries_[s].idLen); }
  std::string_view title(std::uint32_t s) const {
    return std::string_view(texts_).substr(entries_[s].at + entries_[s].idLen, entries_[s].titleLen);
  }
  bool before(const Ranked& a, const Ranked& b) const;
  // How equal scores are settled: open first, then without a closing time,
  // the latest closed, then by id.
  bool tieBefore(std::uint32_t a, std::uint32_t b) const;
  // Live, not dead, and on the day when one is given.
  bool searchable(std::uint32_t s, std::int32_t day) const;
  const Postings* postings(text::Trigram t) const;

  // The search's steps (titles.cpp).
  void prefixPass(const text::PrefixMatcher& pm, const text::WordMatcher& wm, std::int32_t day, int limit,
                  std::vector<Ranked>& out) const;
  bool anyBegins(const std::string& word, std::int32_t day) const;
  std::vector<std::uint32_t> nearest(const std::vector<text::Trigram>& pieces, std::int32_t day) const;

  std::int64_t version_ = 0;
  std::vector<Entry> entries_;             // by slot
  std::vector<std::uint8_t> flags_;        // by slot: dead, live, open, closed
  std::vector<IDKey> idKey_;               // by slot
  std::vector<std::uint16_t> size_;        // by slot: the padded title's trigrams, as the engine counted them
  std::vector<std::int32_t> deadline_, start_;  // by slot: YYYYMMDD, 0 for none
  std::string texts_;
  std::unordered_map<text::Trigram, Postings> postings_;
  // Each seq and its slot, by seq; a task that is gone keeps its seq here,
  // without a slot, until the next compaction.
  std::vector<std::pair<std::int64_t, std::uint32_t>> slotOf_;
  std::int64_t tasks_ = 0, tokens_ = 0;  // tasks held and their sizes' sum
  std::size_t dead_ = 0;
  // The slots below lie in tie order, and so do their places in every
  // trigram list; later ones came after the last rebuild, in any order.
  std::uint32_t ordered_ = 0;
};

// The copy shared by a store and its copies: searches read it under a
// shared lock; catching up and replacing it take the lock alone.
struct TitleCache {
  std::shared_mutex mu;
  std::shared_ptr<TitleIndex> index;
};

}  // namespace velmo::tasks
