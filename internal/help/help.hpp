// The help site under /help/: clean addresses mapped onto the site's files,
// the site's own 404 page, and a placeholder page for a build that carries
// no help pages. Open to anyone who can reach the server.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/http.hpp"
#include "http/files.hpp"
#include "web/etag.hpp"

namespace velmo::help {

// The addresses the placeholder page points to.
struct Options {
  std::string OnlineHelp = "https://velmo.app/help/";
  std::string Contact = "support@velmo.app";
};

class Help {
 public:
  // The carried copy when `assets` is empty, else the folder
  // D/../../tmp/help/site of the directory D.
  static Help New(const std::string& assets, Options options = {});

  // Adds "GET /help" (a redirect) and "GET /help/" (the site). The routes
  // refer to this Help, which must outlive the mux.
  void Register(http::Mux& mux);
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  // Whether the site has an "index.html" that is a regular file.
  bool Built() const;

  Help(Help&&) = default;
  Help& operator=(Help&&) = default;

 private:
  Help() = default;
  friend struct HelpTestAccess;

  static void noIndex(http::ResponseWriter& w);
  static bool validName(std::string_view name);
  bool serveStatus(http::ResponseWriter& w, http::Request& r, const std::string& name, int status);
  Result<std::string> etag(const std::string& name, http::File& f);
  // The file, or none when it isn't there; fails when it is there but can't
  // be opened now (out of descriptors).
  Result<std::unique_ptr<http::File>> open(const std::string& name) const;
  void notFound(http::ResponseWriter& w, http::Request& r);
  void placeholder(http::ResponseWriter& w) const;

  std::shared_ptr<const http::FS> site_;
  bool embedded_ = false;
  Options options_;
  std::unique_ptr<web::ETags> etags_ = std::make_unique<web::ETags>();
};

}  // namespace velmo::help
