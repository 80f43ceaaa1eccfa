// The API's JSON: a writer and a span-keeping reader, and the binder that
// reads and writes records described with BOOST_DESCRIBE_STRUCT.
//
// Writing: members in declaration order, map keys sorted, no indentation,
// "<", ">" and "&" as they are, U+2028/U+2029 escaped, invalid UTF-8 as
// U+FFFD. std::optional<T> is a nullable member (written as null when
// empty); Omittable<T> is an optional member (left out when empty).
//
// Reading: exact member names first, then names equal apart from ASCII
// letter case; unknown members ignored; duplicates read in order; null
// leaves a plain member unchanged, empties an optional, list or map member
// and is handed to a type's own ReadJSON (Opt, RawJSON, Time, unions).
// A value of the wrong type is a TypeError naming its path ("items[1].name").
//
// A C++ member's JSON name is its identifier, less one trailing underscore
// (for names that are C++ keywords).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/describe/modifiers.hpp>
#include <boost/mp11/algorithm.hpp>

#include "base/encoding.hpp"
#include "base/error.hpp"

namespace velmo::api {

// A JSON value kept as its text, unread. Empty means "no value" and is
// written as null.
struct RawJSON {
  std::string text;

  RawJSON() = default;
  explicit RawJSON(std::string t) : text(std::move(t)) {}
  bool empty() const { return text.empty(); }
  friend bool operator==(const RawJSON&, const RawJSON&) = default;
};
// A member whose type the schema leaves open: any JSON value, kept as text.
using AnyJSON = RawJSON;

// A member left out of the written object when it holds no value.
template <class T>
struct Omittable : std::optional<T> {
  using std::optional<T>::optional;
};

namespace json {

// ---------------------------------------------------------------------------
// Read failures.

struct ReadError {
  enum class Kind { Syntax, Type, Value };
  Kind kind = Kind::Syntax;
  std::string path;  // "items[1].name"; empty at the top
  std::string what;  // "cannot read string as integer", "invalid character 'x'"
  std::size_t offset = 0;

  // Adds an enclosing member name or list index in front of the path.
  void Prefix(std::string_view member);
  void PrefixIndex(std::size_t index);
  std::string Text() const;
};
using ReadResult = std::expected<void, ReadError>;

// Typed details of the velmo::Error that Unmarshal returns.
struct TypeError {  // a value of the wrong type (or out of range) for a member
  std::string path;
};
struct SyntaxError {  // the text is not JSON
  std::size_t offset = 0;
};
Error ToError(const ReadError& e);

// ---------------------------------------------------------------------------
// Reader: a pull parser over JSON text that can hand out the exact text of
// any value (Skip). Strings are decoded with invalid UTF-8 replaced by
// U+FFFD; \u0000 yields a NUL character.

enum class Kind { Object, Array, String, Number, True, False, Null, End, Invalid };

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  // The kind of the next value (white space skipped).
  Kind Peek();
  // Consumes a null literal when one is next.
  bool ConsumeNull();

  ReadResult String(std::string& out);
  // The next string's text: a view into the input when it has no escapes
  // and is plain UTF-8, else decoded into `scratch`.
  ReadResult StringView(std::string_view& out, std::string& scratch);
  ReadResult Bool(bool& out);
  template <std::integral T>
  ReadResult Integer(T& out);
  ReadResult Double(double& out);
  // The text of the next number as written.
  ReadResult NumberText(std::string_view& out);

  // Skips one value, checking its syntax; `raw` gets its exact text.
  ReadResult Skip(std::string_view* raw = nullptr);

  // Objects: BeginObject, then NextMember until `more` is false. The name
  // stays valid until the next call on the reader.
  ReadResult BeginObject();
  ReadResult NextMember(bool first, std::string_view& name, bool& more);
  // Arrays: BeginArray, then NextElement until `more` is false.
  ReadResult BeginArray();
  ReadResult NextElement(bool first, bool& more);

  // Fails unless only white space remains.
  ReadResult Finish();

  // A type error for the next value, which is not a `want`.
  ReadError TypeMismatch(std::string_view want);
  ReadError Syntax(std::string_view what) const;
  std::size_t offset() const { return pos_; }

 private:
  void SkipWs();
  ReadResult ScanString(std::string* out);
  ReadResult ScanNumber(std::string_view& out);
  ReadResult Literal(std::string_view word);

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string key_;  // decoded member name when it had escapes
};

// ---------------------------------------------------------------------------
// Writer: appends compact JSON to a string. Separators are placed by the
// writer itself. A value that has no JSON form (NaN, raw text that is not
// JSON) marks the writer failed; the output is then to be discarded.

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void Null();
  void Bool(bool b);
  void Int(std::int64_t v);
  void Uint(std::uint64_t v);
  void Double(double v);
  void String(std::string_view s);
  // Raw JSON text, validated and written without white space; empty is null.
  void Raw(std::string_view json);
  // Text that is already JSON in its final form (no checks).
  void Verbatim(std::string_view json);

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member name from data (escaped as a string).
  void Key(std::string_view name);
  // A member name known to need no escaping (record member names).
  void KeyLiteral(std::string_view name);
  // A member name already written as `,"name":` (the comma is dropped
  // for the first member).
  void KeyPrepared(std::string_view comma_quoted_colon) {
    if (after_key_) after_key_ = false;
    out_.append(first_ ? comma_quoted_colon.substr(1) : comma_quoted_colon);
    first_ = false;
    after_key_ = true;
  }

  bool failed() const { return failed_.has_value(); }
  const std::optional<Error>& error() const { return failed_; }
  void Fail(Error e) {
    if (!failed_) failed_ = std::move(e);
  }
  std::string& out() { return out_; }

 private:
  void Sep() {
    if (after_key_) {
      after_key_ = false;
    } else if (!first_) {
      out_ += ',';
    }
    first_ = false;
  }

  std::string& out_;
  bool first_ = true;
  bool after_key_ = false;
  std::optional<Error> failed_;
};

// Checks `raw` and appends it without white space; false when it is not one
// JSON value.
bool AppendCompact(std::string& out, std::string_view raw);
// True when `raw` is exactly one JSON value (white space around allowed).
bool Valid(std::string_view raw);
// Reads the text member `name` of the object `raw` by the reading rules
// (the empty text when it is absent or null; empty `raw` is not JSON).
Result<std::string> ReadMemberText(std::string_view raw, std::string_view name);
// The path of the first text holding a NUL character inside the value
// `raw` ("items[1].name"), walking object members in sorted order; a member
// name with a NUL gives its object's own path. None when there is none or
// `raw` cannot be read.
std::optional<std::string> NulPath(std::string_view raw, const std::string& path);
// Merges `patch` over `data` as objects (nested objects member by member;
// empty texts count as {}); the result has its keys sorted.
Result<RawJSON> MergeObjects(std::string_view data, std::string_view patch);

// ---------------------------------------------------------------------------
// The binder.

template <class T>
concept CustomWrite = requires(const T& t, Writer& w) { t.WriteJSON(w); };
template <class T>
concept CustomRead = requires(T& t, Reader& r) {
  { t.ReadJSON(r) } -> std::same_as<ReadResult>;
};
template <class T>
concept Described = boost::describe::has_describe_members<T>::value;

namespace detail {
template <class>
inline constexpr bool kAlwaysFalse = false;
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsOptional<Omittable<T>> : std::true_type {};
template <class T>
struct IsOmittable : std::false_type {};
template <class T>
struct IsOmittable<Omittable<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

constexpr std::string_view JsonName(const char* n) {
  std::string_view s(n);
  if (!s.empty() && s.back() == '_') s.remove_suffix(1);
  return s;
}
bool EqualFoldASCII(std::string_view a, std::string_view b);

// `,"name":` for a described member, made at compile time.
template <class D>
struct PreparedKey {
  static constexpr std::string_view name = JsonName(D::name);
  static constexpr auto text = [] {
    std::array<char, name.size() + 4> a{};
    a[0] = ',';
    a[1] = '"';
    for (std::size_t i = 0; i < name.size(); ++i) a[i + 2] = name[i];
    a[name.size() + 2] = '"';
    a[name.size() + 3] = ':';
    return a;
  }();
  static constexpr std::string_view view{text.data(), text.size()};
};
}  // namespace detail

template <class T>
void Write(Writer& w, const T& v);
template <class T>
ReadResult Read(Reader& r, T& v);

// The member table of a described record, for reading.
template <class T>
class Fields {
 public:
  struct Entry {
    std::string_view name;
    ReadResult (*read)(Reader&, T&);
  };
  static const Fields& Get() {
    static const Fields f;
    return f;
  }
  // Exact name first, then one equal apart from letter case.
  const Entry* Find(std::string_view name) const {
    for (const auto& e : entries_)
      if (e.name.size() == name.size() && e.name == name) return &e;
    for (const auto& e : entries_)
      if (detail::EqualFoldASCII(e.name, name)) return &e;
    return nullptr;
  }

 private:
  Fields() {
    using Ms = boost::describe::describe_members<T, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Ms>([this](auto d) {
      using D = decltype(d);
      entries_.push_back(Entry{detail::JsonName(D::name), +[](Reader& r, T& v) { return Read(r, v.*D::pointer); }});
    });
  }
  std::vector<Entry> entries_;
};

template <class T>
void WriteRecord(Writer& w, const T& v) {
  w.BeginObject();
  using Ms = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Ms>([&](auto d) {
    using D = decltype(d);
    const auto& m = v.*D::pointer;
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (detail::IsOmittable<M>::value) {
      if (!m) return;
    }
    w.KeyPrepared(detail::PreparedKey<D>::view);
    Write(w, m);
  });
  w.EndObject();
}

template <class T>
ReadResult ReadRecord(Reader& r, T& v) {
  if (auto s = r.BeginObject(); !s) return s;
  const auto& fields = Fields<T>::Get();
  for (bool first = true;; first = false) {
    std::string_view name;
    bool more = false;
    if (auto s = r.NextMember(first, name, more); !s) return s;
    if (!more) return {};
    const auto* e = fields.Find(name);
    if (!e) {
      if (auto s = r.Skip(); !s) return s;
      continue;
    }
    if (auto s = e->read(r, v); !s) {
      s.error().Prefix(e->name);
      return s;
    }
  }
}

template <class T>
void Write(Writer& w, const T& v) {
  if constexpr (CustomWrite<T>) {
    v.WriteJSON(w);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.String(v);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v)
      Write(w, *v);
    else
      w.Null();
  } else if constexpr (detail::IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Write(w, e);
    w.EndArray();
  } else if constexpr (detail::IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Write(w, e);
    }
    w.EndObject();
  } else if constexpr (Described<T>) {
    WriteRecord(w, v);
  } else {
    static_assert(detail::kAlwaysFalse<T>, "this type has no JSON form");
  }
}

template <class T>
ReadResult Read(Reader& r, T& v) {
  if constexpr (CustomRead<T>) {
    return v.ReadJSON(r);
  } else {
    if (r.ConsumeNull()) {
      if constexpr (detail::IsOptional<T>::value)
        v.reset();
      else if constexpr (detail::IsVector<T>::value || detail::IsStringMap<T>::value)
        v.clear();
      return {};
    }
    if constexpr (std::is_same_v<T, bool>) {
      return r.Bool(v);
    } else if constexpr (std::is_integral_v<T>) {
      return r.Integer(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      double d = 0;
      auto s = r.Double(d);
      if (s) v = static_cast<T>(d);
      return s;
    } else if constexpr (std::is_same_v<T, std::string>) {
      return r.String(v);
    } else if constexpr (detail::IsOptional<T>::value) {
      if (!v) v.emplace();
      return Read(r, *v);
    } else if constexpr (detail::IsVector<T>::value) {
      if (auto s = r.BeginArray(); !s) return s;
      v.clear();
      for (bool first = true;; first = false) {
        bool more = false;
        if (auto s = r.NextElement(first, more); !s) return s;
        if (!more) return {};
        typename T::value_type e{};
        if (auto s = Read(r, e); !s) {
          s.error().PrefixIndex(v.size());
          return s;
        }
        v.push_back(std::move(e));
      }
    } else if constexpr (detail::IsStringMap<T>::value) {
      if (auto s = r.BeginObject(); !s) return s;
      for (bool first = true;; first = false) {
        std::string_view name;
        bool more = false;
        if (auto s = r.NextMember(first, name, more); !s) return s;
        if (!more) return {};
        std::string key(name);
        typename T::mapped_type e{};
        if (auto s = Read(r, e); !s) {
          s.error().Prefix(key);
          return s;
        }
        v.insert_or_assign(std::move(key), std::move(e));
      }
    } else if constexpr (Described<T>) {
      return ReadRecord(r, v);
    } else {
      static_assert(detail::kAlwaysFalse<T>, "this type has no JSON form");
    }
  }
}

template <std::integral T>
ReadResult Reader::Integer(T& out) {
  std::string_view text;
  if (Peek() != Kind::Number) return std::unexpected(TypeMismatch("integer"));
  if (auto s = NumberText(text); !s) return s;
  bool neg = !text.empty() && text[0] == '-';
  std::string_view digits = neg ? text.substr(1) : text;
  auto bad = [&] {
    ReadError e{ReadError::Kind::Type, {}, "cannot read number " + std::string(text) + " as an integer", pos_};
    return std::unexpected(std::move(e));
  };
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return bad();
  if (neg && std::is_unsigned_v<T> && digits != "0") return bad();
  // Accumulate as the widest type of the right sign, checking the range.
  using W = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
  std::uint64_t mag = 0;
  for (char c : digits) {
    auto d = std::uint64_t(c - '0');
    if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return bad();
    mag = mag * 10 + d;
  }
  W value;
  if constexpr (std::is_signed_v<T>) {
    if (neg) {
      if (mag > std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1) return bad();
      value = mag == 0 ? 0 : -std::int64_t(mag - 1) - 1;
    } else {
      if (mag > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return bad();
      value = std::int64_t(mag);
    }
  } else {
    value = mag;
  }
  if (value < W(std::numeric_limits<T>::min()) || value > W(std::numeric_limits<T>::max())) return bad();
  out = static_cast<T>(value);
  return {};
}

// Writes `v` as JSON; fails when it holds a value without a JSON form.
template <class T>
Result<std::string> Marshal(const T& v) {
  std::string out;
  out.reserve(1024);
  Writer w(out);
  Write(w, v);
  if (w.failed()) return velmo::Fail(*w.error());
  return out;
}

// Reads JSON text already known to be one valid value into `v`.
template <class T>
Status UnmarshalChecked(std::string_view in, T& v) {
  Reader r(in);
  auto s = Read(r, v);
  if (s) s = r.Finish();
  if (!s) return velmo::Fail(ToError(s.error()));
  return {};
}

// Reads one JSON value into `v` by the reading rules. Text that is not JSON
// fails with a SyntaxError before anything is read; a value of the wrong
// type fails with a TypeError naming the member's path.
template <class T>
Status Unmarshal(std::string_view in, T& v) {
  Reader r(in);
  auto s = Read(r, v);
  if (s) s = r.Finish();
  if (s) return {};
  // A successful read has checked every byte; after a failure, text that
  // is not JSON is reported as such rather than as the type error.
  Reader check(in);
  auto syntax = check.Skip();
  if (syntax) syntax = check.Finish();
  if (!syntax) return velmo::Fail(ToError(syntax.error()));
  return velmo::Fail(ToError(s.error()));
}

}  // namespace json

// ---------------------------------------------------------------------------
// Opt: an optional request member that tells absent (Set false), null (Set
// and Null) and a value (Set, Value) apart. Only read, never written.

template <class T>
struct Opt {
  bool Set = false;
  bool Null = false;
  T Value{};

  json::ReadResult ReadJSON(json::Reader& r) {
    Set = true;
    if (r.ConsumeNull()) {
      Null = true;
      return {};
    }
    return json::Read(r, Value);
  }
};

template <class T>
Opt<T> Some(T v) {
  return Opt<T>{true, false, std::move(v)};
}

}  // namespace velmo::api

// RawJSON reads the exact text of the value (null included) and writes it
// back without white space.
namespace velmo::api::json {
template <>
inline ReadResult Read<RawJSON>(Reader& r, RawJSON& v) {
  std::string_view raw;
  auto s = r.Skip(&raw);
  if (s) v.text.assign(raw);
  return s;
}
template <>
inline void Write<RawJSON>(Writer& w, const RawJSON& v) {
  w.Raw(v.text);
}
}  // namespace velmo::api::json
