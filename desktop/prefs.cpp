#include "desktop/prefs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/syserr.hpp"
#include "desktop/jsonread.hpp"
#include "desktop/output.hpp"

namespace velmo::desktop {

std::string_view Word(ServerMode m) { return m == ServerMode::Local ? "local" : "remote"; }
std::string_view Word(Channel c) { return c == Channel::Stable ? "stable" : "beta"; }
std::string_view Word(AfterScreenshot a) {
  return a == AfterScreenshot::Nothing ? "nothing" : a == AfterScreenshot::Open ? "open" : "quick_sort";
}

QuickEntrySettings DefaultQuickEntryShortcuts() { return QuickEntrySettings{}; }
Prefs DefaultPrefs() { return Prefs{}; }

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : 9;
    if (n == 9 || (n > 0 && i + n >= s.size())) return false;
    char32_t c = n == 0 ? b : b & (0x3F >> n);
    for (std::size_t k = 1; k <= n; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    if ((n == 1 && c < 0x80) || (n == 2 && c < 0x800) || (n == 3 && (c < 0x10000 || c > 0x10FFFF)) ||
        (c >= 0xD800 && c <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::string PathText(const fs::path& p) {
  const std::string& s = p.native();
  if (ValidUTF8(s)) return s;
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // Longest valid prefix of one character, else one replaced byte.
    bool done = false;
    for (std::size_t n = 4; n >= 1 && !done; --n) {
      if (i + n <= s.size() && ValidUTF8(std::string_view(s).substr(i, n))) {
        out.append(s, i, n);
        i += n;
        done = true;
      }
    }
    if (!done) {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool SameFolder(const fs::path& folder, const fs::path& other) {
  fs::path a = folder.lexically_normal(), b = other.lexically_normal();
  auto ai = a.begin(), bi = b.begin();
  for (; bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;  // a trailing separator
    if (ai == a.end()) return false;
    if (*ai != *bi) return false;
  }
  return true;
}

bool SamePath(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  if (!a || !b) return !a && !b;
  auto strip = [](fs::path p) {
    p = p.lexically_normal();
    if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
    return p;
  };
  return strip(*a) == strip(*b);
}

std::string LineColumn(std::string_view text, std::size_t offset) {
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return fmt::format("line {} column {}", line, col);
}

// ---------------------------------------------------------------------------
// Reading.

namespace {

using jr::RR;
using ajson::Reader;

RR OptPath(Reader& r, std::optional<fs::path>& out) {
  std::optional<std::string> s;
  if (auto st = jr::OptText(r, s); !st) return st;
  if (s) out = fs::path(*s);
  else out.reset();
  return {};
}

// A window or help size: `x`, `y` (window only), `width`, `height`
// required, `fullscreen` (window only) optional.
template <class T>
RR Geometry(Reader& r, std::optional<T>& out) {
  if (r.ConsumeNull()) {
    out.reset();
    return {};
  }
  T v{};
  constexpr bool isWindow = std::is_same_v<T, WindowState>;
  bool hx = false, hy = false, hw = false, hh = false;
  if (auto st = jr::Object(r, [&](std::string_view n) -> std::optional<RR> {
        if constexpr (isWindow) {
          if (n == "x") return hx = true, jr::Number(r, v.x);
          if (n == "y") return hy = true, jr::Number(r, v.y);
          if (n == "fullscreen") return jr::Bool(r, v.fullscreen);
        }
        if (n == "width") return hw = true, jr::Number(r, v.width);
        if (n == "height") return hh = true, jr::Number(r, v.height);
        return std::nullopt;
      });
      !st)
    return st;
  if constexpr (isWindow) {
    if (!hx) return jr::Err(r, "missing field `x`");
    if (!hy) return jr::Err(r, "missing field `y`");
  }
  if (!hw) return jr::Err(r, "missing field `width`");
  if (!hh) return jr::Err(r, "missing field `height`");
  out = v;
  return {};
}

RR Screenshots(Reader& r, ScreenshotSettings& s) {
  return jr::Object(r, [&](std::string_view n) -> std::optional<RR> {
    if (n == "shortcut") return jr::OptText(r, s.shortcut);
    if (n == "save_to_folder") return jr::Bool(r, s.save_to_folder);
    if (n == "folder") return OptPath(r, s.folder);
    if (n == "clipboard") return jr::Bool(r, s.clipboard);
    if (n == "library") return jr::Bool(r, s.library);
    if (n == "after") return jr::Word(r, s.after, kAfters, false);
    return std::nullopt;
  });
}

RR QuickEntry(Reader& r, QuickEntrySettings& q) {
  q = DefaultQuickEntryShortcuts();
  return jr::Object(r, [&](std::string_view n) -> std::optional<RR> {
    if (n == "shortcut") return jr::OptText(r, q.shortcut);
    if (n == "note_shortcut") return jr::OptText(r, q.note_shortcut);
    if (n == "search_shortcut") return jr::OptText(r, q.search_shortcut);
    return std::nullopt;
  });
}

RR Ports(Reader& r, std::map<std::string, std::uint16_t>& ports) {
  if (r.Peek() != ajson::Kind::Object) return std::unexpected(r.TypeMismatch("map"));
  if (auto s = r.BeginObject(); !s) return s;
  for (bool first = true;; first = false) {
    std::string_view name;
    bool more = false;
    if (auto s = r.NextMember(first, name, more); !s) return s;
    if (!more) return {};
    std::string key(name);
    std::uint16_t port = 0;
    if (auto s = jr::Unsigned(r, port); !s) {
      ajson::ReadError e = s.error();
      e.Prefix(key);
      return std::unexpected(e);
    }
    ports[key] = port;  // a key named twice keeps its last value
  }
}

RR PrefsObject(Reader& r, Prefs& p) {
  return jr::Object(r, [&](std::string_view n) -> std::optional<RR> {
    if (n == "mode") {
      if (r.ConsumeNull()) return p.mode.reset(), RR{};
      ServerMode m{};
      auto st = jr::Word(r, m, kModes, false);
      if (st) p.mode = m;
      return st;
    }
    if (n == "data_folder") return OptPath(r, p.data_folder);
    if (n == "server_url") return jr::OptText(r, p.server_url);
    if (n == "ports") return p.ports.clear(), Ports(r, p.ports);
    if (n == "window") return Geometry(r, p.window);
    if (n == "channel") return jr::Word(r, p.channel, kChannels, false);
    if (n == "automatic_updates") return jr::Bool(r, p.automatic_updates);
    if (n == "last_check_at") {
      if (r.ConsumeNull()) return p.last_check_at.reset(), RR{};
      std::uint64_t v = 0;
      auto st = jr::Unsigned(r, v);
      if (st) p.last_check_at = v;
      return st;
    }
    if (n == "resume_path") return jr::OptText(r, p.resume_path);
    if (n == "updated_from") return jr::OptText(r, p.updated_from);
    if (n == "help_window") return Geometry(r, p.help_window);
    if (n == "error_reports") return jr::Bool(r, p.error_reports);
    if (n == "backup_folder") return OptPath(r, p.backup_folder);
    if (n == "screenshots") return Screenshots(r, p.screenshots);
    if (n == "quick_entry") return QuickEntry(r, p.quick_entry);
    return std::nullopt;
  });
}

}  // namespace

Result<Prefs> ParsePrefs(std::string_view bytes) {
  Prefs p = DefaultPrefs();
  Reader r(bytes);
  auto st = PrefsObject(r, p);
  if (st) st = r.Finish();
  if (!st) {
    const auto& e = st.error();
    std::string what = e.path.empty() ? e.what : e.path + ": " + e.what;
    return Fail(what + " at " + LineColumn(bytes, e.offset));
  }
  return p;
}

// ---------------------------------------------------------------------------
// Writing.

namespace {

class Pretty {
 public:
  explicit Pretty(std::string& out) : out_(out) {}
  void Begin() {
    out_ += '{';
    first_.push_back(true);
  }
  void End() {
    bool empty = first_.back();
    first_.pop_back();
    if (!empty) {
      out_ += '\n';
      out_.append(2 * first_.size(), ' ');
    }
    out_ += '}';
  }
  void Key(std::string_view name) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
    out_ += '\n';
    out_.append(2 * first_.size(), ' ');
    AppendJsonString(out_, name);
    out_ += ": ";
  }
  void Text(std::string_view s) { AppendJsonString(out_, s); }
  void Null() { out_ += "null"; }
  void Bool(bool b) { out_ += b ? "true" : "false"; }
  void Number(double d) { out_ += fmt::format("{}", d); }
  void Uint(std::uint64_t v) { out_ += std::to_string(v); }
  void OptText(const std::optional<std::string>& s) { s ? Text(*s) : Null(); }

 private:
  std::string& out_;
  std::vector<bool> first_;
};

}  // namespace

Result<std::string> WritePrefs(const Prefs& p) {
  for (const auto* f : {&p.data_folder, &p.backup_folder, &p.screenshots.folder})
    if (*f && !ValidUTF8((*f)->native()))
      return Fail(fmt::format("path contains invalid UTF-8 characters: {}", PathText(**f)));
  std::string out;
  Pretty w(out);
  auto optPath = [&](const std::optional<fs::path>& f) { f ? w.Text(f->native()) : w.Null(); };
  w.Begin();
  w.Key("mode");
  p.mode ? w.Text(Word(*p.mode)) : w.Null();
  w.Key("data_folder");
  optPath(p.data_folder);
  w.Key("server_url");
  w.OptText(p.server_url);
  w.Key("ports");
  w.Begin();
  for (const auto& [k, v] : p.ports) {
    w.Key(k);
    w.Uint(v);
  }
  w.End();
  w.Key("window");
  if (p.window) {
    w.Begin();
    w.Key("x"), w.Number(p.window->x);
    w.Key("y"), w.Number(p.window->y);
    w.Key("width"), w.Number(p.window->width);
    w.Key("height"), w.Number(p.window->height);
    w.Key("fullscreen"), w.Bool(p.window->fullscreen);
    w.End();
  } else {
    w.Null();
  }
  w.Key("channel"), w.Text(Word(p.channel));
  w.Key("automatic_updates"), w.Bool(p.automatic_updates);
  w.Key("last_check_at");
  p.last_check_at ? w.Uint(*p.last_check_at) : w.Null();
  w.Key("resume_path"), w.OptText(p.resume_path);
  w.Key("updated_from"), w.OptText(p.updated_from);
  w.Key("help_window");
  if (p.help_window) {
    w.Begin();
    w.Key("width"), w.Number(p.help_window->width);
    w.Key("height"), w.Number(p.help_window->height);
    w.End();
  } else {
    w.Null();
  }
  w.Key("error_reports"), w.Bool(p.error_reports);
  w.Key("backup_folder"), optPath(p.backup_folder);
  w.Key("screenshots");
  w.Begin();
  w.Key("shortcut"), w.OptText(p.screenshots.shortcut);
  w.Key("save_to_folder"), w.Bool(p.screenshots.save_to_folder);
  w.Key("folder"), optPath(p.screenshots.folder);
  w.Key("clipboard"), w.Bool(p.screenshots.clipboard);
  w.Key("library"), w.Bool(p.screenshots.library);
  w.Key("after"), w.Text(Word(p.screenshots.after));
  w.End();
  w.Key("quick_entry");
  w.Begin();
  w.Key("shortcut"), w.OptText(p.quick_entry.shortcut);
  w.Key("note_shortcut"), w.OptText(p.quick_entry.note_shortcut);
  w.Key("search_shortcut"), w.OptText(p.quick_entry.search_shortcut);
  w.End();
  w.End();
  out += '\n';
  return out;
}

// ---------------------------------------------------------------------------
// The state file.

Prefs LoadPrefsAtStart(const fs::path& path, std::string_view version) {
  std::error_code ec;
  bool existed = fs::exists(path, ec);
  Prefs p = LoadStateFile(path);
  if (!existed) p.channel = version.find("-beta") != std::string_view::npos ? Channel::Beta : Channel::Stable;
  return p;
}

Prefs LoadStateFile(const fs::path& path) {
  // A file that cannot be read (absent, not allowed, a folder) is not a
  // broken one: the defaults, and nothing said or moved.
  auto read = ReadFile(path);
  if (!read) return DefaultPrefs();
  std::string bytes = std::move(*read);
  auto parsed = ParsePrefs(bytes);
  if (!parsed) {
    std::string line = fmt::format("velmo-desktop: {} is unreadable ({}); moved aside\n", PathText(path),
                                   parsed.error().Text());
    std::fwrite(line.data(), 1, line.size(), stderr);
    fs::path broken = path;
    broken.replace_extension("json.broken");
    std::error_code ec;
    fs::rename(path, broken, ec);
    return DefaultPrefs();
  }
  Prefs p = std::move(*parsed);
  std::vector<std::string> seen;
  if (p.screenshots.shortcut) seen.push_back(*p.screenshots.shortcut);
  for (auto* s : {&p.quick_entry.shortcut, &p.quick_entry.note_shortcut, &p.quick_entry.search_shortcut}) {
    if (!*s) continue;
    if (std::find(seen.begin(), seen.end(), **s) != seen.end()) s->reset();
    else seen.push_back(**s);
  }
  return p;
}

namespace {

std::atomic<std::uint64_t> saveCounter{0};

Status WriteAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(PathError("write", path.native(), errno));
    if (n == 0) return Fail(PathError("write", path.native(), EIO));
    bytes.remove_prefix(std::size_t(n));
  }
  return {};
}

Status SyncFolder(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", dir.native(), errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(PathError("fsync", dir.native(), err));
  return {};
}

}  // namespace

Status SaveStateFile(const Prefs& p, const fs::path& path) {
  fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Fail(PathError("mkdir", dir.native(), ec.value()));
  }
  fs::path tmp = path;
  tmp.replace_extension(fmt::format("json.{}-{}.tmp", ::getpid(), saveCounter.fetch_add(1)));
  std::string bytes = TRY(WritePrefs(p));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  Status st;
  if (fd < 0) {
    st = Fail(PathError("open", tmp.native(), errno));
  } else {
    st = WriteAll(fd, bytes, tmp);
    // The data reaches the disk before the rename makes it the state file,
    // so a power cut can never leave an empty desktop.json behind.
    if (st && ::fsync(fd) != 0) st = Fail(PathError("fsync", tmp.native(), errno));
    if (::close(fd) != 0 && st) st = Fail(PathError("close", tmp.native(), errno));
    if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = Fail(PathError("rename", tmp.native(), errno));
  }
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // The rename itself reaches the disk with the folder.
  return SyncFolder(dir);
}

// ---------------------------------------------------------------------------
// The owner's choice.

namespace {

constexpr std::string_view kChooseFolder = "Choose a folder with Change\u2026.";

// Trimmed, absolute and free of NUL: the folder; otherwise nothing.
std::optional<fs::path> UsableFolder(std::string_view trimmed) {
  if (trimmed.find('\0') != std::string_view::npos) return std::nullopt;
  if (!trimmed.starts_with('/')) return std::nullopt;
  return fs::path(std::string(trimmed));
}

}  // namespace

std::optional<FieldProblem> ValidatePrefs(Prefs& prefs, const Choice& c, const fs::path& defaultDataFolder) {
  Prefs p = prefs;
  // 1. The data folder: none means the default.
  bool folderProblem = false;
  std::optional<fs::path> folder;
  if (c.data_folder) {
    std::string_view t = TrimWhiteSpace(*c.data_folder);
    if (!t.empty()) {
      folder = UsableFolder(t);
      if (!folder) folderProblem = true;
      else if (SamePath(folder, defaultDataFolder)) folder.reset();
    }
  }
  // 2. The server address.
  std::optional<std::expected<std::string, std::string>> address;
  if (c.server_url && !TrimWhiteSpace(*c.server_url).empty()) address = NormalizeServerUrl(*c.server_url);
  if (c.mode == ServerMode::Remote) {
    if (address && !*address) return FieldProblem{"server_url", address->error()};
    if (!address) return FieldProblem{"server_url", "Enter the server's address."};
    p.server_url = **address;
    if (!folderProblem) p.data_folder = folder;
  } else {
    if (folderProblem) return FieldProblem{"data_folder", std::string(kChooseFolder)};
    p.data_folder = folder;
    if (address && *address) p.server_url = **address;
  }
  // 5. The backup folder, never inside the data folder in effect.
  fs::path inEffect = p.data_folder ? *p.data_folder : defaultDataFolder;
  if (!c.backup_folder) {
    if (c.mode == ServerMode::Local && p.backup_folder && SameFolder(*p.backup_folder, inEffect))
      return FieldProblem{"data_folder",
                          "Your backup folder is inside this folder. Choose another folder, or change the Backup "
                          "folder first."};
  } else {
    std::string_view t = TrimWhiteSpace(*c.backup_folder);
    if (t.empty()) {
      p.backup_folder.reset();
    } else {
      auto b = UsableFolder(t);
      if (!b) return FieldProblem{"backup_folder", std::string(kChooseFolder)};
      if (SameFolder(*b, inEffect)) return FieldProblem{"backup_folder", "Choose a folder outside the data folder."};
      p.backup_folder = *b;
    }
  }
  p.mode = c.mode;
  prefs = std::move(p);
  return std::nullopt;
}

}  // namespace velmo::desktop
