// The road every handler takes once its input is read: the transaction
// that does the work and renders the answer, then the answer (or the
// failure, through Fail). A create also names the new record in Location.
// A write whose answer is read back from the database passes the work and
// the rendering apart (Rendered): the work runs in the write transaction,
// and the answer is rendered on a reader once it has committed, so the
// single writer is held for the work alone.
//
//   api::Read(w, r, *S->DB, [&](db::Tx& tx) -> Result<api::TaskResponse> { ... });
//   api::Create(w, r, *S->DB, "tasks", [&](db::Tx& tx) -> Result<api::TaskResponse> { ... });
//   api::Create(w, r, *S->DB, "tasks", api::Rendered(
//       [&](db::Tx& tx) -> Result<std::string> { ...; return id; },          // the writer
//       [&](const db::Tx& tx, const std::string& id) { return taskJSON(tx, id); }));  // a reader
//   api::ListAnswer(w, r, *S->DB, api::SortingOf(params), spec,
//                   [&](const db::Tx& tx, const auto& ids) { return JSON(tx, ids); });
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/context.hpp"
#include "api/errors.hpp"
#include "api/keyset.hpp"
#include "api/models.hpp"
#include "base/error.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "listing/listing.hpp"

namespace velmo::api {

// An answer made in two steps: `work(tx)` does what the operation does and
// gives what the answer is made from (a Result: a record's id, say), and
// `render(tx, made)` reads and renders what the answer shows (a Result of
// the response record). A write runs the rendering on a reader after its
// commit; a read runs both in its one transaction.
template <class Work, class Render>
struct Rendering {
  Work work;
  Render render;
};
template <class Work, class Render>
Rendering<Work, Render> Rendered(Work work, Render render) {
  return {std::move(work), std::move(render)};
}

namespace detail {
template <class R>
struct ResultValue;
template <class T>
struct ResultValue<Result<T>> {
  using type = T;
};

template <class F>
struct Answered {
  // The value type of what `fn(tx)` returns, a Result<T>.
  using type = typename ResultValue<std::invoke_result_t<F&, db::Tx&>>::type;
};
template <class Work, class Render>
struct Answered<Rendering<Work, Render>> {
  using made = typename ResultValue<std::invoke_result_t<Work&, db::Tx&>>::type;
  using type = typename ResultValue<std::invoke_result_t<Render&, db::Tx&, const made&>>::type;
};
// The answer's value type of a transaction's function or of a Rendering.
template <class F>
using Rendered = typename Answered<F>::type;

template <class F>
inline constexpr bool kRendering = false;
template <class Work, class Render>
inline constexpr bool kRendering<Rendering<Work, Render>> = true;
}  // namespace detail

// Answers `status` with the value of `out`, or its failure.
template <class T>
void Answer(http::ResponseWriter& w, http::Request& r, int status, const Result<T>& out) {
  if (!out) return Fail(w, r, out.error());
  JSON(w, status, *out);
}

// Answers 204 when `st` succeeded, otherwise its failure.
inline void Answer(http::ResponseWriter& w, http::Request& r, const Status& st) {
  if (!st) return Fail(w, r, st.error());
  w.WriteHeader(204);
}

// Runs `fn` (db::Tx& -> Result<T>) in one transaction of the kind `run`
// names (&db::DB::Read or &db::DB::Write) and hands back its value. A
// Rendering's work runs in that transaction; its rendering too when it is
// a read, and on a reader after the commit when it is a write.
template <class F>
Result<detail::Rendered<F>> InTx(http::Request& r, db::DB& db, Status (db::DB::*run)(const Context&, db::TxFunc),
                                 F fn) {
  if constexpr (detail::kRendering<F>) {
    if (run == &db::DB::Read) {
      return InTx(r, db, run, [&](db::Tx& tx) -> Result<detail::Rendered<F>> {
        auto made = TRY(fn.work(tx));
        return fn.render(tx, made);
      });
    }
    auto made = InTx(r, db, run, std::move(fn.work));
    if (!made) return velmo::Fail(made.error());
    return InTx(r, db, &db::DB::Read, [&](db::Tx& tx) { return fn.render(tx, *made); });
  } else {
    detail::Rendered<F> out{};
    Status st = (db.*run)(r.ctx, [&](db::Tx& tx) -> Status {
      out = TRY(fn(tx));
      return {};
    });
    if (!st) return velmo::Fail(st.error());
    return out;
  }
}

// One read transaction rendering the answer; 200.
template <class F>
void Read(http::ResponseWriter& w, http::Request& r, db::DB& db, F fn) {
  Answer(w, r, 200, InTx(r, db, &db::DB::Read, std::move(fn)));
}

// One write transaction doing the work (and rendering the answer, or a
// Rendering's reader after it); `status`.
template <class F>
void Write(http::ResponseWriter& w, http::Request& r, db::DB& db, int status, F fn) {
  Answer(w, r, status, InTx(r, db, &db::DB::Write, std::move(fn)));
}

// The address of one record of a collection: "<origin>/api/v1/<collection>/<id>".
std::string RecordURL(const http::Request& r, std::string_view collection, std::string_view id);

// One write transaction that makes a record and renders it (a response
// record whose data has an id); 201 with Location naming the record.
template <class F>
void Create(http::ResponseWriter& w, http::Request& r, db::DB& db, std::string_view collection, F fn) {
  auto out = InTx(r, db, &db::DB::Write, std::move(fn));
  if (out) w.header().Set("Location", RecordURL(r, collection, out->data.id));
  Answer(w, r, 201, out);
}

// One write transaction whose work answers nothing; 204.
template <class F>
void Delete(http::ResponseWriter& w, http::Request& r, db::DB& db, F fn) {
  Answer(w, r, db.Write(r.ctx, [&](db::Tx& tx) -> Status { return fn(tx); }));
}

// One page of a list operation in one read transaction: `spec(tx)` gives
// the listing (a Result<listing::Spec>) sorted as `sorting` says,
// `load(tx, ids)` the records of the page's ids in order (a
// Result<std::vector<T>>); answers List<T>.
template <class SpecFn, class LoadFn>
void ListAnswer(http::ResponseWriter& w, http::Request& r, db::DB& db, const Sorting& sorting, SpecFn spec,
                LoadFn load) {
  using Items = typename detail::ResultValue<
      std::invoke_result_t<LoadFn&, const db::Tx&, const std::vector<std::string>&>>::type;
  Read(w, r, db, [&](db::Tx& tx) -> Result<List<typename Items::value_type>> {
    auto listed = TRY(spec(tx));
    auto [ids, meta] = TRY(ListPage(w, r, tx, std::move(listed), sorting));
    List<typename Items::value_type> out;
    out.data = TRY(load(tx, ids));
    out.meta = std::move(meta);
    return out;
  });
}

}  // namespace velmo::api
