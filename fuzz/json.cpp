// The API's JSON reader, writer and binder. Beyond not crashing: the reader
// agrees with the validity check; a value read and written back reads as the
// same value and writes as the same text; a record bound from the input
// writes, reads and writes again to the same text; a successful bind has
// checked that the whole text is JSON.
//
// Input: JSON text, optionally followed by a NUL byte and a second JSON
// text (the patch of the object merge).
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/json.hpp"
#include "api/time.hpp"
#include "fuzz.hpp"

namespace velmo::fuzz {
namespace {

using namespace velmo::api;
using api::json::Kind;
using api::json::Reader;
using api::json::Writer;

// A JSON value as the reader hands it out: numbers as written, strings
// decoded, members in order with repeats kept. Values nested deeper than
// kDeep are kept as their compact text.
struct Value {
  Kind kind = Kind::Null;
  std::string text;  // a string's text, a number's text, or a deep value's compact JSON
  bool deep = false;
  std::vector<std::pair<std::string, Value>> members;
  std::vector<Value> items;
};
constexpr int kDeep = 48;

bool SameNumber(std::string_view a, std::string_view b) {
  double x = 0, y = 0;
  Reader ra(a), rb(b);
  bool oka = bool(ra.Double(x)), okb = bool(rb.Double(y));
  if (oka != okb) return false;
  if (!oka) return a == b;
  return x == y;
}

bool Same(const Value& a, const Value& b) {
  if (a.kind != b.kind || a.deep != b.deep) return false;
  if (a.kind == Kind::Number && !a.deep) return SameNumber(a.text, b.text);
  if (a.text != b.text || a.members.size() != b.members.size() || a.items.size() != b.items.size()) return false;
  for (std::size_t i = 0; i < a.members.size(); ++i)
    if (a.members[i].first != b.members[i].first || !Same(a.members[i].second, b.members[i].second)) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i)
    if (!Same(a.items[i], b.items[i])) return false;
  return true;
}

bool ReadValue(Reader& r, Value& v, int depth) {
  v.kind = r.Peek();
  if (depth >= kDeep && (v.kind == Kind::Object || v.kind == Kind::Array)) {
    std::string_view raw;
    if (!r.Skip(&raw)) return false;
    v.deep = true;
    return json::AppendCompact(v.text, raw);
  }
  switch (v.kind) {
    case Kind::Object:
      if (!r.BeginObject()) return false;
      for (bool first = true;; first = false) {
        std::string_view name;
        bool more = false;
        if (!r.NextMember(first, name, more)) return false;
        if (!more) return true;
        std::string key(name);
        Value m;
        if (!ReadValue(r, m, depth + 1)) return false;
        v.members.emplace_back(std::move(key), std::move(m));
      }
    case Kind::Array:
      if (!r.BeginArray()) return false;
      for (bool first = true;; first = false) {
        bool more = false;
        if (!r.NextElement(first, more)) return false;
        if (!more) return true;
        v.items.emplace_back();
        if (!ReadValue(r, v.items.back(), depth + 1)) return false;
      }
    case Kind::String: return bool(r.String(v.text));
    case Kind::Number: {
      std::string_view t;
      if (!r.NumberText(t)) return false;
      v.text.assign(t);
      return true;
    }
    case Kind::True:
    case Kind::False: {
      bool b = false;
      return bool(r.Bool(b));
    }
    case Kind::Null: return r.ConsumeNull();
    default: return false;
  }
}

void WriteValue(Writer& w, const Value& v) {
  if (v.deep) return w.Raw(v.text);
  switch (v.kind) {
    case Kind::Object:
      w.BeginObject();
      for (const auto& [k, m] : v.members) {
        w.Key(k);
        WriteValue(w, m);
      }
      w.EndObject();
      break;
    case Kind::Array:
      w.BeginArray();
      for (const auto& e : v.items) WriteValue(w, e);
      w.EndArray();
      break;
    case Kind::String: w.String(v.text); break;
    case Kind::Number: {
      // Whole numbers through the integer writers, others as doubles; a
      // number beyond a double's range has no form but its text.
      Reader r(v.text);
      std::int64_t i = 0;
      std::uint64_t u = 0;
      double d = 0;
      if (Reader(v.text).Integer(i))
        w.Int(i);
      else if (Reader(v.text).Integer(u))
        w.Uint(u);
      else if (r.Double(d))
        w.Double(d);
      else
        w.Verbatim(v.text);
      break;
    }
    case Kind::True: w.Bool(true); break;
    case Kind::False: w.Bool(false); break;
    default: w.Null(); break;
  }
}

std::string Write(const Value& v) {
  std::string out;
  Writer w(out);
  WriteValue(w, v);
  Check(!w.failed(), "a value read from JSON has a JSON form", out);
  return out;
}

// Records covering every kind of member the binder knows.
struct Item {
  std::string name;
  std::int64_t n = 0;
  std::optional<bool> done;
};
BOOST_DESCRIBE_STRUCT(Item, (), (name, n, done))

struct Record {
  std::string title;
  int count = 0;
  std::uint32_t size = 0;
  double ratio = 0;
  bool on = false;
  std::optional<std::string> note;
  Omittable<std::int64_t> rank;
  std::vector<Item> items;
  std::map<std::string, std::int64_t> counts;
  std::vector<std::string> tags;
  RawJSON data;
  std::optional<api::Time> at;
  Omittable<api::Date> due_on;
  std::int16_t small = 0;
};
BOOST_DESCRIBE_STRUCT(Record, (), (title, count, size, ratio, on, note, rank, items, counts, tags, data, at, due_on,
                                   small))

// An update request: members that tell absent, null and a value apart.
struct Update {
  Opt<std::string> title;
  Opt<std::vector<std::int64_t>> ids;
  Opt<api::Time> at;
  Opt<RawJSON> data;
};
BOOST_DESCRIBE_STRUCT(Update, (), (title, ids, at, data))

void CheckRecordRoundTrip(std::string_view in, bool valid) {
  Record rec;
  auto st = json::Unmarshal(in, rec);
  if (!st) {
    if (!valid) Check(st.error().As<json::SyntaxError>() != nullptr, "text that is not JSON fails as a syntax error");
    return;
  }
  Check(valid, "a successful bind has read valid JSON");
  auto first = json::Marshal(rec);
  if (!first) {
    // Only a double without a JSON form may fail, and a read one has one.
    Check(false, "a bound record writes", first.error().Text());
  }
  Record again;
  auto st2 = json::Unmarshal(*first, again);
  Check(bool(st2), "a written record reads back", *first);
  auto second = json::Marshal(again);
  Check(second && *second == *first, "a record written, read and written again is the same text",
        *first + "\n" + second.value_or(""));
}

}  // namespace
}  // namespace velmo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmo;
  using namespace velmo::fuzz;
  auto parts = Split(Input(data, size), '\0', 2);
  std::string_view in = parts[0];

  bool valid = api::json::Valid(in);
  {
    api::json::Reader r(in);
    std::string_view raw;
    auto s = r.Skip(&raw);
    if (s) s = r.Finish();
    Check(bool(s) == valid, "Skip agrees with Valid");
  }

  if (valid) {
    std::string compact;
    Check(api::json::AppendCompact(compact, in), "valid text compacts");
    std::string twice;
    Check(api::json::AppendCompact(twice, compact) && twice == compact, "compact text compacts to itself", compact);

    Value v;
    api::json::Reader r(in);
    Check(ReadValue(r, v, 0) && bool(r.Finish()), "valid text reads as a value");
    std::string out = Write(v);
    Check(api::json::Valid(out), "a written value is valid JSON", out);
    Value back;
    api::json::Reader rb(out);
    Check(ReadValue(rb, back, 0) && bool(rb.Finish()), "a written value reads back", out);
    Check(Same(v, back), "a value written and read back is the same value", out);
    // The text settles after one round (-0 written from a double reads back
    // as the integer 0).
    std::string out2 = Write(back);
    Value back2;
    api::json::Reader rb2(out2);
    Check(ReadValue(rb2, back2, 0) && Write(back2) == out2, "a value's written text settles after one round", out2);
  }

  CheckRecordRoundTrip(in, valid);
  {
    Update u;
    auto st = api::json::Unmarshal(in, u);
    if (st) Check(valid, "a successful bind has read valid JSON");
  }
  (void)api::json::ReadMemberText(in, "title");
  (void)api::json::NulPath(in, "body");
  if (parts.size() > 1) {
    if (auto merged = api::json::MergeObjects(in, parts[1])) {
      Check(api::json::Valid(merged->text), "a merged object is valid JSON", merged->text);
      // Merging nothing changes a merged object (its text once normalised:
      // a bad byte is written as the escape \ufffd, which reads back as the
      // character itself and is then written as such).
      auto again = api::json::MergeObjects(merged->text, "{}");
      Check(bool(again), "a merged object merges again", merged->text);
      auto third = api::json::MergeObjects(again->text, "{}");
      Check(third && third->text == again->text, "merging nothing changes a merged object", again->text);
    }
  }
  return 0;
}
