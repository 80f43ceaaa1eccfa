/*
 * Checks and describes tool arguments, runs a named tool in one read transaction, and gives
 * argument problems a common error form. A call passes from Registry::Call through the Before
 * hooks to the tool's stored function, which uses Prepare on the raw text before decoding it and
 * DecodeFailure when decoding fails. Errors found here are built by one and invalid, while problem
 * rewrites those that come back from the tool. StripJSON stands apart from that path and trims
 * members from a finished value. Faulty definitions throw from Enum, CheckDescriptions or
 * NewRegistry instead of returning an error.
 */
#include "tools/tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <stdexcept>

#include "api/decode.hpp"

namespace velmo::tools {

namespace {

namespace json = api::json;

constexpr std::string_view kNotObject = "The arguments must be a JSON object";
constexpr std::string_view kNUL = "can't contain a null character";
constexpr int kDefaultLimit = 20;
constexpr int kMaxLimit = 50;

// A name in double quotes, escaped.
std::string quote(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// Wraps a single problem; a name of "base" marks one that belongs to no argument, and invalid then
// leaves the name out of the message.
velmo::Error one(std::string_view name, std::string_view message) {
  return invalid({{std::string(name), {std::string(message)}}});
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  auto b = s.find_first_not_of(ws);
  // Text of nothing but white space must return here, because substr throws when its start is
  // npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Copies the object at the reader with the named members left out.
bool copyObject(json::Reader& r, json::Writer& w, std::initializer_list<std::string_view> members) {
  if (!r.BeginObject()) return false;
  w.BeginObject();
  for (bool first = true;; first = false) {
    std::string_view name;
    bool more = false;
    if (!r.NextMember(first, name, more)) return false;
    if (!more) break;
    bool drop = std::find(members.begin(), members.end(), name) != members.end();
    // The key is copied and the drop decided before Skip moves the reader on, so neither depends
    // on the name's view staying valid.
    std::string key(name);
    std::string_view raw;
    // The value is taken as raw text and not looked into, so a member of the same name deeper down
    // stays.
    if (!r.Skip(&raw)) return false;
    if (drop) continue;
    w.Key(key);
    w.Raw(raw);
  }
  w.EndObject();
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Schemas and tools.

const Property* ArgSchema::Find(std::string_view name) const {
  for (const auto& p : Properties)
    if (p.Name == name) return &p;
  return nullptr;
}

// JSON does not follow later changes to Properties or Required by itself; Render has to run again
// after each.
void ArgSchema::Render() {
  JSON.clear();
  json::Writer w(JSON);
  w.BeginObject();
  w.KeyLiteral("type");
  w.String("object");
  w.KeyLiteral("properties");
  w.BeginObject();
  for (const auto& p : Properties) {
    w.Key(p.Name);
    w.BeginObject();
    w.KeyLiteral("type");
    if (p.Type == "array") {
      w.BeginArray();
      w.String("null");
      w.String("array");
      w.EndArray();
    } else {
      w.String(p.Type);
    }
    w.KeyLiteral("description");
    w.String(p.Description);
    if (!p.Enum.empty()) {
      w.KeyLiteral("enum");
      w.BeginArray();
      for (const auto& v : p.Enum) w.String(v);
      w.EndArray();
    }
    if (p.Type == "array") {
      w.KeyLiteral("items");
      w.BeginObject();
      w.KeyLiteral("type");
      w.String("string");
      w.EndObject();
    }
    w.EndObject();
  }
  w.EndObject();
  if (!Required.empty()) {
    w.KeyLiteral("required");
    w.BeginArray();
    for (const auto& n : Required) w.String(n);
    w.EndArray();
  }
  // Tells clients what Prepare enforces: a name that Find does not know is refused.
  w.KeyLiteral("additionalProperties");
  w.Bool(false);
  w.EndObject();
}

Tool Tool::Enum(std::string_view name, std::vector<std::string> values) const {
  if (!Schema || !Schema->Find(name))
    throw std::invalid_argument(fmt::format("tools: {} has no argument {}", Name, quote(name)));
  // Copies of a tool share one schema, so the change goes into a fresh copy and the others keep
  // their values. The stored function still holds the earlier schema, which differs only in the
  // allowed values and the rendered text, neither of which Prepare reads.
  auto s = std::make_shared<ArgSchema>(*Schema);
  for (auto& p : s->Properties)
    if (p.Name == name) p.Enum = std::move(values);
  s->Render();
  Tool t = *this;
  t.Schema = std::move(s);
  return t;
}

namespace detail {

Tool MakeTool(std::string name, std::string title, std::string description, std::shared_ptr<const ArgSchema> schema,
              CallFunc call) {
  Tool t;
  t.Name = std::move(name);
  t.Title = std::move(title);
  t.Description = std::move(description);
  t.Schema = std::move(schema);
  t.call_ = std::move(call);
  return t;
}

void CheckDescriptions(std::string_view tool, ArgSchema& s, const ArgDescriptions& descriptions) {
  for (const auto& [name, text] : descriptions) {
    auto p = std::find_if(s.Properties.begin(), s.Properties.end(), [&](const Property& p) { return p.Name == name; });
    if (p == s.Properties.end())
      throw std::invalid_argument(fmt::format("tools: {}: no argument {} to describe", tool, name));
    // When an argument is described twice, the first text that isn't empty stands.
    if (p->Description.empty()) p->Description = text;
  }
  for (const auto& p : s.Properties)
    if (p.Description.empty())
      throw std::invalid_argument(fmt::format("tools: {}: the argument {} has no description", tool, p.Name));
}

// The result is a view into raw, or the literal "{}", so raw must stay alive until decoding is
// done. The checks stop at the first problem, and since the map is sorted, two unknown arguments b
// and a are reported as a, whatever their order in the text.
Result<std::string_view> Prepare(const ArgSchema& s, std::string_view raw) {
  // No arguments at all are the empty object, which still has to pass the
  // checks below (a required argument is missing from it).
  std::string_view text = trim(raw);
  if (text.empty() || text == "null") text = "{}";

  // The members, each as its raw text; a later one of the same name wins.
  std::map<std::string, std::string_view> members;
  json::Reader r(text);
  if (r.Peek() != json::Kind::Object || !r.BeginObject()) return Fail(one("base", kNotObject));
  for (bool first = true;; first = false) {
    std::string_view name;
    bool more = false;
    if (!r.NextMember(first, name, more)) return Fail(one("base", kNotObject));
    if (!more) break;
    std::string key(name);
    std::string_view value;
    if (!r.Skip(&value)) return Fail(one("base", kNotObject));
    members.insert_or_assign(std::move(key), value);
  }
  if (!r.Finish()) return Fail(one("base", kNotObject));

  // Runs before the unknown-name check so that a name holding a null character is reported under
  // "base" and never repeated in a message.
  for (const auto& [name, value] : members) {
    if (name.find('\0') != std::string::npos) return Fail(one("base", kNUL));
    if (json::NulPath(value, "")) return Fail(one(name, kNUL));
  }
  for (const auto& [name, value] : members)
    if (!s.Find(name)) return Fail(one(name, "isn't an argument of this tool"));
  for (const auto& name : s.Required) {
    auto it = members.find(name);
    // A required argument given as null counts as missing, while an empty string counts as given,
    // since its raw text is two quotes.
    if (it == members.end() || it->second == "null") return Fail(one(name, "is required"));
  }
  return text;
}

// Cuts the path down to the argument's own name: for "types[0]" with the kind "a string", the
// problem reads "types must be a string". Without a type error, a kind or a name, the whole object
// is blamed.
velmo::Error DecodeFailure(const velmo::Error& err, std::string_view kind) {
  const auto* te = err.As<json::TypeError>();
  if (!te || kind.empty()) return one("base", kNotObject);
  std::string_view name(te->path);
  name = name.substr(0, name.find_first_of(".["));
  if (name.empty()) return one("base", kNotObject);
  return one(name, fmt::format("must be {}", kind));
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The registry.

const velmo::Error& ErrNoSuchTool() {
  static const velmo::Error e = velmo::Error::New("tools: no such tool");
  return e;
}

Registry NewRegistry(db::DB& database, std::vector<Tool> tools) {
  Registry reg;
  // Only the address is kept, so the database must outlive the registry and its copies.
  reg.db_ = &database;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const Tool& t = tools[i];
    bool twice = false;
    for (std::size_t j = 0; j < i; ++j) twice = twice || tools[j].Name == t.Name;
    if (t.Name.empty() || t.Description.empty() || twice)
      throw std::invalid_argument(fmt::format("tools: {} is unnamed, undescribed or registered twice", quote(t.Name)));
  }
  reg.tools_ = std::move(tools);
  return reg;
}

Result<api::RawJSON> Registry::Call(const Context& ctx, std::string_view name, std::string_view args) const {
  const Tool* tool = nullptr;
  for (const auto& t : tools_)
    if (t.Name == name) {
      tool = &t;
      break;
    }
  // An unknown name ends the call before any hook runs.
  if (!tool) return Fail(ErrNoSuchTool());
  // A hook's error goes back as it is, without passing through problem.
  for (const auto& hook : Before)
    if (auto st = hook(ctx); !st) return Fail(st.error());
  api::RawJSON out;
  auto st = db_->Read(ctx, [&](db::Tx& tx) -> Status {
    out = TRY(tool->call_(ctx, tx, args));
    return {};
  });
  // Covers errors of the transaction as well as the tool's own; whatever out holds is then
  // dropped.
  if (!st) return Fail(problem(st.error()));
  return out;
}

// ---------------------------------------------------------------------------
// The checks every tool shares.

velmo::Error invalid(const api::FieldDetails& details) {
  std::string joined;
  for (const auto& [name, messages] : details)
    for (const auto& m : messages) {
      if (!joined.empty()) joined += "; ";
      if (name != "base") {
        joined += name;
        joined += ' ';
      }
      joined += m;
    }
  return api::Error{
      .Status = 422, .Code = "invalid_arguments", .Message = "Invalid arguments: " + joined + ".", .Details = details}
      .ToError();
}

// For the two rewritten codes only Details survives; status, code and message are made anew, so
// they look like errors from Prepare. An error that already is invalid_arguments takes the last
// line.
velmo::Error problem(const velmo::Error& err) {
  auto e = api::AsError(err);
  if (!e) return err;
  if (e->Code == "invalid_parameter" || e->Code == "validation_failed") return invalid(e->Details);
  return e->ToError();
}

Status IDs(std::initializer_list<std::string_view> pairs) {
  // The second condition guards the read of it[1] and also keeps the step of two from passing the
  // end when the count is odd.
  for (auto it = pairs.begin(); it != pairs.end() && it + 1 != pairs.end(); it += 2) {
    std::string_view value = it[1];
    // An empty value passes as an argument that was not given.
    if (!value.empty() && !api::IsID(value)) return Fail(one(it[0], "must be an id"));
  }
  return {};
}

Result<int> Limit(std::int64_t n) {
  // Has to come before the range test, which would refuse 0.
  if (n == 0) return kDefaultLimit;
  if (n < 1 || n > kMaxLimit) return Fail(one("limit", fmt::format("must be a whole number from 1 to {}", kMaxLimit)));
  return int(n);
}

// Looks one level deep: stripping x from [{"id":1,"x":2},[{"x":3}]] gives [{"id":1},[{"x":3}]],
// because an inner list is copied whole.
Result<api::RawJSON> StripJSON(std::string_view text, std::initializer_list<std::string_view> members) {
  std::string out;
  out.reserve(text.size());
  json::Writer w(out);
  json::Reader r(text);
  bool ok = true;
  switch (r.Peek()) {
    case json::Kind::Object:
      ok = copyObject(r, w, members);
      break;
    case json::Kind::Array:
      ok = bool(r.BeginArray());
      w.BeginArray();
      for (bool first = true; ok; first = false) {
        bool more = false;
        if (!r.NextElement(first, more)) ok = false;
        if (!ok || !more) break;
        if (r.Peek() == json::Kind::Object) {
          ok = copyObject(r, w, members);
        } else {
          std::string_view raw;
          ok = bool(r.Skip(&raw));
          if (ok) w.Raw(raw);
        }
      }
      w.EndArray();
      break;
    default: {
      std::string_view raw;
      ok = bool(r.Skip(&raw));
      if (ok) w.Raw(raw);
    }
  }
  // A failed read leaves partial text in out, which the error return below discards.
  if (ok) ok = bool(r.Finish());
  if (!ok) return Fail(velmo::Error::New("tools: stripping members: the value is not JSON"));
  if (w.failed()) return Fail(*w.error());
  return api::RawJSON(std::move(out));
}

}  // namespace velmo::tools
