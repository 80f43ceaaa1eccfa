// Reading the values a model wrote for document fields.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

#include "documents/documents.hpp"

namespace velmo::documents {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// The Part of a number run the thousands-comma reading takes: a digit then
// digits and commas, an optional fraction; or a fraction alone.
std::string groupedNumber(std::string_view run) {
  std::size_t i = 0;
  std::string out;
  if (i < run.size() && run[i] == '-') out += run[i++];
  if (i < run.size() && digit(run[i])) {
    while (i < run.size() && (digit(run[i]) || run[i] == ','))
      if (run[i++] != ',') out += run[i - 1];
    if (i + 1 < run.size() && run[i] == '.' && digit(run[i + 1])) {
      out += run[i++];
      while (i < run.size() && digit(run[i])) out += run[i++];
    }
    return out;
  }
  // ".5"
  out += run[i++];
  while (i < run.size() && digit(run[i])) out += run[i++];
  return out;
}

}  // namespace

std::optional<double> parseNumber(std::string_view s) {
  // The first run that starts a number: "-?\d" or "-?\.\d".
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size(); i++) {
    std::size_t j = i + (s[i] == '-' ? 1 : 0);
    if (j < s.size() && digit(s[j])) {
      start = i;
      break;
    }
    if (j + 1 < s.size() && s[j] == '.' && digit(s[j + 1])) {
      start = i;
      break;
    }
  }
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = start + (s[start] == '-' ? 1 : 0);
  while (end < s.size() && (digit(s[end]) || s[end] == ',' || s[end] == '.')) end++;
  std::string_view run = s.substr(start, end - start);
  while (!run.empty() && (run.back() == ',' || run.back() == '.')) run.remove_suffix(1);

  std::string text;
  auto comma = run.rfind(',');
  std::size_t tail = comma == std::string_view::npos ? 0 : run.size() - comma - 1;
  bool decimalComma = comma != std::string_view::npos && (tail == 1 || tail == 2) &&
                      run.find('.', comma) == std::string_view::npos && comma > 0 && digit(run[comma - 1]);
  if (decimalComma) {
    for (std::size_t i = 0; i < run.size(); i++) {
      char c = run[i];
      if (i == comma) text += '.';
      else if (c != ',' && c != '.') text += c;
    }
  } else {
    text = groupedNumber(run);
  }
  errno = 0;
  char* stop = nullptr;
  double v = std::strtod(text.c_str(), &stop);
  if (stop == text.c_str() || std::isinf(v)) return std::nullopt;
  return v;
}

}  // namespace velmo::documents
