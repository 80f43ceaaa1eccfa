// The read-only tools that AI assistants call over MCP, and the registry
// that runs them.
//
// A domain package defines each tool from an argument record described with
// Boost.Describe and a typed function; the record gives the tool's JSON
// Schema, and the registry decodes the call's arguments into it:
//
//   struct GetNoteArgs { std::string id; };
//   BOOST_DESCRIBE_STRUCT(GetNoteArgs, (), (id))
//
//   tools::Tool t = tools::New<GetNoteArgs>("get_note", "Get a note", "One note by its id.",
//       {{"id", "The note's id."}},
//       [&s](const Context&, const db::Tx& tx, const GetNoteArgs& a) -> Result<api::RawJSON> { ... });
//
// Argument members are texts, whole numbers or lists of texts. A plain
// member is required; an api::Omittable member is optional. Every member
// needs a description. Programming mistakes in a tool's definition throw
// std::invalid_argument while the server starts.
//
// Every failure about arguments is one API error: 422 "invalid_arguments"
// with a message naming the arguments and the problems as details.
#pragma once

#include <array>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/errors.hpp"
#include "api/json.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "db/db.hpp"

namespace velmo::tools {

// One property of an argument schema.
struct Property {
  std::string Name;
  std::string Type;  // "string", "integer", or "array" (of strings, null admitted)
  std::string Description;
  std::vector<std::string> Enum;  // the allowed values; empty: any
};

// The JSON Schema of a tool's arguments: an object of the properties, in the
// record's member order, refusing other members.
struct ArgSchema {
  std::vector<Property> Properties;
  std::vector<std::string> Required;  // in member order
  std::string JSON;                   // the schema as compact JSON text

  const Property* Find(std::string_view name) const;
  // Writes JSON from the fields above.
  void Render();
};

// The function a tool runs: the context, the read transaction and the raw
// JSON arguments, to the result as JSON text.
using CallFunc = std::function<Result<api::RawJSON>(const Context&, const db::Tx&, std::string_view)>;

class Tool;
namespace detail {
Tool MakeTool(std::string name, std::string title, std::string description, std::shared_ptr<const ArgSchema> schema,
              CallFunc call);
}

// A tool: a plain value, copied freely; copies share the schema.
class Tool {
 public:
  std::string Name;
  std::string Title;
  std::string Description;
  std::shared_ptr<const ArgSchema> Schema;

  // The tool with the argument `name` limited to exactly `values` (an
  // earlier list replaced). The registry does not check them: the tool
  // checks its values itself. Throws when there is no such argument.
  Tool Enum(std::string_view name, std::vector<std::string> values) const;

 private:
  friend class Registry;
  friend Tool detail::MakeTool(std::string, std::string, std::string, std::shared_ptr<const ArgSchema>, CallFunc);
  CallFunc call_;
};

// Descriptions of a tool's arguments, by member name.
using ArgDescriptions = std::vector<std::pair<std::string, std::string>>;

// "tools: no such tool": Call of a name that no tool has.
const velmo::Error& ErrNoSuchTool();

// The tools, in registration order, and the hooks run before every call.
class Registry {
 public:
  // Run in order before every call; the first error ends the call.
  std::vector<std::function<Status(const Context&)>> Before;

  // A copy of the tools in registration order.
  std::vector<Tool> Tools() const { return tools_; }

  // Runs the tool named exactly `name` with the raw JSON arguments (empty
  // counts as none) in one read transaction, after the Before hooks. An
  // unknown name fails with "tools: no such tool"; a tool's parameter or
  // validation error comes back as invalid_arguments.
  Result<api::RawJSON> Call(const Context& ctx, std::string_view name, std::string_view args) const;

 private:
  friend Registry NewRegistry(db::DB& database, std::vector<Tool> tools);
  db::DB* db_ = nullptr;
  std::vector<Tool> tools_;
};

// The registry of these tools, in this order, with no Before hooks. Throws
// for a tool without a name or description, or a name given twice.
Registry NewRegistry(db::DB& database, std::vector<Tool> tools);

// The invalid-arguments error: 422 "invalid_arguments", the message
// "Invalid arguments: " and the problems in argument-name order (a problem
// under "base" without the name), and the details as given.
velmo::Error invalid(const api::FieldDetails& details);

// A tool's error as the registry reports it: parameter and validation
// errors become invalid_arguments with their details; other API errors are
// returned as that API error, anything else unchanged.
velmo::Error problem(const velmo::Error& err);

// Checks (argument name, value) pairs in order: each non-empty value must be
// a record id; the first that is not gives "must be an id" under its name.
// An unpaired last name is ignored.
Status IDs(std::initializer_list<std::string_view> pairs);

// A tool's limit argument: 0 gives 20, 1 to 50 stand; anything else is
// refused under "limit".
Result<int> Limit(std::int64_t n);

// The value as JSON with the named members removed from it when it is an
// object, or from each object element when it is a list. Numbers and all
// other values keep their exact text.
Result<api::RawJSON> StripJSON(std::string_view json, std::initializer_list<std::string_view> members);
template <class T>
Result<api::RawJSON> Strip(const T& value, std::initializer_list<std::string_view> members) {
  auto text = TRY(api::json::Marshal(value));
  return StripJSON(text, members);
}

// ---------------------------------------------------------------------------
// New and its decoding.

namespace detail {

template <class T>
struct IsOmittable : std::false_type {};
template <class T>
struct IsOmittable<api::Omittable<T>> : std::true_type {
  using type = T;
};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T, class A>
struct IsList<std::vector<T, A>> : std::true_type {};
template <class T, std::size_t N>
struct IsList<std::array<T, N>> : std::true_type {};

// The schema type of an argument member's value type.
template <class T>
constexpr std::string_view SchemaType() {
  if constexpr (std::is_same_v<T, std::string>)
    return "string";
  else if constexpr (std::integral<T> && !std::is_same_v<T, bool>)
    return "integer";
  else if constexpr (std::is_same_v<T, std::vector<std::string>>)
    return "array";
  else
    static_assert(sizeof(T) == 0, "tool arguments are texts, whole numbers or lists of texts");
}

// "must be " + this, for a value of type T that came as another kind.
template <class T>
constexpr std::string_view KindPhrase() {
  if constexpr (IsOmittable<T>::value)
    return KindPhrase<typename IsOmittable<T>::type>();
  else if constexpr (IsOptional<T>::value)
    return KindPhrase<typename T::value_type>();
  else if constexpr (std::is_same_v<T, bool>)
    return "true or false";
  else if constexpr (std::integral<T>)
    return "a whole number";
  else if constexpr (std::floating_point<T>)
    return "a number";
  else if constexpr (IsList<T>::value)
    return "a list";
  else if constexpr (std::is_convertible_v<const T&, std::string_view>)
    return "a string";
  else
    return "an object";
}

// The kind phrase of the value at `path` ("types[0]") inside a T.
template <class T>
std::string_view KindAt(std::string_view path) {
  if constexpr (IsOmittable<T>::value) {
    return KindAt<typename IsOmittable<T>::type>(path);
  } else {
    if (!path.empty() && path[0] == '.') path.remove_prefix(1);
    if (path.empty()) return KindPhrase<T>();
    if constexpr (IsList<T>::value) {
      if (path[0] == '[') {
        auto close = path.find(']');
        if (close != std::string_view::npos) return KindAt<typename T::value_type>(path.substr(close + 1));
      }
    } else if constexpr (boost::describe::has_describe_members<T>::value) {
      auto end = path.find_first_of(".[");
      auto name = path.substr(0, end);
      auto rest = end == std::string_view::npos ? std::string_view() : path.substr(end);
      std::string_view found;
      using Ms = boost::describe::describe_members<T, boost::describe::mod_public>;
      boost::mp11::mp_for_each<Ms>([&](auto d) {
        using D = decltype(d);
        if (found.empty() && api::json::detail::JsonName(D::name) == name)
          found = KindAt<std::remove_cvref_t<decltype(std::declval<T&>().*D::pointer)>>(rest);
      });
      if (!found.empty()) return found;
    }
    return KindPhrase<T>();
  }
}

// Fills in the descriptions; throws for a member without one or a
// description of no member.
void CheckDescriptions(std::string_view tool, ArgSchema& s, const ArgDescriptions& descriptions);

// Builds the schema of record R; throws when a member lacks a description.
template <class R>
std::shared_ptr<const ArgSchema> SchemaOf(std::string_view tool, const ArgDescriptions& descriptions) {
  auto s = std::make_shared<ArgSchema>();
  using Ms = boost::describe::describe_members<R, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Ms>([&](auto d) {
    using D = decltype(d);
    using M = std::remove_cvref_t<decltype(std::declval<R&>().*D::pointer)>;
    constexpr bool optional = IsOmittable<M>::value;
    using V = typename std::conditional_t<optional, IsOmittable<M>, std::type_identity<M>>::type;
    Property p{std::string(api::json::detail::JsonName(D::name)), std::string(SchemaType<V>()), {}, {}};
    if (!optional) s->Required.push_back(p.Name);
    s->Properties.push_back(std::move(p));
  });
  CheckDescriptions(tool, *s, descriptions);
  s->Render();
  return s;
}

// The checks of the raw arguments before they are decoded into the record:
// the object's text to decode, or the invalid-arguments error.
Result<std::string_view> Prepare(const ArgSchema& s, std::string_view raw);
// The invalid-arguments error for a failed decoding of the object; `kind`
// is the phrase of the expected kind for a value of the wrong kind.
velmo::Error DecodeFailure(const velmo::Error& err, std::string_view kind);

}  // namespace detail

// The tool `name` over the typed function fn(context, read transaction,
// const R&) -> Result<V>, where V is api::RawJSON or any value with a JSON
// form. Throws when a member of R has no description in `args`.
template <class R, class F>
Tool New(std::string name, std::string title, std::string description, const ArgDescriptions& args, F fn) {
  static_assert(std::is_class_v<R> && boost::describe::has_describe_members<R>::value,
                "tools: arguments must be a struct described with BOOST_DESCRIBE_STRUCT");
  auto schema = detail::SchemaOf<R>(name, args);
  CallFunc call = [schema, fn = std::move(fn)](const Context& ctx, const db::Tx& tx,
                                               std::string_view raw) -> Result<api::RawJSON> {
    auto text = TRY(detail::Prepare(*schema, raw));
    R rec{};
    if (auto st = api::json::UnmarshalChecked(text, rec); !st) {
      const auto* te = st.error().template As<api::json::TypeError>();
      return Fail(detail::DecodeFailure(st.error(), te ? detail::KindAt<R>(te->path) : std::string_view()));
    }
    auto out = fn(ctx, tx, static_cast<const R&>(rec));
    if (!out) return Fail(out.error());
    using V = std::remove_cvref_t<decltype(*out)>;
    if constexpr (std::is_same_v<V, api::RawJSON>)
      return std::move(*out);
    else
      return api::RawJSON(TRY(api::json::Marshal(*out)));
  };
  return detail::MakeTool(std::move(name), std::move(title), std::move(description), std::move(schema),
                          std::move(call));
}

}  // namespace velmo::tools
