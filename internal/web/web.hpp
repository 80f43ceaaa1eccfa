// The web application's files and its HTML shell page. The built scripts,
// style sheets, fonts and icons come from the copy carried inside the
// program, or from a directory given by the --assets setting.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/embed.hpp"
#include "base/error.hpp"
#include "http/http.hpp"
#include "http/files.hpp"
#include "web/etag.hpp"

namespace velmo::web {

// The owner's display choices.
struct Appearance {
  std::string Accent;
  std::string Theme;
  std::string CodeTheme;
  std::string TextSize;
  bool MarkdownFormatting = false;

  // The appearance with default values emptied (an empty accent becomes
  // "iris"), so the page states only choices that differ from the defaults.
  Appearance Attrs() const;
};

// What the shell page shows.
struct Page {
  std::string CSRF;
  web::Appearance Appearance;
  std::string Version;
  // JSON text, embedded as the page's preload; empty for none.
  std::string Preload;
};

class Web {
 public:
  // The carried copy when `assets` is empty; else D/builds (which must
  // exist), D/fonts and D/../../public of the directory D.
  static Result<Web> New(const std::string& assets);

  // Answers GET and HEAD of a static file; false when it did not answer.
  bool Static(http::ResponseWriter& w, http::Request& r);
  // Renders the shell page.
  void Index(http::ResponseWriter& w, Page page) const;
  // True when the build is absent ("frontend.js" not in builds).
  bool Missing() const;

  Web(Web&&) = default;
  Web& operator=(Web&&) = default;

 private:
  Web() = default;
  friend struct WebTestAccess;
  // The web files of a carried copy with builds/, fonts/ and public/.
  static Web Carried(const embed::Tree& files);
  using Tree = std::shared_ptr<const http::FS>;
  bool serveFile(http::ResponseWriter& w, http::Request& r, const Tree& tree, const std::string& name);
  // The file, or none when it isn't there; fails when it is there but can't
  // be opened now (out of descriptors).
  static Result<std::unique_ptr<http::File>> openFile(const Tree& tree, const std::string& name);
  Result<std::string> etag(const Tree& tree, const std::string& name, http::File& f);

  Tree builds_;
  Tree fonts_;
  Tree public_;
  bool embedded_ = false;
  std::unique_ptr<ETags> etags_ = std::make_unique<ETags>();
};

// Whether an "Accept-Encoding" value accepts gzip.
bool AcceptsGzip(std::string_view accept_encoding);

// The shell page's HTML for `page` (whose appearance is used as it stands).
std::string RenderIndex(const Page& page);


}  // namespace velmo::web
