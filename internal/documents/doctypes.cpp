// Numbers as models write them for document fields.
#include "doctypes/doctypes.hpp"
#include "documents/documents.hpp"

namespace velmo::documents {

std::optional<double> parseNumber(std::string_view s) { return doctypes::ParseNumber(s); }

}  // namespace velmo::documents
