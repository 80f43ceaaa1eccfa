#include "auth/internal.hpp"

namespace velmo::auth {

namespace {

// What one thread last read for the bearer road, valid while the database's
// version is the one taken before those reads began. Any commit of any
// connection moves the version, so nothing here outlives a change: a token
// revoked by one request is refused on the very next. Being per thread, it
// takes no lock.
struct threadReads {
  db::DataVersion version;
  std::vector<std::pair<std::string, std::optional<Token>>> tokens;  // by digest, the latest last
  std::optional<MeRead> me;
};

constexpr std::size_t kTokens = 16;

// The thread's reads, emptied first when the database has moved since.
threadReads& readsAt(const db::DataVersion& v) {
  thread_local threadReads reads;
  if (!(reads.version == v)) {
    reads.tokens.clear();
    reads.me.reset();
    reads.version = v;
  }
  return reads;
}

}  // namespace

Result<std::optional<Token>> cachedToken(db::DB& db, const std::string& digest,
                                         const std::function<Result<std::optional<Token>>()>& load) {
  db::DataVersion v = db.Version();
  for (const auto& [d, t] : readsAt(v).tokens)
    if (d == digest) return t;
  auto t = TRY(load());
  threadReads& reads = readsAt(v);
  if (reads.tokens.size() == kTokens) reads.tokens.erase(reads.tokens.begin());
  reads.tokens.emplace_back(digest, t);
  return t;
}

Result<MeRead> cachedMe(db::DB& db, const std::function<Result<MeRead>()>& load) {
  db::DataVersion v = db.Version();
  if (auto& me = readsAt(v).me) return *me;
  auto m = TRY(load());
  readsAt(v).me = m;
  return m;
}

}  // namespace velmo::auth
