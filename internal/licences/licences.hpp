// The open-source notices: the packages of the web application, the server,
// the desktop shell and the carried fonts, icons and emoji, with their
// licence texts. The document is written at build time and carried inside
// the program.
#pragma once

#include <string_view>

#include "http/http.hpp"

namespace velmo::licences {

// The notices document, JSON: {"groups":[{"key","label","packages":[...]}],
// "licences":[{"id","text"}]}.
std::string_view Document();

struct Handlers {
  // GET /api/v1/licences: the document as the "data" of a Single envelope.
  void GetLicences(http::ResponseWriter& w, http::Request& r) const;
};

}  // namespace velmo::licences
