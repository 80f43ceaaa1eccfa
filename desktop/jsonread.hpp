// Small reading steps over the server's JSON reader shared by the shell's
// records: members matched exactly, a member named twice refused, records
// in their object or array form, texts, booleans, numbers and optional
// values.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "api/json.hpp"

namespace velmo::desktop {
namespace ajson = api::json;
}

namespace velmo::desktop::jr {
using RR = ajson::ReadResult;

inline std::unexpected<ajson::ReadError> Err(ajson::Reader& r, std::string what) {
  return std::unexpected(ajson::ReadError{ajson::ReadError::Kind::Value, {}, std::move(what), r.offset()});
}

// Walks an object: `fn(name)` reads the member's value (or skips it) and
// returns whether it knew the name. A known name given twice fails.
inline RR Object(ajson::Reader& r, const std::function<std::optional<RR>(std::string_view)>& fn) {
  if (r.Peek() != ajson::Kind::Object) return std::unexpected(r.TypeMismatch("object"));
  if (auto s = r.BeginObject(); !s) return s;
  std::set<std::string, std::less<>> seen;
  for (bool first = true;; first = false) {
    std::string_view name;
    bool more = false;
    if (auto s = r.NextMember(first, name, more); !s) return s;
    if (!more) return {};
    std::string key(name);
    auto known = fn(key);
    if (!known) {
      if (auto s = r.Skip(); !s) return s;
      continue;
    }
    if (!seen.insert(key).second) return Err(r, "duplicate field `" + key + "`");
    if (!*known) {
      ajson::ReadError e = known->error();
      e.Prefix(key);
      return std::unexpected(std::move(e));
    }
  }
}

// A record read as an object of named members, or as an array of its
// members in order, at most one element a member; `type` names it in the
// mismatch of any other value.
struct Member {
  std::string_view name;
  std::function<RR()> read;  // reads the member's value
};
inline RR Record(ajson::Reader& r, std::initializer_list<Member> members, std::string_view type) {
  if (r.Peek() == ajson::Kind::Array) {
    if (auto s = r.BeginArray(); !s) return s;
    for (std::size_t i = 0;; ++i) {
      bool more = false;
      if (auto s = r.NextElement(i == 0, more); !s || !more) return s;
      if (i >= members.size())
        return Err(r, "invalid length " + std::to_string(i + 1) + ", expected fewer elements in array");
      if (auto s = members.begin()[i].read(); !s) return s;
    }
  }
  if (r.Peek() != ajson::Kind::Object) return std::unexpected(r.TypeMismatch(type));
  return Object(r, [&](std::string_view n) -> std::optional<RR> {
    for (const auto& m : members)
      if (m.name == n) return m.read();
    return std::nullopt;
  });
}

// `want` names the expected value in a mismatch ("string", "a string").
inline RR Text(ajson::Reader& r, std::string& out, std::string_view want = "string") {
  if (r.Peek() != ajson::Kind::String) return std::unexpected(r.TypeMismatch(want));
  return r.String(out);
}

inline RR OptText(ajson::Reader& r, std::optional<std::string>& out, std::string_view want = "string") {
  if (r.ConsumeNull()) {
    out.reset();
    return {};
  }
  std::string s;
  if (auto st = Text(r, s, want); !st) return st;
  out = std::move(s);
  return {};
}

inline RR Bool(ajson::Reader& r, bool& out, std::string_view want = "boolean") {
  auto k = r.Peek();
  if (k != ajson::Kind::True && k != ajson::Kind::False) return std::unexpected(r.TypeMismatch(want));
  return r.Bool(out);
}

// A number that is a whole number in [0, max] (no fraction, no exponent).
template <class T>
RR Unsigned(ajson::Reader& r, T& out) {
  if (r.Peek() != ajson::Kind::Number) return std::unexpected(r.TypeMismatch("integer"));
  return r.Integer(out);
}

inline RR Number(ajson::Reader& r, double& out) {
  if (r.Peek() != ajson::Kind::Number) return std::unexpected(r.TypeMismatch("number"));
  return r.Double(out);
}

// A word among `words` (exactly, case included), or an object with one
// member so named whose value is null. An unknown word's failure lists
// the words: "unknown variant `x`, expected `stable` or `beta`".
template <class E, std::size_t N>
RR Word(ajson::Reader& r, E& out, const std::pair<std::string_view, E> (&words)[N], bool objectForm) {
  auto find = [&](std::string_view w) -> const E* {
    for (const auto& [text, e] : words)
      if (text == w) return &e;
    return nullptr;
  };
  auto unknown = [&](const std::string& w) {
    std::string expected = N > 2 ? "one of " : "";
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) expected += N == 2 ? " or " : ", ";
      expected += '`';
      expected += words[i].first;
      expected += '`';
    }
    return Err(r, "unknown variant `" + w + "`, expected " + expected);
  };
  if (r.Peek() == ajson::Kind::String) {
    std::string w;
    if (auto s = r.String(w); !s) return s;
    const E* e = find(w);
    if (!e) return unknown(w);
    out = *e;
    return {};
  }
  if (!objectForm || r.Peek() != ajson::Kind::Object) return std::unexpected(r.TypeMismatch("string"));
  if (auto s = r.BeginObject(); !s) return s;
  std::string_view name;
  bool more = false;
  if (auto s = r.NextMember(true, name, more); !s) return s;
  if (!more) return Err(r, "expected a variant name");
  std::string w(name);
  const E* e = find(w);
  if (!e) return unknown(w);
  if (!r.ConsumeNull()) return Err(r, "variant `" + w + "` takes no value");
  if (auto s = r.NextMember(false, name, more); !s) return s;
  if (more) return Err(r, "expected one variant");
  out = *e;
  return {};
}

}  // namespace velmo::desktop::jr
