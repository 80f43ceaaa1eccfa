// Which backup folder is used, checking one the owner proposes, and the
// install's store inside it.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "backups/backups.hpp"
#include "backups/internal.hpp"
#include "base/encoding.hpp"
#include "base/syserr.hpp"
#include "db/db.hpp"
#include "privfs/privfs.hpp"

namespace velmo::backups {

namespace {

// Mixed into the instance so the store name tells nothing of the secret.
// Never change it: it names the stores that earlier runs made.
constexpr char kInstanceLabel[14] = {'v', 'e', 'l', 'm', 'o', ' ', 'b', 'a', 'c', 'k', 'u', 'p', 's', '\0'};

// Only the system's reason of a failed file operation.
std::string reason(const Error& err) {
  // A code of 0 means the error carries no errno, so its own text is used.
  if (int code = ErrnoOf(err)) return std::strerror(code);
  return err.Text();
}

// Resolves "." and ".." by text alone, without following symbolic links. When the path can't be
// made absolute it is only normalized, and *ok, if given, is false.
fs::path absoluteClean(const std::string& p, bool* ok = nullptr) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ok) *ok = !ec;
  if (ec) return fs::path(p).lexically_normal();
  fs::path clean = abs.lexically_normal();
  // lexically_normal keeps a trailing slash, which would turn /srv/velmo/ into "/srv/velmo/
  // Backups" in DefaultDir. The size test spares the root "/".
  std::string s = clean.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The path is the folder itself or lies inside it.
bool within(const fs::path& path, const fs::path& folder) {
  // Against /srv/data, the path /srv/data gives ".", /srv/data/x gives "x", and /srv/other gives
  // "../other", which IsLocal turns down.
  fs::path rel = path.lexically_relative(folder);
  if (rel.empty()) return false;
  if (rel == ".") return true;
  return IsLocal(rel.string());
}

}  // namespace

// /srv/velmo gives "/srv/velmo Backups": beside the data folder, not in it, as CheckDir demands of
// a proposed folder.
std::string DefaultDir(const std::string& data) { return absoluteClean(data).string() + " Backups"; }

Location Resolve(const Env& env, std::string_view stored) {
  Location l;
  l.Default = DefaultDir(env.Data);
  if (!env.Dir.empty()) {
    l.Dir = env.Dir;
    l.Source = env.Desktop ? kSourceDesktop : kSourceEnvironment;
  } else if (stored.empty() || env.Desktop) {
    l.Dir = l.Default;
    l.Source = kSourceDefault;
  } else {
    l.Dir = std::string(stored);
    l.Source = kSourceSetting;
  }
  return l;
}

// The errors are phrases without a subject, because Service::Change files them under "dir". A
// folder this creates stays, whether or not the setting is saved.
Status CheckDir(const std::string& dir, const std::string& data) {
  if (dir.empty() || dir.front() != '/') return Fail("must be a full path, such as /srv/velmo-backups");
  bool ok = false;
  fs::path d = absoluteClean(data, &ok);
  // Tested before MkdirAll, so that a refused folder isn't created inside the data.
  if (ok && within(absoluteClean(dir), d)) return Fail("must be outside the data folder");
  if (auto made = privfs::MkdirAll(dir); !made) return Fail(Errorf("can't be created ({})", reason(made.error())));
  std::string name = (fs::path(dir) / ".velmo-check-XXXXXX").string();
  // Creating a real file is the test of writability. mkstemp fills in the X's within name itself,
  // so unlink removes that same file.
  int fd = ::mkstemp(name.data());
  if (fd < 0) return Fail(Errorf("isn't writable by Velmo ({})", std::strerror(errno)));
  ::close(fd);
  ::unlink(name.c_str());
  return {};
}

// The label goes in with its closing NUL, 14 bytes in all, then the secret. The first 6 bytes of
// the digest give a name of 12 hex digits.
std::string InstanceOf(std::span<const std::uint8_t> secret) {
  std::string in(kInstanceLabel, sizeof kInstanceLabel);
  in.append(reinterpret_cast<const char*>(secret.data()), secret.size());
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  return Hex(std::string_view(reinterpret_cast<const char*>(d), 6));
}

Result<std::string> Instance(const Context& ctx, db::DB& db) {
  auto secret = db.Secret(ctx);
  if (!secret) return Fail(Errorf("reading the install's secret: {}", secret.error()));
  return InstanceOf(*secret);
}

// Only builds the path and creates nothing. The same secret gives the same name under every dir.
Result<std::string> StoreFor(const Context& ctx, db::DB& db, const std::string& dir) {
  std::string instance = TRY(Instance(ctx, db));
  return (fs::path(dir) / instance).string();
}

Result<std::vector<Store>> Stores(const std::string& dir) {
  std::vector<Store> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(PathError("open", dir, ec.value()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Fail(PathError("readdir", dir, ec.value()));
    std::string name = it->path().filename().string();
    // A code of its own, so that an entry whose type can't be read is skipped and doesn't end the
    // listing.
    std::error_code sec;
    if (name.starts_with(".") || !it->is_directory(sec)) continue;
    if (!fs::is_directory(it->path() / "snapshots", sec)) continue;
    out.push_back(Store{it->path()});
  }
  std::sort(out.begin(), out.end(), [](const Store& a, const Store& b) { return a.Dir.filename() < b.Dir.filename(); });
  return out;
}

}  // namespace velmo::backups
