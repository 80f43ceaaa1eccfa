/*
 * Collects validation messages per field and turns them into one error. Add files each message in
 * m_ and notes the field's first appearance in fields_; the two grow together, so Err can walk
 * fields_ for the order and look every field up in m_ without a miss. Phrase puts the field's
 * words from Humanize before a message, Sentence joins the phrases, and Capitalize fixes the first
 * letter.
 */
#include "valid/valid.hpp"

#include <utf8proc.h>

#include <algorithm>

namespace velmo::valid {

namespace {

constexpr std::string_view kBase = "base";

// Upper-cases the first character; the rest, and text that does not start
// with a whole UTF-8 character, stay as they are.
std::string Capitalize(std::string_view s) {
  if (s.empty()) return {};
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                            static_cast<utf8proc_ssize_t>(s.size()), &cp);
  if (n <= 0) return std::string(s);
  utf8proc_uint8_t buf[4];
  auto m = utf8proc_encode_char(utf8proc_toupper(cp), buf);
  std::string out(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
  // The tail starts after the n bytes read, not the m written, as case mapping can change the
  // length: "ı" takes two bytes and its capital "I" one.
  out.append(s.substr(static_cast<size_t>(n)));
  return out;
}

// "A", "A and B", "A, B, and C".
std::string Sentence(const std::vector<std::string>& items) {
  // Needs at least one item, since back() on an empty list is undefined; Err returns before this
  // when nothing was added.
  if (items.size() == 1) return items[0];
  if (items.size() == 2) return items[0] + " and " + items[1];
  std::string out;
  for (size_t i = 0; i + 1 < items.size(); ++i) out.append(items[i]).append(", ");
  return out.append("and ").append(items.back());
}

}  // namespace

std::string Humanize(std::string_view field) {
  if (field.size() > 2 && field.ends_with("_id")) field.remove_suffix(3);
  std::string words(field);
  std::replace(words.begin(), words.end(), '_', ' ');
  return Capitalize(words);
}

Errors::Errors() : human_(Humanize) {}

void Errors::Add(std::string_view field, std::string_view message) {
  auto it = m_.find(field);
  if (it == m_.end()) {
    fields_.emplace_back(field);
    it = m_.emplace(std::string(field), std::vector<std::string>{}).first;
  }
  auto& list = it->second;
  if (std::find(list.begin(), list.end(), message) == list.end()) list.emplace_back(message);
}

std::string Errors::Phrase(const std::string& field, const std::string& message) const {
  if (field == kBase) return message;
  return human_(field) + " " + message;
}

Status Errors::Err() const {
  if (!Any()) return {};
  std::vector<std::string> items;
  for (const auto& field : fields_)
    for (const auto& message : m_.find(field)->second) items.push_back(Phrase(field, message));
  Error e;
  e.Message = Capitalize(Sentence(items)) + ".";
  // Copied by range because m_ has a different comparator type from Details.
  e.Details.insert(m_.begin(), m_.end());
  // Built before e is moved into the error below.
  std::string text = "validation failed: " + e.Message;
  return Fail(velmo::Error::WithDetail(std::move(text), std::move(e)));
}

std::map<std::string, std::vector<std::string>> Errors::FullDetails() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [field, messages] : m_) {
    auto& list = out[field];
    for (const auto& message : messages) list.push_back(Phrase(field, message));
  }
  return out;
}

}  // namespace velmo::valid
