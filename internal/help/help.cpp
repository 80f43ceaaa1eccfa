/*
 * Answers requests under /help/ from a tree of static files, either one compiled into the binary
 * or a folder on disk. ServeHTTP checks the path first, then tries the exact file, a folder's
 * index and the name with ".html" added, stopping as soon as one of them has produced an answer.
 * Lookups tell a missing file from one that can't be opened now: the first lets the search go on,
 * the second ends it with an unavailable answer. Headers are set before the status is written, so
 * the order of calls within each handler matters.
 */
#include "help/help.hpp"

#include <filesystem>

#include "base/embed.hpp"
#include "web/html.hpp"

VELMO_EMBEDDED_TREE(help_release)

namespace velmo::help {
namespace {

constexpr std::string_view kPrefix = "/help/";

// "?" and the raw query, or nothing.
std::string QuerySuffix(const http::Request& r) { return r.raw_query.empty() ? "" : "?" + r.raw_query; }

// Reads by offset until a read returns zero bytes; the first failed read or write ends the copy.
Status CopyFile(http::ResponseWriter& w, http::File& f) {
  char buf[32 * 1024];
  for (std::uint64_t off = 0;;) {
    std::size_t n = TRY(f.ReadAt(off, buf));
    if (n == 0) return {};
    TRY(w.Write(std::string_view(buf, n)));
    off += n;
  }
}

}  // namespace

Help Help::New(const std::string& assets, Options options) {
  Help h;
  h.options_ = std::move(options);
  if (assets.empty()) {
    h.site_ = http::EmbedFS(embed::help_release());
    h.embedded_ = true;
  } else {
    // The ".." parts are folded as text, without looking at the disk: "/srv/web/dist" gives
    // "/srv/tmp/help/site" even when "/srv/web/dist" doesn't exist.
    h.site_ = http::DirFS((std::filesystem::path(assets) / "../../tmp/help/site").lexically_normal());
  }
  return h;
}

void Help::Register(http::Mux& mux) {
  mux.Handle("GET /help", [](http::ResponseWriter& w, http::Request& r) {
    // This route doesn't pass through ServeHTTP, so the redirect needs the header set here.
    noIndex(w);
    http::Redirect(w, r, std::string(kPrefix) + QuerySuffix(r), 301);
  });
  mux.Handle("GET /help/", [this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); });
}

bool Help::Built() const {
  auto index = open("index.html");
  return !index || *index;  // one that can't be opened now is there
}

void Help::noIndex(http::ResponseWriter& w) { w.header().Set("X-Robots-Tag", "noindex, nofollow"); }

// The empty name is the site's root and passes. One closing slash is dropped before the segments
// are checked, so "guides/" passes, while "guides//" still ends in an empty segment and "/" leaves
// nothing; both are refused.
bool Help::validName(std::string_view name) {
  if (name.empty()) return true;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  if (name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return false;
  for (;;) {
    std::size_t slash = name.find('/');
    std::string_view seg = name.substr(0, slash);
    // Covers "", "." and ".." as well as hidden names.
    if (seg.empty() || seg.front() == '.') return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

Result<std::unique_ptr<http::File>> Help::open(const std::string& name) const {
  auto f = site_->Open(name);
  if (f) return std::move(*f);
  if (http::OutOfRoom(f.error())) return Fail(f.error());
  return std::unique_ptr<http::File>();
}

Result<std::string> Help::etag(const std::string& name, http::File& f) { return etags_->Get(name, f); }

// Returns false only when the file is absent, with nothing written, so the caller may try another
// name. After true the answer is finished, be it the page or a 503, and nothing more may be
// written.
bool Help::serveStatus(http::ResponseWriter& w, http::Request& r, const std::string& name, int status) {
  auto opened = open(name);
  if (!opened) {
    http::Unavailable(w);  // there, but not to be opened now
    return true;
  }
  std::unique_ptr<http::File> file = std::move(*opened);
  if (!file) return false;
  http::Header& h = w.header();
  h.Set("Cache-Control", "no-cache");
  if (status == 200) {
    if (embedded_) {
      // Set before ServeContent so that it can be compared with If-None-Match. When no tag can be
      // had, the page goes out without one.
      if (auto tag = etag(name, *file)) h.Set("ETag", *tag);
    }
    // Taken before the call because file is given away there, and the order in which arguments are
    // evaluated isn't fixed.
    auto modtime = file->ModTime();
    http::ServeContent(w, r, name, modtime, std::move(file));
    return true;
  }
  h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  // The status has gone out by now, so a failed copy can't be turned into another answer and its
  // error is dropped.
  if (r.method != "HEAD") (void)CopyFile(w, *file);
  return true;
}

void Help::notFound(http::ResponseWriter& w, http::Request& r) {
  if (Built() && serveStatus(w, r, "404.html", 404)) return;
  http::NotFound(w, r);
}

void Help::placeholder(http::ResponseWriter& w) const {
  web::Html h;
  h.Doctype();
  h.Open("html", {{"lang", "en"}});
  h.Open("head");
  h.Void("meta", {{"charset", "utf-8"}});
  h.Void("meta", {{"name", "viewport"}, {"content", "width=device-width,initial-scale=1"}});
  h.Element("title", {}, "Velmo Help");
  h.Element("style", {},
            "body{font-family:system-ui,sans-serif;max-width:36rem;margin:4rem auto;padding:0 1rem;"
            "line-height:1.5;color:#222}a{color:#3e63dd}");
  h.Close("head");
  h.Open("body");
  h.Element("h1", {}, "Velmo Help");
  h.Element("p", {}, "This copy of Velmo was built without its help pages.");
  h.Open("p").Text("Read the help online at ");
  h.Element("a", {{"href", options_.OnlineHelp}}, options_.OnlineHelp);
  h.Text(", or write to ");
  h.Element("a", {{"href", "mailto:" + options_.Contact}}, options_.Contact);
  h.Text(".").Close("p");
  h.Close("body");
  h.Close("html");
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-cache");
  w.WriteHeader(200);
  (void)w.Write(h.str());
}

void Help::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  noIndex(w);
  // Also keeps substr below in range: a path shorter than the prefix would make it throw.
  if (!std::string_view(r.path).starts_with(kPrefix)) return notFound(w, r);
  std::string name = r.path.substr(kPrefix.size());
  if (!validName(name)) return notFound(w, r);
  if (!Built()) {
    if (name.empty()) return placeholder(w);
    return notFound(w, r);
  }
  if (name.empty() || name.back() == '/') {
    if (!serveStatus(w, r, name + "index.html", 200)) notFound(w, r);
    return;
  }
  if (serveStatus(w, r, name, 200)) return;
  auto index = open(name + "/index.html");
  if (!index) return http::Unavailable(w);
  if (*index) {
    // The slash makes relative links work: from /help/guides a link to "start" would lead to
    // /help/start. The raw path is preferred so that the client's escapes stay as they were sent.
    const std::string& path = r.raw_path.empty() ? r.path : r.raw_path;
    return http::Redirect(w, r, path + "/" + QuerySuffix(r), 301);
  }
  std::string_view last = name;
  // Only the last segment decides, so "v1.2/notes" may become "v1.2/notes.html" although its
  // folder has a dot.
  if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  if (last.find('.') == std::string_view::npos && serveStatus(w, r, name + ".html", 200)) return;
  notFound(w, r);
}

}  // namespace velmo::help
