// Small PDFs made in memory for the tests of the engine and its callers.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

namespace velmo::pdfthumb::testing {

struct Page {
  double w, h;
  // Goes into a PDF string unescaped, so brackets must be balanced and a backslash would start an
  // escape.
  std::string text;
  std::string drawing = {};  // more content operators, e.g. a filled rectangle
};

// A small PDF with one line of Helvetica text per page.
inline std::string MakePDF(const std::vector<Page>& pages, std::string_view title = {}) {
  std::vector<std::string> objs;
  std::string kids;
  int n = int(pages.size());
  // An object's number is its place in this list plus one, so the order is fixed: catalog 1, page
  // tree 2, font 3, then page i at 4 + 2i with its content at 5 + 2i. With two pages that is 4 to
  // 7, and the information, if there is a title, comes last as 8.
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  for (int i = 0; i < n; i++) kids += std::to_string(4 + 2 * i) + " 0 R ";
  objs.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (int i = 0; i < n; i++) {
    const Page& p = pages[std::size_t(i)];
    objs.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /Font << /F1 3 0 R >> >> /Contents {} 0 R >>",
                               p.w, p.h, 5 + 2 * i));
    std::string content = p.text.empty() ? "" : fmt::format("BT /F1 24 Tf 20 {} Td ({}) Tj ET", p.h - 60, p.text);
    if (!p.drawing.empty()) content += "\n" + p.drawing;
    // The extra byte in the length is the newline before "endstream".
    objs.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size() + 1, content));
  }
  if (!title.empty()) objs.push_back(fmt::format("<< /Title ({}) /CreationDate (D:20230115093000+01'00') >>", title));
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offs;
  for (std::size_t i = 0; i < objs.size(); i++) {
    // Taken before the object is appended, as the cross-reference table needs the offset of its
    // first byte.
    offs.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
  }
  std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size() + 1);
  // Each entry must be exactly 20 bytes, which is why a blank stands before the newline.
  for (auto o : offs) out += fmt::format("{:010} 00000 n \n", o);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R{} >>\nstartxref\n{}\n%%EOF\n", objs.size() + 1,
                     title.empty() ? "" : fmt::format(" /Info {} 0 R", objs.size()), xref);
  return out;
}

}  // namespace velmo::pdfthumb::testing
