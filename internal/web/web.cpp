/*
 * Serves the web application's static files and its shell page. Static turns the path into a name
 * and up to two trees, and serveFile answers from the first tree that has the file, swapping in a
 * ".gz" sibling when the client takes it. New chooses between the carried copy and a directory,
 * which also decides whether files get an entity tag. Index fills in the version and the tidied
 * appearance, then RenderIndex builds the HTML.
 */
#include "web/web.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/embed.hpp"
#include "base/syserr.hpp"
#include "base/version.hpp"
#include "web/html.hpp"

VELMO_EMBEDDED_TREE(web_release)


namespace velmo::web {
namespace {

// 31536000 seconds are 365 days without revalidation, so this fits only names that change with
// their content.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";
constexpr std::string_view kNoCache = "no-cache";

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A single file name of a tree's top level: not empty, no "/", no NUL, not
// "." or "..", not hidden.
bool StaticName(std::string_view name) {
  // Refusing a leading dot covers ".", ".." and hidden names in one test.
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Whether a "Vary" header already lists Accept-Encoding.
bool VaryHasAcceptEncoding(const http::Header& h) {
  for (const std::string& v : h.Values("Vary")) {
    std::string_view rest = v;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      // After the last comma, find gives npos and substr takes the whole rest.
      if (http::EqualFold(Trim(rest.substr(0, comma)), "Accept-Encoding")) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

Status DirectoryExists(const std::filesystem::path& dir) {
  std::error_code ec;
  auto st = std::filesystem::status(dir, ec);
  if (ec) return Fail(PathError("stat", dir.string(), ec.value()));
  // A plain file in the directory's place passes stat without an error, so the code is supplied
  // here.
  if (!std::filesystem::is_directory(st)) return Fail(PathError("stat", dir.string(), ENOTDIR));
  return {};
}

}  // namespace


bool AcceptsGzip(std::string_view accept_encoding) {
  std::string_view rest = accept_encoding;
  for (;;) {
    std::size_t comma = rest.find(',');
    std::string_view element = Trim(rest.substr(0, comma));
    std::size_t semi = element.find(';');
    std::string_view coding = Trim(element.substr(0, semi));
    if (http::EqualFold(coding, "gzip")) {
      // Blanks are dropped before comparing, so "gzip; q = 0.000" yields "q=0.000" and is refused,
      // while "q=0.001" or no parameter accepts.
      std::string params;
      if (semi != std::string_view::npos)
        for (char c : element.substr(semi + 1))
          if (c != ' ' && c != '\t') params += c;
      return params != "q=0" && params != "q=0.0" && params != "q=0.00" && params != "q=0.000";
    }
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// Works on a copy. RenderIndex leaves emptied fields out through OptionalAttr but writes the
// accent in every case, so that one needs a value.
Appearance Appearance::Attrs() const {
  Appearance a = *this;
  if (a.Accent.empty()) a.Accent = "iris";
  if (a.Theme == "system") a.Theme.clear();
  if (a.CodeTheme == "match") a.CodeTheme.clear();
  if (a.TextSize == "medium") a.TextSize.clear();
  return a;
}

Web Web::Carried(const embed::Tree& files) {
  Web w;
  w.builds_ = http::EmbedFS(files, "builds");
  w.fonts_ = http::EmbedFS(files, "fonts");
  w.public_ = http::EmbedFS(files, "public");
  // Makes serveFile tag files by content; for a directory it stays false.
  w.embedded_ = true;
  return w;
}

Result<Web> Web::New(const std::string& assets) {
  if (assets.empty()) return Carried(embed::web_release());
  Web w;
  std::filesystem::path dir(assets);
  TRY(DirectoryExists(dir / "builds"));
  w.builds_ = http::DirFS(dir / "builds");
  w.fonts_ = http::DirFS(dir / "fonts");
  // Resolved as text, without following links: "site/web/dist" gives "site/public".
  w.public_ = http::DirFS((dir / "../../public").lexically_normal());
  return w;
}

// Running out of descriptors counts as present; only a null pointer means the file isn't there.
bool Web::Missing() const {
  auto f = openFile(builds_, "frontend.js");
  return f && !*f;
}

bool Web::Static(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return false;
  std::string_view path = r.path;
  std::string name;
  const Tree* trees[2] = {nullptr, nullptr};  // in the order they are tried
  if (path.starts_with("/assets/")) {
    // "/assets/" is 8 characters, so "/assets/frontend.js" leaves "frontend.js".
    name = path.substr(8);
    trees[0] = &builds_;
    trees[1] = &fonts_;
  } else {
    if (!path.starts_with("/")) return false;
    name = path.substr(1);
    trees[0] = &public_;
    if (EndsWith(name, ".woff2")) trees[1] = &fonts_;
  }
  if (!StaticName(name)) return false;
  for (const Tree* t : trees)
    if (t && serveFile(w, r, *t, name)) return true;
  return false;
}

// Any error other than running out of descriptors reads as an absent file and gives a null
// pointer.
Result<std::unique_ptr<http::File>> Web::openFile(const Tree& tree, const std::string& name) {
  auto f = tree->Open(name);
  if (f) return std::move(*f);
  if (http::OutOfRoom(f.error())) return Fail(f.error());
  return std::unique_ptr<http::File>();
}

Result<std::string> Web::etag(const Tree& tree, const std::string& name, http::File& f) {
  // The prefix keeps a font's cached tag apart from that of a build file with the same name.
  return etags_->Get(tree == fonts_ ? "fonts/" + name : name, f);
}

bool Web::serveFile(http::ResponseWriter& w, http::Request& r, const Tree& tree, const std::string& name) {
  auto file = openFile(tree, name);
  // The sibling is opened even for a client that won't take gzip, because its presence alone
  // decides the Vary header.
  auto gz = file && *file ? openFile(tree, name + ".gz") : Result<std::unique_ptr<http::File>>();
  if (!file || !gz) {
    http::Unavailable(w);  // there, but not to be opened now
    return true;
  }
  // No header has been set yet, so the caller can go on to the next tree.
  if (!*file) return false;
  http::Header& h = w.header();
  h.Set("Cache-Control", name.find(".digested.") != std::string::npos ? kImmutable : kNoCache);

  std::string served = name;
  if (*gz) {
    if (!VaryHasAcceptEncoding(h)) h.Add("Vary", "Accept-Encoding");
    // A range request gets the plain file, so its offsets count uncompressed bytes.
    if (!r.header.Has("Range") && AcceptsGzip(r.header.Get("Accept-Encoding"))) {
      h.Set("Content-Encoding", "gzip");
      *file = std::move(*gz);
      served += ".gz";
    }
  }
  if (embedded_) {
    // The tag belongs to the copy being sent: the ".gz" ending in served gives the compressed one
    // its own key. If hashing fails, the file goes out without a tag.
    if (auto tag = etag(tree, served, **file)) h.Set("ETag", *tag);
  }
  // The content type follows the uncompressed name.
  auto modtime = (*file)->ModTime();
  // modtime is read beforehand because this call moves the file away, and the order in which
  // arguments are evaluated isn't fixed.
  http::ServeContent(w, r, name, modtime, std::move(*file));
  return true;
}

void Web::Index(http::ResponseWriter& w, Page page) const {
  page.Appearance = page.Appearance.Attrs();
  // Replaces whatever version the caller gave; page is a copy, so the caller's own stays as it
  // was.
  page.Version = std::string(BuildVersion());
  std::string html = RenderIndex(page);
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // The page holds the CSRF token, so caches are told not to keep it.
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(html);
}

std::string RenderIndex(const Page& page) {
  const Appearance& a = page.Appearance;
  Html h;
  h.Doctype();
  h.Open("html", {{"lang", "en"},
                  {"data-accent", a.Accent},
                  OptionalAttr("data-theme", a.Theme),
                  OptionalAttr("data-code-theme", a.CodeTheme),
                  OptionalAttr("data-text-size", a.TextSize),
                  {"data-markdown-formatting", "on", a.MarkdownFormatting}});
  h.Open("head");
  h.Void("meta", {{"charset", "utf-8"}});
  h.Element("title", {}, "Velmo");
  h.Void("meta", {{"name", "viewport"}, {"content", "width=device-width,initial-scale=1"}});
  h.Void("meta", {{"name", "application-name"}, {"content", "Velmo"}});
  h.Void("meta", {{"name", "csrf-param"}, {"content", "authenticity_token"}});
  h.Void("meta", {{"name", "csrf-token"}, {"content", page.CSRF}});
  h.Void("meta", {{"name", "velmo-version"}, {"content", page.Version}});
  if (!page.Preload.empty()) h.JSONScript({{"type", "application/json"}, {"id", "velmo-preload"}}, page.Preload);
  h.Void("link", {{"rel", "icon"}, {"href", "/icon.png"}, {"type", "image/png"}});
  h.Void("link", {{"rel", "icon"}, {"href", "/icon.svg"}, {"type", "image/svg+xml"}});
  h.Void("link", {{"rel", "apple-touch-icon"}, {"href", "/apple-touch-icon.png"}});
  h.Void("link", {{"rel", "stylesheet"}, {"href", "/assets/application.css"}});
  // A module script runs after the document is parsed, so the root element below exists by then.
  h.Open("script", {{"type", "module"}, {"src", "/assets/frontend.js"}}).Close("script");
  h.Close("head");
  h.Open("body");
  h.Open("div", {{"id", "root"}});
  h.Open("noscript").Open("p").Text("This page needs JavaScript. ");
  h.Element("a", {{"href", "/"}}, "Go to Today");
  h.Close("p").Close("noscript");
  h.Close("div");
  h.Close("body");
  h.Close("html");
  // The move selects the overload of str() that hands over the buffer instead of copying it.
  return std::move(h).str();
}

}  // namespace velmo::web
