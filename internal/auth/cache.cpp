#include "auth/internal.hpp"

namespace velmo::auth {

namespace {

// What one thread last read for the bearer road, valid while the database's
// version is the one taken before those reads began. Any commit of any
// connection moves the version, so nothing here outlives a change: a token
// revoked by one request is refused on the very next. Being per thread, it
// takes no lock; the last reads of any thread are also kept for all, under
// a lock, so a thread that never reads (an event loop) can take them up.
struct threadReads {
  db::DataVersion version;
  std::vector<std::pair<std::string, std::optional<Token>>> tokens;  // by digest, the latest last
  std::optional<MeRead> me;
  struct {
    std::int64_t token = 0;  // none
    const date::time_zone* zone = nullptr;
    api::Date day;
    std::string body;
  } answer;  // of GET /me, encoded

  const std::optional<Token>* Find(const std::string& digest) const {
    for (const auto& [d, t] : tokens)
      if (d == digest) return &t;
    return nullptr;
  }
  void Keep(const std::string& digest, std::optional<Token> t) {
    if (tokens.size() == kTokens) tokens.erase(tokens.begin());
    tokens.emplace_back(digest, std::move(t));
  }
  static constexpr std::size_t kTokens = 16;
};

// The version this thread's reads stay on (heldReads), if any.
thread_local std::optional<db::DataVersion> pinned;

// The thread's reads, emptied first when the database has moved since.
threadReads& readsAt(const db::DataVersion& v) {
  thread_local threadReads reads;
  if (!(reads.version == v)) {
    reads.tokens.clear();
    reads.me.reset();
    reads.answer.token = 0;
    reads.version = v;
  }
  return reads;
}

db::DataVersion versionOf(db::DB& db) { return pinned ? *pinned : db.Version(); }

// The reads of every thread, the latest of each kind.
struct sharedReads {
  std::mutex mu;
  threadReads reads;
};
sharedReads& shared() {
  static sharedReads* s = new sharedReads;  // lives as long as threads may read it
  return *s;
}

void publish(const db::DataVersion& v, const std::function<void(threadReads&)>& add) {
  auto& s = shared();
  std::lock_guard lock(s.mu);
  if (!(s.reads.version == v)) {
    s.reads.tokens.clear();
    s.reads.me.reset();
    s.reads.version = v;
  }
  add(s.reads);
}

}  // namespace

Result<std::optional<Token>> cachedToken(db::DB& db, const std::string& digest,
                                         const std::function<Result<std::optional<Token>>()>& load) {
  db::DataVersion v = versionOf(db);
  if (const auto* t = readsAt(v).Find(digest)) return *t;
  auto t = TRY(load());
  readsAt(v).Keep(digest, t);
  publish(v, [&](threadReads& all) {
    if (!all.Find(digest)) all.Keep(digest, t);
  });
  return t;
}

Result<MeRead> cachedMe(db::DB& db, const std::function<Result<MeRead>()>& load) {
  db::DataVersion v = versionOf(db);
  if (auto& me = readsAt(v).me) return *me;
  auto m = TRY(load());
  readsAt(v).me = m;
  publish(v, [&](threadReads& all) { all.me = m; });
  return m;
}

const std::string* cachedMeAnswer(db::DB& db, std::int64_t token, Time now) {
  const auto& a = readsAt(versionOf(db)).answer;
  return a.token == token && civilDate(now, a.zone) == a.day ? &a.body : nullptr;
}

void keepMeAnswer(db::DB& db, std::int64_t token, const date::time_zone* zone, const api::Date& day,
                  std::string body) {
  auto& a = readsAt(versionOf(db)).answer;
  a.token = token;
  a.zone = zone;
  a.day = day;
  a.body = std::move(body);
}

bool heldReads(db::DB& db, const std::string& digest,
               const std::function<bool(const std::optional<Token>&)>& usable) {
  pinned.reset();
  db::DataVersion v = db.Version();
  threadReads& mine = readsAt(v);
  if (!mine.me || !mine.Find(digest)) {
    auto& s = shared();
    std::lock_guard lock(s.mu);
    if (!(s.reads.version == v)) return false;
    if (!mine.me) mine.me = s.reads.me;
    if (!mine.Find(digest))
      if (const auto* t = s.reads.Find(digest)) mine.Keep(digest, *t);
  }
  const auto* t = mine.Find(digest);
  if (!mine.me || !t || !usable(*t)) return false;
  pinned = v;
  return true;
}

}  // namespace velmo::auth
