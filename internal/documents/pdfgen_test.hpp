// Writes small text PDFs (Helvetica, one text block per page) for tests and
// benchmarks, so that a checker such as pdftotext can read the same file.
#pragma once

#include <fmt/format.h>

#include <string>
#include <vector>

namespace velmo::documents::testing {

// Each page holds its lines, top down; the text must be plain ASCII
// without parentheses or backslashes.
inline std::string TextPDF(const std::vector<std::vector<std::string>>& pages) {
  std::vector<std::string> objs;
  std::string kids;
  int n = int(pages.size());
  // 1 catalog, 2 pages, 3 font, then per page: page object and content.
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  for (int i = 0; i < n; i++) kids += fmt::format("{} 0 R ", 4 + 2 * i);
  objs.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n));
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < n; i++) {
    objs.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
                               ">> >> /Contents {} 0 R >>",
                               5 + 2 * i));
    std::string stream = "BT /F1 12 Tf 14 TL 72 720 Td\n";
    for (const auto& line : pages[i]) stream += "(" + line + ") Tj T*\n";
    stream += "ET\n";
    objs.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", stream.size(), stream));
  }
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objs.size(); i++) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
  }
  std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size() + 1);
  for (auto o : offsets) out += fmt::format("{:010d} 00000 n \n", o);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objs.size() + 1, xref);
  return out;
}

}  // namespace velmo::documents::testing
