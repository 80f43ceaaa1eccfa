// The whole server in process for the benchmarks that call it through its
// root chain: the composition root's App over a migrated database in a
// fresh folder, rate limits off, access lines written to /dev/null, an
// owner (Ada) and a bearer token.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "base/encoding.hpp"
#include "config/config.hpp"
#include "ratelimit/ratelimit.hpp"

namespace velmo::bench {

// Kilobytes the process holds now (VmRSS) or has held at most since the
// peak was last reset (VmHWM).
inline long StatusKB(const std::string& field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  return 0;
}
inline void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A fresh folder, removed afterwards.
struct TempDir {
  std::filesystem::path path_;
  explicit TempDir(const std::string& kind) {
    std::string t = (std::filesystem::temp_directory_path() / ("velmo-" + kind + "-bench-XXXXXX")).string();
    path_ = mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& n) const { return path_ / n; }
};

// The JSON of a note to create: its title and body.
inline std::string NoteRequest(std::string_view title, std::string_view html) {
  std::string out = "{\"title\":";
  AppendJsonString(out, title);
  out += ",\"body_html\":";
  AppendJsonString(out, html);
  return out + "}";
}

// The owner (Ada) of a migrated database, and a bearer token of theirs.
inline std::string SeedOwner(db::DB& db) {
  std::string token;
  auto st = db.Write(Context::Background(), [&](db::Tx& tx) -> Status {
    auth::Owner o;
    o.Name = "Ada";
    o.Username = "ada";
    o.TimeZone = "London";
    o.PasswordDigest = auth::HashPassword("correct horse");
    TRY(auth::CreateOwner(tx, o));
    token = TRY(auth::CreateToken(tx, "bench", "never", "full")).Plain;
    return {};
  });
  if (!st) std::abort();
  return token;
}

struct AppServer {
  TempDir dir;
  std::unique_ptr<db::DB> db;
  std::unique_ptr<app::App> a;
  std::string token;
  int devnull = -1;

  explicit AppServer(const std::string& kind) : dir(kind) {
    db = std::move(*db::DB::Open(dir / "velmo.db"));
    (void)db->Migrate(Context());
    std::vector<std::string> args{"--data", dir.path().string(), "--listen", "127.0.0.1:4000"};
    std::ostringstream out;
    auto cfg = *config::Parse("run", args, [](std::string_view) { return std::string(); }, out);
    cfg.Origin = "http://localhost:4000";
    devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    a = std::move(*app::New(Context(), *db, log::Logger(std::make_shared<log::QueuedOutput>(devnull), log::Format::Json),
                            cfg));
    a->Limits->Off();
    token = SeedOwner(*db);
  }
  ~AppServer() {
    a.reset();
    ::close(devnull);
  }
};

}  // namespace velmo::bench
