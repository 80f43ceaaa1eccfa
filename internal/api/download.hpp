// File names and Content-Disposition values for downloads.
#pragma once

#include <string>
#include <string_view>

namespace velmo::api {

// A download's file name: name and extension joined and trimmed, with
// characters that are unsafe in file names (path separators, quotes,
// wildcards, controls that break lines, bidirectional controls) as "-".
std::string Filename(std::string_view name, std::string_view extension);

// `kind; filename="ascii fallback"; filename*=UTF-8''percent-encoded`; the
// kind is "attachment" or "inline".
std::string ContentDisposition(std::string_view kind, std::string_view filename);

}  // namespace velmo::api
