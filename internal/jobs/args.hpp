// Typed job arguments: a kind's argument record is a struct described with
// Boost.Describe, written as a JSON object with its members in declaration
// order and read back with members the record lacks ignored. Members named
// in a static `omit_empty` list are left out while they hold their zero
// value:
//
//   struct ReindexArgs {
//     std::string person_id, tag_id, project_id;
//     static constexpr std::string_view omit_empty[] = {"person_id", "tag_id", "project_id"};
//   };
//   BOOST_DESCRIBE_STRUCT(ReindexArgs, (), (person_id, tag_id, project_id))
//
//   runner.Register("reindex_notes", jobs::Handle<ReindexArgs>("reindex_notes", reindex));
//   TRY(jobs::Enqueue(tx, "reindex_notes", ReindexArgs{.tag_id = id}, jobs::Unique(key)));
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>

#include "jobs/jobs.hpp"

namespace velmo::jobs {

// The argument record of a kind without arguments: any JSON object (or
// null) decodes into it.
struct NoArgs {};
BOOST_DESCRIBE_STRUCT(NoArgs, (), ())

template <class T>
concept Record = std::is_class_v<T> && boost::describe::has_describe_members<T>::value;

namespace detail {

template <class T>
constexpr bool omitted(std::string_view name) {
  if constexpr (requires { T::omit_empty; }) {
    for (std::string_view n : T::omit_empty)
      if (n == name) return true;
  }
  return false;
}

template <class V>
bool isZero(const V& v) {
  if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return v == V{};
}

template <class V>
boost::json::value toJSON(const V& v);

template <Record T>
boost::json::object toObject(const T& rec) {
  boost::json::object obj;
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto m) {
    const auto& v = rec.*m.pointer;
    if (omitted<T>(m.name) && isZero(v)) return;
    obj.emplace(m.name, toJSON(v));
  });
  return obj;
}

template <class V>
boost::json::value toJSON(const V& v) {
  if constexpr (Record<V>)
    return toObject(v);
  else
    return boost::json::value_from(v);
}

// Reads `jv` into `out`; the error's text says what did not fit.
template <class V>
Status fromJSON(const boost::json::value& jv, V& out) {
  if constexpr (Record<V>) {
    if (jv.is_null()) return {};
    const auto* obj = jv.if_object();
    if (!obj) return Fail("expected a JSON object");
    Status s;
    using Members = boost::describe::describe_members<V, boost::describe::mod_public>;
    boost::mp11::mp_for_each<Members>([&](auto m) {
      if (!s) return;
      auto it = obj->find(m.name);
      if (it == obj->end()) return;
      if (Status ms = fromJSON(it->value(), out.*m.pointer); !ms)
        s = Fail(Errorf("member \"{}\": {}", m.name, ms.error().Text()));
    });
    return s;
  } else {
    auto r = boost::json::try_value_to<V>(jv);
    if (!r) return Fail(r.error().message());
    out = std::move(*r);
    return {};
  }
}

}  // namespace detail

// The record as JSON text.
template <Record T>
std::string EncodeArgs(const T& args) {
  return boost::json::serialize(detail::toObject(args));
}

// Reads JSON text into a zero record: members it lacks are ignored, and
// null leaves the record at zero.
template <Record T>
Result<T> DecodeArgs(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value jv = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return Fail(ec.message());
  T out{};
  TRY(detail::fromJSON(jv, out));
  return out;
}

// The Handler of `kind` that decodes the job's arguments into a T and calls
// fn(ctx, args). Arguments that do not decode fail the run with "decoding
// <kind> args: <why>".
template <Record T, class F>
  requires std::is_invocable_r_v<Status, F&, const Context&, const T&>
Handler Handle(std::string kind, F fn) {
  return [kind = std::move(kind), fn = std::move(fn)](const Context& ctx, std::string_view text) mutable -> Status {
    auto args = DecodeArgs<T>(text);
    if (!args) return Fail(Errorf("decoding {} args: {}", kind, args.error()));
    return fn(ctx, *args);
  };
}

// Adds a job with `args` written as JSON (see EnqueueJSON).
template <Record T, class... O>
  requires(std::same_as<std::remove_cvref_t<O>, Option> && ...)
Status Enqueue(const db::Tx& tx, std::string_view kind, const T& args, O&&... opts) {
  const std::array<Option, sizeof...(O)> list{std::forward<O>(opts)...};
  return EnqueueJSON(tx, kind, EncodeArgs(args), list);
}

}  // namespace velmo::jobs
