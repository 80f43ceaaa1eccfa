// What the generated wire models are made of: enumerated texts, the
// generic answer envelopes and the paging meta. The models themselves are
// in api/models/PACKAGE.gen.hpp (generated from catalogue.txt).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/json.hpp"
#include "api/time.hpp"

namespace velmo::api {

// An enumerated text: any text may be held (requests are read unchecked);
// Valid reports whether it is one of the enumeration's values.
template <class Derived>
class EnumText {
 public:
  EnumText() = default;
  EnumText(std::string_view s) : v_(s) {}  // NOLINT: implicit on purpose
  EnumText(const char* s) : v_(s) {}       // NOLINT
  EnumText(std::string s) : v_(std::move(s)) {}  // NOLINT

  const std::string& str() const { return v_; }
  operator std::string_view() const { return v_; }  // NOLINT
  bool empty() const { return v_.empty(); }

  bool Valid() const {
    const auto& values = Derived::kValues;
    return std::find(values.begin(), values.end(), std::string_view(v_)) != values.end();
  }

  void WriteJSON(json::Writer& w) const { w.String(v_); }
  json::ReadResult ReadJSON(json::Reader& r) {
    if (r.ConsumeNull()) return {};
    return r.String(v_);
  }

  friend bool operator==(const EnumText& a, std::string_view b) { return a.v_ == b; }

 private:
  std::string v_;
};

// {"data": payload}: answers whose payload has no named response record.
template <class T>
struct Single {
  T data{};

  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.KeyLiteral("data");
    json::Write(w, data);
    w.EndObject();
  }
};

// The paging state of a List: "limit", "next_cursor" (null on the last
// page) and "total_count" (only when the count was asked for).
struct PaginationMeta {
  std::int64_t Limit = 0;
  std::optional<std::string> NextCursor;
  std::optional<std::int64_t> TotalCount;

  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.KeyLiteral("limit");
    w.Int(Limit);
    w.KeyLiteral("next_cursor");
    json::Write(w, NextCursor);
    if (TotalCount) {
      w.KeyLiteral("total_count");
      w.Int(*TotalCount);
    }
    w.EndObject();
  }
};

// {"data": items, "meta": PaginationMeta}: a paged list.
template <class T>
struct List {
  std::vector<T> data;
  PaginationMeta meta;

  void WriteJSON(json::Writer& w) const {
    w.BeginObject();
    w.KeyLiteral("data");
    json::Write(w, data);
    w.KeyLiteral("meta");
    meta.WriteJSON(w);
    w.EndObject();
  }
};

// Where a parameter of an operation's parameter record comes from.
struct ParamSpec {
  std::string_view name;  // the query parameter's or the header's name
  bool header = false;
};

}  // namespace velmo::api
