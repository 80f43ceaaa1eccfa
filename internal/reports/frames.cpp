// Stack text read into frames, the reports made from failures, their
// fingerprints and their JSON form.
#include <cxxabi.h>
#include <openssl/sha.h>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/crash.hpp"
#include "base/encoding.hpp"
#include "base/syserr.hpp"
#include "reports/reports.hpp"

namespace velmo::reports {

namespace {

constexpr std::size_t kMaxFrames = 50;
// A line longer than this (1 MiB) ends the parse, and the frames found before it are kept.
constexpr std::size_t kMaxLine = 1 << 20;
// The routine that takes the stack text; its own frame is dropped.
constexpr std::string_view kStackRoutine = "velmo::CaptureStack";

// The result is a view into s and lives only as long as the text behind it. Text of nothing but
// white space gives an empty view.
std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Drops the argument list by walking back from the final ")" to the "(" that matches it, so nested
// parentheses stay inside: "f(int (*)(char))" gives "f". A line that does not end in ")" or has no
// matching "(" is returned whole, only trimmed.
std::string funcName(std::string_view line) {
  std::string_view s = trim(line);
  if (s.empty() || s.back() != ')') return std::string(s);
  int depth = 0;
  for (std::size_t i = s.size(); i-- > 0;) {
    if (s[i] == ')') {
      ++depth;
    } else if (s[i] == '(') {
      if (depth == 1) return std::string(s.substr(0, i));
      --depth;
    }
  }
  return std::string(s);
}

// Splits "/src/a.cpp:42 +0x1d" into "/src/a.cpp" and 42. If what follows the last colon is not a
// plain number, the whole text is the file and the line is 0.
std::pair<std::string, std::int64_t> fileLine(std::string_view text) {
  // The offset has to go first, or the text after the last colon would be "42 +0x1d" and fail as a
  // number.
  if (auto off = text.find(" +0x"); off != std::string_view::npos) text = text.substr(0, off);
  auto colon = text.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < text.size()) {
    std::int64_t n = 0;
    bool ok = true;
    for (char c : text.substr(colon + 1)) {
      // Stops before n * 10 + 9 could exceed INT64_MAX; so long a number counts as no line number.
      if (c < '0' || c > '9' || n > (INT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + (c - '0');
    }
    if (ok) return {std::string(text.substr(0, colon)), n};
  }
  return {std::string(text), 0};
}

// __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. A name it cannot read
// is returned as it came.
std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? out.get() : name;
}

// Follows the causes down while there is exactly one, and names the type of the error reached. An
// error with several causes stops the walk, as no single one of them is the root.
std::string errorType(const Error& err) {
  const Error* e = &err;
  while (e->Causes().size() == 1) e = &e->Causes().front();
  if (e->As<PathErrorInfo>()) return "velmo::PathError";
  if (e->As<SysErrno>()) return "velmo::SysError";
  return "velmo::Error";
}

void appendFrame(std::string& out, const Frame& f) {
  out += "{\"function\":";
  AppendJsonString(out, f.function);
  out += ",\"file\":";
  AppendJsonString(out, f.file);
  // In the format string "{}" takes the column and the "}}" after it prints the brace that closes
  // the object.
  out += fmt::format(",\"line\":{},\"column\":{}}}", f.line, f.column);
}

}  // namespace

// Reads pairs of lines, a function and then its tab-indented location, from the first "thread "
// header up to a blank line, a "created by " line or the next header. Text before the first header
// is skipped, so a whole log can be passed in. The leading frames that belong to the reporting
// machinery are then cut off.
std::vector<Frame> Frames(std::string_view stack, std::string_view marker) {
  bool started = false;
  std::optional<std::string> pending;
  std::vector<Frame> frames;
  std::optional<std::size_t> panicAt, markerAt;
  while (!stack.empty()) {
    auto nl = stack.find('\n');
    std::string_view line = stack.substr(0, nl);
    stack = nl == std::string_view::npos ? std::string_view() : stack.substr(nl + 1);
    if (line.size() > kMaxLine) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("thread ")) {
      if (started) break;
      started = true;
      continue;
    }
    if (line.empty() || line.starts_with("created by ")) {
      if (started) break;
      continue;
    }
    // A location counts only directly after a function name. Resetting pending below makes a
    // second indented line have no effect.
    if (line.front() == '\t' && pending) {
      auto [file, number] = fileLine(trim(line));
      if (*pending == "panic") {
        // The "panic" entry itself is not stored, so this is the index of the frame after it. With
        // several such entries the last one wins.
        panicAt = frames.size();
      } else {
        if (!marker.empty() && pending->find(marker) != std::string::npos) markerAt = frames.size();
        frames.push_back(Frame{Cut(*pending, 200), Cut(ScrubFile(file), 200), number, 0});
      }
      pending.reset();
      continue;
    }
    if (started && line.front() != '\t') pending = funcName(line);
  }
  std::vector<Frame> out;
  // The most telling cut comes first. For f0, panic, f1, f2 the stored frames are f0, f1, f2 with
  // panicAt 1, which leaves f1, f2. The marker's own frame is stored, so its cut starts one
  // further on.
  if (panicAt)
    out.assign(frames.begin() + std::ptrdiff_t(*panicAt), frames.end());
  else if (markerAt)
    out.assign(frames.begin() + std::ptrdiff_t(*markerAt) + 1, frames.end());
  else if (!frames.empty() && frames.front().function.starts_with(kStackRoutine))
    out.assign(frames.begin() + 1, frames.end());
  else
    out = std::move(frames);
  // Comes after the cut, so dropped frames do not use up the limit.
  if (out.size() > kMaxFrames) out.resize(kMaxFrames);
  return out;
}

std::string Stack() { return CaptureStack(); }

Report FromPanic(const std::exception_ptr& e, std::string_view stack) {
  Report r;
  r.kind = "panic";
  r.type = "panic";
  r.frames = Frames(stack, "");
  // Rethrowing a null exception_ptr is undefined, so the report goes out with its frames and no
  // message.
  if (!e) return r;
  // Rethrowing is how the type of the stored exception is found. Handlers are tried in order, so
  // the specific ones stand before std::exception.
  try {
    std::rethrow_exception(e);
  } catch (const TestCrash& t) {
    r.type = "TestCrash";
    r.message = t.what();
  } catch (const std::string& s) {
    r.message = s;
  } catch (const char* s) {
    r.message = s ? s : "";
  } catch (const std::exception& x) {
    // typeid on a reference to a polymorphic object gives the type that was thrown, not
    // std::exception.
    r.type = demangled(typeid(x).name());
    r.message = x.what();
  } catch (...) {
    // Names even a type with no handler of its own, such as a thrown int; the message then stays
    // empty.
    const std::type_info* t = abi::__cxa_current_exception_type();
    r.type = t ? demangled(t->name()) : "panic";
  }
  return r;
}

Report FromPanicText(std::string_view what, std::string_view stack) {
  Report r;
  r.kind = "panic";
  r.type = "panic";
  r.message = std::string(what);
  r.frames = Frames(stack, "");
  return r;
}

// The type comes from the root cause, while the message is the text of the whole error.
Report FromError(const Error& err, std::string_view stack, std::string_view marker) {
  Report r;
  r.kind = "error";
  r.type = errorType(err);
  r.message = err.Text();
  r.frames = Frames(stack, marker);
  return r;
}

// Recognizes a crash log by its first line that is not blank. The flag is false when that line has
// neither known prefix, and the report then holds nothing but its kind.
std::pair<Report, bool> FromCrash(std::string_view log) {
  std::string_view rest = log;
  while (!rest.empty() && rest.front() == '\n') rest.remove_prefix(1);
  std::string_view first = trim(rest.substr(0, rest.find('\n')));
  Report r;
  r.kind = "crash";
  if (first.starts_with("panic: ")) {
    std::string_view msg = first.substr(7);
    // The suffix is 12 characters with its leading space: "panic: boom [recovered]" gives "boom".
    if (msg.ends_with(" [recovered]")) msg.remove_suffix(12);
    r.message = std::string(msg);
    r.type = msg.starts_with("runtime error: ") ? "std::runtime_error" : "panic";
  } else if (first.starts_with("fatal error: ")) {
    r.type = "fatal error";
    r.message = std::string(first.substr(13));
  } else {
    return {r, false};
  }
  r.frames = Frames(log, "");
  return {r, true};
}

// SHA-256 over the source, the type and the first five frames. The message and the version stay
// out, so the same failure with other details in its text keeps its fingerprint. The zero bytes
// keep neighbouring fields apart: "ab", "c" and "a", "bc" hash differently. Changing the fields or
// their order changes the fingerprint of every report.
std::string Fingerprint(const Report& r) {
  std::string in = r.source;
  in += '\0';
  in += r.type;
  for (std::size_t i = 0; i < r.frames.size() && i < 5; ++i) {
    const Frame& f = r.frames[i];
    in += '\0';
    in += f.function;
    in += '\0';
    in += f.file;
    in += '\0';
    in += std::to_string(f.line);
  }
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), d);
  return Hex(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

std::string ToJSON(const Report& r) {
  std::string out = "{";
  // Only the value is escaped; the name goes out as it is and must be a plain literal.
  auto text = [&](std::string_view name, const std::string& v, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += name;
    out += "\":";
    AppendJsonString(out, v);
  };
  text("source", r.source, true);
  text("version", r.version);
  text("os", r.os);
  text("arch", r.arch);
  text("kind", r.kind);
  text("type", r.type);
  text("message", r.message);
  out += ",\"frames\":[";
  for (std::size_t i = 0; i < r.frames.size(); ++i) {
    if (i) out += ',';
    appendFrame(out, r.frames[i]);
  }
  out += ']';
  text("fingerprint", r.fingerprint);
  text("occurred_at", r.occurred_at);
  if (!r.browser.empty()) text("browser", r.browser);
  out += '}';
  return out;
}

// Only text that does not parse or is not an object is an error. A member that is missing or of
// the wrong type becomes an empty string or 0, and the fingerprint is taken as given, not computed
// again.
Result<Report> FromJSON(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(json, ec);
  if (ec || !v.is_object()) return Fail("error reports: not a report");
  const auto& o = v.get_object();
  auto text = [&](std::string_view name) -> std::string {
    auto* m = o.if_contains(name);
    return m && m->is_string() ? std::string(m->get_string()) : std::string();
  };
  auto number = [](const boost::json::object& obj, std::string_view name) -> std::int64_t {
    auto* m = obj.if_contains(name);
    if (!m) return 0;
    if (m->is_int64()) return m->get_int64();
    if (m->is_uint64()) return std::int64_t(m->get_uint64());
    return 0;
  };
  // Filled by position, so this list must follow the order of Report's members. The empty braces
  // hold the place of the frames, which are added below.
  Report r{text("source"), text("version"), text("os"),          text("arch"),        text("kind"), text("type"),
           text("message"), {},             text("fingerprint"), text("occurred_at"), text("browser")};
  if (auto* f = o.if_contains("frames"); f && f->is_array())
    for (const auto& e : f->get_array()) {
      if (!e.is_object()) continue;
      const auto& fo = e.get_object();
      auto str = [&](std::string_view name) {
        auto* m = fo.if_contains(name);
        return m && m->is_string() ? std::string(m->get_string()) : std::string();
      };
      r.frames.push_back(Frame{str("function"), str("file"), number(fo, "line"), number(fo, "column")});
    }
  return r;
}

}  // namespace velmo::reports
