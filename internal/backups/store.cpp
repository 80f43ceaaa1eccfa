// Reading a store: ids, manifests, listing, verifying, the store lock and
// the staged-restore request.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "backups/backups.hpp"
#include "backups/internal.hpp"
#include "base/encoding.hpp"
#include "base/syserr.hpp"
#include "datadir/datadir.hpp"
#include "db/db.hpp"
#include "privfs/privfs.hpp"

namespace velmo::backups {

namespace json = boost::json;

namespace {

// Tests only the first n characters, so callers check what follows them themselves. The size test
// comes first and keeps the end of the range inside s: a text shorter than n is simply false.
bool digits(std::string_view s, std::size_t n) {
  return s.size() >= n && std::all_of(s.begin(), s.begin() + std::ptrdiff_t(n), [](char c) { return c >= '0' && c <= '9'; });
}

// Allocated once and never freed, so its identity holds until the process ends. ReadPending
// returns it both for JSON that isn't an object and for one without a usable store or id.
const Error& errNotRestore() {
  static const Error& e = *new Error(Error::New("not a restore"));
  return e;
}

// The time as the manifest writes it: whole seconds without a fraction,
// otherwise at most three digits without trailing zeros.
std::string manifestTime(Time t) {
  std::string s = FormatISO(t);  // "...T03:21:07.120Z"
  auto dot = s.find('.');
  if (dot == std::string::npos) return s;
  std::size_t end = s.size() - 1;  // the Z
  // last is one past the final digit kept. For "07.120Z" it starts at the Z, steps back over the
  // one '0' and stops after the '2', which gives "07.12Z".
  std::size_t last = end;
  while (last > dot + 1 && s[last - 1] == '0') --last;
  // Every digit was a zero, as in "07.000Z": the dot goes as well, leaving "07Z".
  if (last == dot + 1) return s.substr(0, dot) + "Z";
  return s.substr(0, last) + "Z";
}

// The opening brace goes wherever out ends, so the caller indents that line. indent is used for
// the closing brace, and for the members with two more spaces. An empty path or sha256 is left
// out, and readFile turns the missing member back into empty text.
void appendFile(std::string& out, const File& f, std::string_view indent) {
  out += "{\n";
  bool first = true;
  auto member = [&](std::string_view name) {
    if (!first) out += ",\n";
    first = false;
    out += indent;
    out += "  \"";
    out += name;
    out += "\": ";
  };
  if (!f.Path.empty()) {
    member("path");
    AppendJsonString(out, f.Path);
  }
  member("size");
  out += std::to_string(f.Size);
  if (!f.SHA256.empty()) {
    member("sha256");
    AppendJsonString(out, f.SHA256);
  }
  out += "\n";
  out += indent;
  out += "}";
}

// A missing member reads as 0, but null is an error here, unlike in textMember. A number written
// with a fraction or exponent, such as 1.0, parses as a double and is refused too.
Result<std::int64_t> intMember(const json::object& o, std::string_view name) {
  auto* v = o.if_contains(name);
  if (!v) return std::int64_t(0);
  if (auto* i = v->if_int64()) return *i;
  // The parser uses the unsigned kind for values too big for int64_t; the bound refuses those
  // instead of letting them wrap to a negative size.
  if (auto* u = v->if_uint64(); u && *u <= std::uint64_t(INT64_MAX)) return std::int64_t(*u);
  return Fail(Errorf("json: member {} isn't a whole number", QuoteText(name)));
}

// Missing and null both give empty text, so a caller that needs the member has to test for empty
// itself.
Result<std::string> textMember(const json::object& o, std::string_view name) {
  auto* v = o.if_contains(name);
  if (!v || v->is_null()) return std::string();
  if (auto* s = v->if_string()) return std::string(*s);
  return Fail(Errorf("json: member {} isn't text", QuoteText(name)));
}

Result<File> readFile(const json::value& v) {
  auto* o = v.if_object();
  if (!o) return Fail("json: a file isn't an object");
  File f;
  f.Path = TRY(textMember(*o, "path"));
  f.Size = TRY(intMember(*o, "size"));
  f.SHA256 = TRY(textMember(*o, "sha256"));
  return f;
}

// With an error code the parser reports bad syntax by value instead of throwing, and the path can
// be put in front of its message.
Result<json::value> parseJSON(const fs::path& path) {
  std::string text = TRY(ReadFile(path));
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Fail(Errorf("{}: {}", path.string(), ec.message()));
  return v;
}

}  // namespace

// Accepts eight digits, a dash, six digits, a dash, a known reason and then, if present, a dash
// with one to three digits. Only the shape is checked: 99999999 passes as the first group although
// it is no date.
bool IsID(std::string_view s) {
  // Both digit groups with their dashes take 16 characters, so a shorter text can't be an id, and
  // s[8] is in range once the size has been tested.
  if (!digits(s, 8) || s.size() < 16 || s[8] != '-') return false;
  s.remove_prefix(9);
  if (!digits(s, 6) || s.size() < 7 || s[6] != '-') return false;
  s.remove_prefix(7);
  for (std::string_view r : {kBeforeUpdate, kBeforeRestore, kManual, kScheduled}) {
    // The first reason that s starts with settles the answer; the ones after it aren't tried.
    if (!s.starts_with(r)) continue;
    std::string_view rest = s.substr(r.size());
    if (rest.empty()) return true;
    // The size counts the dash: "-7" and "-123" pass, "-" and "-1234" don't.
    if (rest[0] != '-' || rest.size() < 2 || rest.size() > 4) return false;
    return digits(rest.substr(1), rest.size() - 1);
  }
  return false;
}

// Adds up the sizes recorded in the manifest; nothing is measured on disk.
std::int64_t Manifest::Size() const {
  std::int64_t n = Database.Size;
  for (const auto& f : Files) n += f.Size;
  return n;
}

std::string NewerError::Text() const {
  return fmt::format("this backup's database (schema {}) is newer than this version reads ({}): update Velmo first",
                     Schema, Latest);
}

std::string SpaceError::Text() const {
  return fmt::format("there isn't enough free space for a backup, which needs about {} when there's {}", Bytes(Need),
                     Bytes(Free));
}

// LockStore formats this error into a longer one, and callers can still recognise it with Is
// because it is one lasting object.
const Error& ErrBackupRunning() {
  static const Error& e = *new Error(Error::New("another backup is being made"));
  return e;
}

// Units are decimal. 1234567 is divided twice, whole going 1234 and then 1 while q becomes
// 1.234567, so i is 1 and the text is "1.2 MB". Anything under 1000, negative numbers included, is
// printed as plain bytes.
std::string Bytes(std::int64_t n) {
  if (n < 1000) return fmt::format("{} bytes", n);
  static constexpr char kUnits[] = "kMGTPE";
  double q = double(n);
  int i = -1;
  std::int64_t whole = n;
  // n is at least 1000 here, so the loop runs at least once and i has left -1 before it indexes
  // kUnits.
  while (whole >= 1000 && i < 5) {
    whole /= 1000;
    q /= 1000;
    ++i;
  }
  return fmt::format("{:.1f} {}B", q, kUnits[i]);
}


// Returns success only after the text is written, synced and closed. The descriptor is closed on
// the failing paths too, and a close error is reported along with an earlier one rather than in
// its place.
Status WriteJSON(const fs::path& path, std::string_view text) {
  int fd = TRY(privfs::CreateNew(path));
  std::optional<Error> failed;
  for (std::string_view rest = text; !rest.empty();) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      failed = PathError("write", path.string(), errno);
      break;
    }
    // write may take only part of the text; the loop goes on with what is left.
    rest.remove_prefix(std::size_t(n));
  }
  // Skipped after a failed write, so that the first error is the one reported.
  if (!failed && ::fsync(fd) != 0) failed = PathError("sync", path.string(), errno);
  int closed = ::close(fd) == 0 ? 0 : errno;
  if (failed && closed) return Fail(Errorf("{}\n{}", *failed, PathError("close", path.string(), closed)));
  if (failed) return Fail(*failed);
  if (closed) return Fail(PathError("close", path.string(), closed));
  return {};
}

// Built by hand to keep a fixed member order and two-space indentation. ReadManifest reads the
// same members back, but accepts only format 1, while this writes whatever m.Format holds.
std::string ManifestJSON(const Manifest& m) {
  std::string out = "{\n";
  out += fmt::format("  \"format\": {},\n", m.Format);
  out += "  \"id\": ";
  AppendJsonString(out, m.ID);
  out += ",\n  \"created_at\": ";
  AppendJsonString(out, manifestTime(m.CreatedAt));
  out += ",\n  \"reason\": ";
  AppendJsonString(out, m.Reason);
  out += ",\n  \"version\": ";
  AppendJsonString(out, m.Version);
  out += fmt::format(",\n  \"schema\": {},\n  \"database\": ", m.Schema);
  appendFile(out, m.Database, "  ");
  out += ",\n  \"files\": ";
  if (m.Files.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < m.Files.size(); ++i) {
      out += "    ";
      appendFile(out, m.Files[i], "    ");
      // JSON allows no comma after the last element.
      out += i + 1 < m.Files.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += "\n}\n";
  return out;
}

// Members that are missing keep empty or zero values, except that format must be 1 and created_at
// must parse. A null or missing file list means no files.
Result<Manifest> ReadManifest(const fs::path& dir) {
  json::value v = TRY(parseJSON(dir / "manifest.json"));
  auto* o = v.if_object();
  if (!o) return Fail(Errorf("{}: not a manifest", (dir / "manifest.json").string()));
  Manifest m;
  m.Format = int(TRY(intMember(*o, "format")));
  // Tested before the other members are read, so a format with different members is reported as
  // such and not as a type error. A manifest without a format reads as 0 and stops here.
  if (m.Format != 1) return Fail(Errorf("backup format {} isn't one this version reads", m.Format));
  m.ID = TRY(textMember(*o, "id"));
  std::string created = TRY(textMember(*o, "created_at"));
  m.CreatedAt = TRY(ParseISO(created));
  m.Reason = TRY(textMember(*o, "reason"));
  m.Version = TRY(textMember(*o, "version"));
  m.Schema = int(TRY(intMember(*o, "schema")));
  if (auto* d = o->if_contains("database")) m.Database = TRY(readFile(*d));
  if (auto* f = o->if_contains("files"); f && !f->is_null()) {
    auto* list = f->if_array();
    if (!list) return Fail("json: files isn't a list");
    for (const auto& e : *list) m.Files.push_back(TRY(readFile(e)));
  }
  return m;
}

// Gives the newest backup first. An entry that isn't a readable backup is skipped without an
// error, so one damaged manifest doesn't hide the others.
Result<std::vector<Snapshot>> Store::List() const {
  std::vector<Snapshot> out;
  fs::path snaps = Dir / "snapshots";
  std::error_code ec;
  fs::directory_iterator it(snaps, ec);
  if (ec) {
    // A store without a snapshots directory has no backups, which isn't a failure.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(PathError("open", snaps.string(), ec.value()));
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return Fail(PathError("readdir", snaps.string(), ec.value()));
    std::string name = it->path().filename().string();
    std::error_code sec;
    // is_directory follows links, so a link to a directory needs the separate is_symlink test to
    // be left out.
    if (!IsID(name) || !it->is_directory(sec) || it->is_symlink(sec)) continue;
    auto m = ReadManifest(it->path());
    // A backup directory that was renamed or copied under another id no longer matches its
    // manifest and isn't listed.
    if (!m || m->ID != name) continue;
    Snapshot s;
    // Fills only the Manifest part of the snapshot; Dir isn't in the manifest and is set from the
    // entry.
    static_cast<Manifest&>(s) = std::move(*m);
    s.Dir = it->path();
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const Snapshot& a, const Snapshot& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    // Backups with the same time fall back to the id, which keeps their order the same on every
    // call.
    return a.ID > b.ID;
  });
  return out;
}

Result<Snapshot> Store::Get(std::string_view id) const {
  fs::path dir = Dir / "snapshots" / std::string(id);
  // An id of the wrong shape is refused before anything is read, with the error a missing
  // directory would give. Until then dir serves only the message.
  if (!IsID(id)) return Fail(PathError("open", dir.string(), ENOENT));
  Snapshot s;
  static_cast<Manifest&>(s) = TRY(ReadManifest(dir));
  s.Dir = dir;
  return s;
}

// Gives the SHA-256 in lowercase hex and the number of bytes read. The file goes through a 1 MiB
// buffer, so its size doesn't affect memory use.
Result<std::pair<std::string, std::int64_t>> Digest(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path.string(), errno));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  std::int64_t total = 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      int err = errno;
      ::close(fd);
      EVP_MD_CTX_free(md);
      return Fail(PathError("read", path.string(), err));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md, buf.data(), std::size_t(n));
    total += n;
  }
  ::close(fd);
  unsigned char d[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(md, d, &len);
  EVP_MD_CTX_free(md);
  return std::pair{Hex(std::string_view(reinterpret_cast<const char*>(d), len)), total};
}

// There is no error result: a path that IsLocal refuses becomes files/invalid, so the returned
// path stays under files as written.
fs::path Store::FilePath(std::string_view rel) const {
  fs::path files = Dir / "files";
  if (!IsLocal(rel)) return files / "invalid";
  return files / fs::path(std::string(rel));
}

// Judges the text alone and doesn't resolve links. "a/../b" is refused at its second part, while
// "a..b", "." and empty parts as in "a//b" pass.
bool IsLocal(std::string_view rel) {
  if (rel.empty() || rel.front() == '/') return false;
  std::size_t start = 0;
  // start may equal the size: "a/" ends with an empty part, and the search from there finds no
  // slash and leaves the loop.
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    std::string_view part = rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return false;
    // A NUL would end the path early once it is passed on as a C string.
    if (part.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// The database is read and hashed in full, the other files are compared by size only. The first
// difference ends the check.
Status Store::Verify(const Snapshot& s) const {
  auto got = Digest(s.Dir / "velmo.db");
  if (!got) return Fail(Errorf("backup {}: reading its database: {}", s.ID, got.error()));
  if (got->first != s.Database.SHA256 || got->second != s.Database.Size)
    return Fail(Errorf("backup {}: its database has changed since it was made", s.ID));
  for (const auto& f : s.Files) {
    fs::path p = FilePath(f.Path);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0)
      return Fail(Errorf("backup {}: file {}: {}", s.ID, f.Path, PathError("stat", p.string(), errno)));
    if (std::int64_t(st.st_size) != f.Size)
      return Fail(Errorf("backup {}: file {} has changed since it was made", s.ID, f.Path));
  }
  return {};
}

// Compares schemas first, which is cheap, and hashes the database only if this version can read
// it. The latest schema is the number of migrations: with 12 of them, 12 passes and 13 fails.
Status Store::Check(const Snapshot& s) const {
  auto migrations = TRY(db::Migrations());
  int latest = int(migrations.size());
  if (s.Schema > latest) {
    NewerError e{s.Schema, latest};
    std::string text = e.Text();
    // The struct travels with the text, so a caller can fetch both schema numbers with As.
    return Fail(Error::WithDetail(std::move(text), e));
  }
  return Verify(s);
}

// Only a lock held by another process becomes ErrBackupRunning; other failures pass through as
// they are.
Result<datadir::Lock> LockStore(const Store& s) {
  auto lock = datadir::Acquire(s.Dir);
  if (lock) return lock;
  if (auto* held = lock.error().As<datadir::HeldError>())
    return Fail(Errorf("{} in {} (process {})", ErrBackupRunning(), s.Dir.string(), held->PID));
  return Fail(lock.error());
}

// The request is written in full under a temporary name and then renamed, so ReadPending finds
// either the earlier request or the whole new one. "safe" is written only when true.
Status WritePending(const fs::path& data, const std::string& store, const std::string& id, bool safe) {
  fs::path file = data / "restore.json";
  fs::path tmp = data / "restore.json.tmp";
  std::error_code ec;
  // Clears what an interrupted call may have left. The result is ignored, since usually there is
  // nothing to remove.
  fs::remove(tmp, ec);
  std::string text = "{\n  \"store\": ";
  AppendJsonString(text, store);
  text += ",\n  \"id\": ";
  AppendJsonString(text, id);
  if (safe) text += ",\n  \"safe\": true";
  text += "\n}\n";
  TRY(WriteJSON(tmp, text));
  if (::rename(tmp.c_str(), file.c_str()) != 0) return Fail(PathError("rename", tmp.string(), errno));
  return {};
}

// Needs a store and a well-formed id. A missing "safe" keeps Pending's default, but null is an
// error, unlike for the text members.
Result<Pending> ReadPending(const fs::path& data) {
  json::value v = TRY(parseJSON(data / "restore.json"));
  auto* o = v.if_object();
  if (!o) return Fail(errNotRestore());
  Pending p;
  p.Store = TRY(textMember(*o, "store"));
  p.ID = TRY(textMember(*o, "id"));
  if (auto* safe = o->if_contains("safe")) {
    if (!safe->is_bool()) return Fail("json: member \"safe\" isn't true or false");
    p.Safe = safe->get_bool();
  }
  if (p.Store.empty() || !IsID(p.ID)) return Fail(errNotRestore());
  return p;
}

}  // namespace velmo::backups
