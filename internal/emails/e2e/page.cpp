// Prints the pages of e-mail bodies read from standard input (separated by
// NUL bytes), after the headers they are served with, as the body route
// serves them: "html" cleans each body with remote images off,
// "html-images" with them on, "text" lays out a plain-text body. The pages
// are separated by NUL bytes too. Test-only: the browser test serves them.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "emails/stored.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: emails_page html|html-images|text < bodies\n");
    return 2;
  }
  std::string_view mode = argv[1];
  std::string in{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  bool images = mode == "html-images";
  for (const auto& [k, v] : velmo::emails::BodyHeaders(images)) std::cout << k << ": " << v << "\n";
  std::cout << "\n";
  for (size_t start = 0, i = 0;; ++i) {
    size_t end = in.find('\0', start);
    std::string_view body = std::string_view(in).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (i > 0) std::cout << '\0';
    const auto ctx = velmo::Context::Background();
    std::cout << *(mode == "text" ? velmo::emails::BodyPage(ctx, body, "", false)
                                  : velmo::emails::BodyPage(ctx, "", body, images));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return 0;
}
