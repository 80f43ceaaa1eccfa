#include "licences/licences.hpp"

#include "api/errors.hpp"
#include "api/models.hpp"
#include "base/embed.hpp"

VELMO_EMBEDDED_TREE(licences_notices)

namespace velmo::licences {
namespace {

// The carried document, written as it stands (it is compact JSON already).
struct Notices {
  void WriteJSON(api::json::Writer& w) const { w.Verbatim(Document()); }
};

}  // namespace

std::string_view Document() {
  static const std::string_view doc = [] {
    const embed::File* f = embed::licences_notices().Find("licences.json");
    // The build always writes the file; an empty document stands in otherwise.
    std::string_view text = f ? f->data : std::string_view(R"({"groups":[],"licences":[]})");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return text;
  }();
  return doc;
}

void Handlers::GetLicences(http::ResponseWriter& w, http::Request&) const {
  api::JSON(w, 200, api::Single<Notices>{});
}

}  // namespace velmo::licences
