/*
 * Turns the shell's small records into JSON text and back, and inspects a folder to tell whether
 * it can serve as the data folder. The writers put out their members in a fixed order, with null
 * for an absent optional. The readers that take a whole text pass through ReadWhole, which hands a
 * Reader to a callback, checks the end of the text and turns a failure into a message with its
 * place. ReadFrames works on a reader already under way, so ParseReport can call it in the middle
 * of a report. InspectFolderStatus is the part that touches the disk, and its result reaches a
 * page's JSON through WriteFolderStatus.
 */
#include "desktop/records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "api/json.hpp"
#include "desktop/jsonread.hpp"
#include "desktop/rules.hpp"

namespace velmo::desktop {

namespace {

using ajson::Writer;
using jr::RR;

// Writes null for an absent text, so the key just written still gets its value. The function of
// the same name in `jr` is its counterpart for reading.
void OptText(Writer& w, const std::optional<std::string>& s) { s ? w.String(*s) : w.Null(); }

// Gives "path: what at line L column C", without the path part when the error has none. `text`
// must be the very text that was read, because the offset counts into it.
Error ReadFailure(std::string_view text, const ajson::ReadError& e) {
  std::string what = e.path.empty() ? e.what : e.path + ": " + e.what;
  return Error::New(what + " at " + LineColumn(text, e.offset));
}

// `fn` fills a value-initialized T, so what it leaves untouched keeps T's defaults. On failure the
// half-filled value is dropped and the caller gets the error alone.
template <class T, class Fn>
Result<T> ReadWhole(std::string_view json, Fn&& fn) {
  ajson::Reader r(json);
  T out{};
  RR st = fn(r, out);
  // Runs only after a good read, so that the first error, with its own offset, is the one
  // reported.
  if (st) st = r.Finish();
  if (!st) return Fail(ReadFailure(json, st.error()));
  return out;
}

}  // namespace

// The word is found by the enumerator's number, so this list must follow the order in which
// UpdateState declares its values. A value added there without a word here would shift the words
// or read past the eight entries.
std::string_view Word(UpdateState s) {
  static constexpr std::string_view words[] = {"never",  "up_to_date", "checking",     "downloading",
                                               "ready", "failed",     "cant_install", "unavailable"};
  return words[std::size_t(s)];
}

std::string WriteUpdateStatus(const UpdateStatus& s) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  // The comma joins a key with its value in one statement; a key without a value after it would
  // break the object.
  w.KeyLiteral("version"), w.String(s.version);
  w.KeyLiteral("channel"), w.String(Word(s.channel));
  w.KeyLiteral("automatic"), w.Bool(s.automatic);
  w.KeyLiteral("can_update"), w.Bool(s.can_update);
  w.KeyLiteral("state"), w.String(Word(s.state));
  w.KeyLiteral("latest_version"), OptText(w, s.latest_version);
  w.KeyLiteral("progress");
  // Null says there is no progress to show, which differs from a progress of 0.
  s.progress ? w.Uint(*s.progress) : w.Null();
  w.KeyLiteral("notes_url"), OptText(w, s.notes_url);
  w.KeyLiteral("checked_at"), OptText(w, s.checked_at);
  w.KeyLiteral("error"), OptText(w, s.error);
  w.KeyLiteral("error_detail"), OptText(w, s.error_detail);
  w.KeyLiteral("replaced"), w.Bool(s.replaced);
  w.KeyLiteral("updated_from"), OptText(w, s.updated_from);
  w.EndObject();
  return out;
}

// A null argument is a success that holds no channel; a word from kChannels is a success that
// holds one. Callers thus have three outcomes to tell apart, the third being the error.
Result<std::optional<Channel>> ReadChannelArg(std::string_view json) {
  return ReadWhole<std::optional<Channel>>(json, [](ajson::Reader& r, std::optional<Channel>& out) -> RR {
    if (r.ConsumeNull()) return {};
    // The word is read into a plain Channel first, so `out` stays empty when the word is refused.
    Channel c{};
    auto st = jr::Word(r, c, kChannels, true);
    if (st) out = c;
    return st;
  });
}

// ---------------------------------------------------------------- folders

std::string_view Word(FolderState s) {
  // Indexed by number like the words of UpdateState: the order must be that of FolderState.
  static constexpr std::string_view words[] = {"velmo", "empty", "other", "missing", "unwritable"};
  return words[std::size_t(s)];
}

std::string WriteFolderStatus(const FolderStatus& s) {
  // Doubled braces stand for single ones in a format string. The word goes in unescaped, which
  // holds as long as the words of FolderState need no JSON escaping. An empty folder outside sync
  // gives {"state":"empty","synced":false}.
  return fmt::format("{{\"state\":\"{}\",\"synced\":{}}}", Word(s.state), s.synced);
}

// Files that desktop systems leave in folders on their own. InspectFolderStatus passes over them,
// so a folder with nothing else still counts as empty. The whole name is compared with letter
// case: "thumbs.db" is not ignored.
bool IgnoredName(std::string_view name) { return name == ".DS_Store" || name == "desktop.ini" || name == "Thumbs.db"; }

namespace {

// A probe name no one can have set up beforehand.
std::string ProbeName() {
  // Two 32-bit draws are written as 16 hex digits after the process id, so two calls in one
  // process also get different names, short of a rare repeat.
  std::random_device rd;
  return fmt::format(".velmo-write-test-{}-{:08x}{:08x}", ::getpid(), rd(), rd());
}

// Whether a file can be created in `folder`: a probe of a new name,
// created exclusively (a link or a leftover of that name is never
// followed or reused), then removed.
bool CanCreateFileIn(const std::filesystem::path& folder) {
  // Each attempt draws a fresh name, and only a name already taken leads to another. After four
  // such collisions the answer is no.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::filesystem::path probe = folder / ProbeName();
    // O_CREAT with O_EXCL fails with EEXIST when the name exists in whatever form, even as a
    // dangling link.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      return true;
    }
    // Other errors, such as a read-only file system or a refused permission, would not change with
    // another name, so they answer at once. errno is read before another call can overwrite it.
    if (errno != EEXIST) return false;
  }
  return false;
}

}  // namespace

// The first state that fits wins, in the order missing, unwritable, velmo, then empty or other.
// `synced` is worked out first, so it is filled in on each of the returns; without a `home` it
// keeps its default.
FolderStatus InspectFolderStatus(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home) {
  namespace fs = std::filesystem;
  FolderStatus st;
  if (home) {
    // The folder as the system resolves it (links followed, as far as it
    // exists), and as passed.
    std::error_code ec;
    // Resolves the part that exists and appends the rest, so a folder not yet created is placed
    // correctly too. Both forms are tested: a link that leads into a sync root shows in
    // `resolved`, one that lies in a root but leads out shows in `folder`.
    fs::path resolved = fs::weakly_canonical(folder, ec);
    // After an error the result is an empty path, so the path as passed takes its place.
    if (ec) resolved = folder;
    for (const fs::path& root : SyncRoots(*home))
      if (IsWithinFolder(resolved, root) || IsWithinFolder(folder, root)) {
        st.synced = true;
        break;
      }
  }
  std::error_code ec;
  // Follows links: a link to a directory counts as a directory, a dangling one as missing. A path
  // whose status can't be had is reported as missing as well.
  fs::file_status what = fs::status(folder, ec);
  if (ec || !fs::exists(what)) {
    st.state = FolderState::Missing;
    return st;
  }
  if (!fs::is_directory(what)) {
    st.state = FolderState::Unwritable;
    return st;
  }
  // Writing is tried rather than asked: permissions alone don't tell about
  // read-only mounts or access lists.
  if (!CanCreateFileIn(folder)) {
    st.state = FolderState::Unwritable;
    return st;
  }
  // Comes after the write probe, so a data folder that can't be written to is Unwritable, not
  // Velmo. It comes before the listing, where the database would make the folder Other. The link
  // itself is examined, so a link named velmo.db is not taken for a database.
  if (fs::is_regular_file(fs::symlink_status(folder / "velmo.db", ec))) {
    st.state = FolderState::Velmo;
    return st;
  }
  st.state = FolderState::Empty;
  fs::directory_iterator it(folder, ec), end;
  // Stops at the first name that counts. Stepping with increment(ec) reports an error through
  // `ec`, where ++ would throw.
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().native();
    if (IgnoredName(name)) continue;
    st.state = FolderState::Other;
    break;
  }
  return st;
}

std::string WriteFolderChoice(const std::optional<FolderChoice>& c) {
  // No choice is the JSON value null as a whole text, not an object with null members.
  if (!c) return "null";
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.KeyLiteral("path"), w.String(c->path);
  w.KeyLiteral("display"), w.String(c->display);
  // WriteFolderStatus already returns JSON, so it goes in as it is; String would turn it into a
  // quoted text.
  w.KeyLiteral("folder"), w.Verbatim(WriteFolderStatus(c->folder));
  w.EndObject();
  return out;
}

// ---------------------------------------------------------------- settings views

std::string WriteQuickEntryView(const QuickEntryView& v) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.KeyLiteral("available"), w.Bool(v.available);
  w.KeyLiteral("shortcut"), OptText(w, v.shortcut);
  w.KeyLiteral("shortcut_problem"), OptText(w, v.shortcut_problem);
  w.KeyLiteral("note_shortcut"), OptText(w, v.note_shortcut);
  w.KeyLiteral("note_shortcut_problem"), OptText(w, v.note_shortcut_problem);
  w.KeyLiteral("search_shortcut"), OptText(w, v.search_shortcut);
  w.KeyLiteral("search_shortcut_problem"), OptText(w, v.search_shortcut_problem);
  w.EndObject();
  return out;
}

std::string WriteScreenshotView(const ScreenshotView& v) {
  std::string out;
  Writer w(out);
  // Writes the value for either folder key, so the key must come first. An absent folder is one
  // null rather than an object.
  auto folder = [&](const std::optional<FolderPath>& f) {
    if (!f) return w.Null();
    w.BeginObject();
    w.KeyLiteral("path"), w.String(f->path);
    w.KeyLiteral("display"), w.String(f->display);
    w.EndObject();
  };
  w.BeginObject();
  w.KeyLiteral("available"), w.Bool(v.available);
  w.KeyLiteral("shortcut"), OptText(w, v.shortcut);
  w.KeyLiteral("shortcut_problem"), OptText(w, v.shortcut_problem);
  w.KeyLiteral("save_to_folder"), w.Bool(v.save_to_folder);
  w.KeyLiteral("folder"), folder(v.folder);
  w.KeyLiteral("default_folder"), folder(v.default_folder);
  w.KeyLiteral("clipboard"), w.Bool(v.clipboard);
  w.KeyLiteral("library"), w.Bool(v.library);
  w.KeyLiteral("after"), w.String(Word(v.after));
  w.EndObject();
  return out;
}

// The text is a bare JSON word, not an object: "open" in its quotes gives AfterScreenshot::Open.
Result<AfterScreenshot> ReadAfterScreenshot(std::string_view json) {
  return ReadWhole<AfterScreenshot>(json, [](ajson::Reader& r, AfterScreenshot& out) -> RR {
    return jr::Word(r, out, kAfters, true);
  });
}

// Takes its words from kModes, the table that also names the modes in the stored record, so a new
// mode is added there.
Result<ServerMode> ReadServerMode(std::string_view json) {
  return ReadWhole<ServerMode>(json, [](ajson::Reader& r, ServerMode& out) -> RR {
    return jr::Word(r, out, kModes, false);
  });
}

namespace {

// The members of a settings record from a page: texts or null, booleans,
// named in a mismatch as the page's reader names them.
RR SettingText(ajson::Reader& r, std::optional<std::string>& out) { return jr::OptText(r, out, "a string"); }
RR SettingBool(ajson::Reader& r, bool& out) { return jr::Bool(r, out, "a boolean"); }

}  // namespace

Result<ScreenshotSettings> ReadScreenshotSettings(std::string_view json) {
  return ReadWhole<ScreenshotSettings>(json, [](ajson::Reader& r, ScreenshotSettings& s) -> RR {
    // JSON holds the folder as text, so it is read into a text first and made a path afterwards.
    // Null clears the folder, and a failed read returns before s.folder is touched.
    auto folder = [&]() -> RR {
      std::optional<std::string> f;
      if (auto st = SettingText(r, f); !st) return st;
      s.folder = f ? std::optional<std::filesystem::path>(*f) : std::nullopt;
      return {};
    };
    // Pairs each member name with the function that reads its value. These hold `r` and `s` by
    // reference and are valid only during this call.
    return jr::Record(r,
                      {{"shortcut", [&] { return SettingText(r, s.shortcut); }},
                       {"save_to_folder", [&] { return SettingBool(r, s.save_to_folder); }},
                       {"folder", folder},
                       {"clipboard", [&] { return SettingBool(r, s.clipboard); }},
                       {"library", [&] { return SettingBool(r, s.library); }},
                       {"after", [&] { return jr::Word(r, s.after, kAfters, true); }}},
                      "struct Settings");
  });
}

// A null shortcut comes back as none. Each member is read by itself, so two equal shortcuts are
// not noticed here.
Result<QuickEntrySettings> ReadQuickEntrySettings(std::string_view json) {
  return ReadWhole<QuickEntrySettings>(json, [](ajson::Reader& r, QuickEntrySettings& q) -> RR {
    return jr::Record(r,
                      {{"shortcut", [&] { return SettingText(r, q.shortcut); }},
                       {"note_shortcut", [&] { return SettingText(r, q.note_shortcut); }},
                       {"search_shortcut", [&] { return SettingText(r, q.search_shortcut); }}},
                      "struct Settings");
  });
}

bool IsMainWindowLabel(std::string_view label) {
  if (label == "main") return true;
  // "main-" alone has to be refused by its length: the rest would be empty, the search below would
  // find no wrong character, and the label would pass. "main-12" passes, "main-1a" does not.
  if (!label.starts_with("main-") || label.size() <= 5) return false;
  return label.substr(5).find_first_not_of("0123456789") == std::string_view::npos;
}

// Gives back the label itself, so "main-2" stays "main-2" and is not shortened to "main". A label
// outside the known set gives nothing.
std::optional<std::string> WindowKind(std::string_view label) {
  if (IsMainWindowLabel(label) || label == "settings" || label == "help" || label == "quick-entry" ||
      label == "quick-sort")
    return std::string(label);
  return std::nullopt;
}

// ---------------------------------------------------------------- reports

std::string ReportToJSON(const Report& r) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.KeyLiteral("source"), w.String(r.source);
  w.KeyLiteral("version"), w.String(r.version);
  w.KeyLiteral("os"), w.String(r.os);
  w.KeyLiteral("arch"), w.String(r.arch);
  w.KeyLiteral("kind"), w.String(r.kind);
  w.KeyLiteral("type"), w.String(r.type);
  w.KeyLiteral("message"), w.String(r.message);
  w.KeyLiteral("frames");
  // A report without frames still gets an empty array, since ParseReport requires the member.
  w.BeginArray();
  for (const auto& f : r.frames) {
    w.BeginObject();
    w.KeyLiteral("function"), w.String(f.function);
    w.KeyLiteral("file"), w.String(f.file);
    w.KeyLiteral("line"), w.Uint(f.line);
    w.KeyLiteral("column"), w.Uint(f.column);
    w.EndObject();
  }
  w.EndArray();
  w.KeyLiteral("fingerprint"), w.String(r.fingerprint);
  w.KeyLiteral("occurred_at"), w.String(r.occurred_at);
  w.EndObject();
  return out;
}

namespace {

// Accepts a frame as an array, [function, file, line, column], or as an object with these names.
// Both forms must give all four values.
RR ReadFrame(ajson::Reader& r, Frame& f) {
  if (r.Peek() == ajson::Kind::Array) {
    if (auto s = r.BeginArray(); !s) return s;
    for (std::size_t i = 0;; ++i) {
      bool more = false;
      if (auto s = r.NextElement(i == 0, more); !s) return s;
      if (!more) {
        // At the end of the array `i` is the number of elements read. It can't be above 4 here,
        // because a fifth element already fails in the switch.
        if (i < 4) return jr::Err(r, fmt::format("invalid length {}, expected 4 elements in a frame", i));
        return {};
      }
      RR st;
      switch (i) {
        case 0: st = jr::Text(r, f.function); break;
        case 1: st = jr::Text(r, f.file); break;
        case 2: st = jr::Unsigned(r, f.line); break;
        case 3: st = jr::Unsigned(r, f.column); break;
        default: return jr::Err(r, "trailing element in a frame");
      }
      if (!st) return st;
    }
  }
  bool seen[4] = {};
  if (auto st = jr::Object(r, [&](std::string_view n) -> std::optional<RR> {
        // The comma marks the member as seen and then yields the result of reading it. For a name
        // not listed, nullopt tells jr::Object that nothing was read.
        if (n == "function") return seen[0] = true, jr::Text(r, f.function);
        if (n == "file") return seen[1] = true, jr::Text(r, f.file);
        if (n == "line") return seen[2] = true, jr::Unsigned(r, f.line);
        if (n == "column") return seen[3] = true, jr::Unsigned(r, f.column);
        return std::nullopt;
      });
      !st)
    return st;
  static constexpr std::string_view names[] = {"function", "file", "line", "column"};
  // Names the first absent member in this order, so `names` must match the indexes of `seen`.
  for (int i = 0; i < 4; ++i)
    if (!seen[i]) return jr::Err(r, fmt::format("missing field `{}`", names[i]));
  return {};
}

}  // namespace

api::json::ReadResult ReadFrames(api::json::Reader& r, std::vector<Frame>& out) {
  // Tested before the kind, so that text that ends early is reported as a syntax error and not as
  // a wrong type.
  if (r.Peek() == ajson::Kind::End) return std::unexpected(r.Syntax("unexpected end of input"));
  if (r.Peek() != ajson::Kind::Array) return std::unexpected(r.TypeMismatch("a list of frames"));
  // Collected apart from `out`, which is replaced only once the list is complete; after a failure
  // it is as it was.
  std::vector<Frame> frames;
  if (auto s = r.BeginArray(); !s) return s;
  for (std::size_t i = 0;; ++i) {
    bool more = false;
    if (auto s = r.NextElement(i == 0, more); !s) return s;
    if (!more) break;
    Frame f;
    if (auto s = ReadFrame(r, f); !s) {
      ajson::ReadError e = s.error();
      // Adds the frame's position to the error's path, counted from 0: a fault in the third frame
      // carries index 2.
      e.PrefixIndex(i);
      return std::unexpected(e);
    }
    frames.push_back(std::move(f));
  }
  out = std::move(frames);
  return {};
}

Result<Report> ParseReport(std::string_view json) {
  return ReadWhole<Report>(json, [](ajson::Reader& r, Report& rep) -> RR {
    // The nine text members, in step with `names` below. The frames are not among them, which is
    // why their place needs separate handling in both forms.
    std::string* texts[] = {&rep.source, &rep.version, &rep.os,          &rep.arch,       &rep.kind,
                            &rep.type,   &rep.message, &rep.fingerprint, &rep.occurred_at};
    static constexpr std::string_view names[] = {"source", "version", "os",          "arch",       "kind",
                                                 "type",   "message", "fingerprint", "occurred_at"};
    if (r.Peek() == ajson::Kind::Array) {  // the record's array form: the members in order
      if (auto s = r.BeginArray(); !s) return s;
      for (std::size_t i = 0;; ++i) {
        bool more = false;
        if (auto s = r.NextElement(i == 0, more); !s) return s;
        if (!more) {
          if (i < 10) return jr::Err(r, fmt::format("invalid length {}, expected 10 elements in a report", i));
          return {};
        }
        if (i >= 10) return jr::Err(r, "trailing element in a report");
        // Element 7 holds the frames, so the texts after it sit one place lower: element 6 is
        // texts[6], the message, and element 8 is texts[7], the fingerprint. The check above stops
        // at 10, which keeps the index at 8 or less.
        RR st = i == 7 ? ReadFrames(r, rep.frames) : jr::Text(r, *texts[i < 7 ? i : i - 1]);
        if (!st) return st;
      }
    }
    // Places 0 to 8 follow `names`; place 9 stands for the frames, although they come eighth in
    // the array form.
    bool seen[10] = {};
    auto st = jr::Object(r, [&](std::string_view n) -> std::optional<RR> {
      if (n == "frames") return seen[9] = true, ReadFrames(r, rep.frames);
      for (int i = 0; i < 9; ++i)
        if (n == names[i]) return seen[i] = true, jr::Text(r, *texts[i]);
      return std::nullopt;
    });
    if (!st) return st;
    // Missing texts are named first, in the order of `names`, and missing frames last.
    for (int i = 0; i < 9; ++i)
      if (!seen[i]) return jr::Err(r, fmt::format("missing field `{}`", names[i]));
    if (!seen[9]) return jr::Err(r, "missing field `frames`");
    return {};
  });
}

}  // namespace velmo::desktop
