// The API's JSON against Boost.JSON's own DOM, in one run: reading a
// task-sized request into its record (against parsing it into a DOM) and
// writing a task and a 100-task page (against serialising the same DOM).
// Each benchmark times both sides over the same input and reports their
// time per document and the ratio velmo / boost (below 1: velmo faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "api/models/all.gen.hpp"
#include "api/models/shared.gen.hpp"

namespace {

using namespace velmo;
using Clock = std::chrono::steady_clock;

api::Task MakeTask(int i) {
  api::Task t;
  // Adding 10000 keeps the suffix at five digits for any i from 0 to 89999, so ids are equally
  // long: i = 7 ends in 10007.
  t.id = "01hqz8y3kd5t6v7w8x9yz" + std::to_string(10000 + i);
  // The angle brackets and the ampersand here, and the markup and accented letters below, give
  // both sides more than plain letters to handle.
  t.title = "Prepare the quarterly review <draft " + std::to_string(i) + "> & send it";
  t.description_html = "<p>Collect the <b>numbers</b> from finance, check them against last quarter's and "
                       "write a one-page summary for the team. Ünïcode too.</p>";
  t.description_text = "Collect the numbers from finance, check them against last quarter's and write a "
                       "one-page summary for the team. Ünïcode too.";
  t.status = api::TaskStatus::Open;
  t.created_at = api::Time::FromUnix(1741079107 + i, 120000000);
  t.updated_at = api::Time::FromUnix(1741089107 + i, 450000000);
  t.deadline_on = api::Date::Parse("2025-03-31").value();
  t.start_on = api::Date::Parse("2025-03-10").value();
  t.project_id = "01hqz8y3kd5t6v7w8x9yzproj1";
  t.task_list_id = "01hqz8y3kd5t6v7w8x9yzlist1";
  t.document_ids = {"01hqz8y3kd5t6v7w8x9yzdoc01", "01hqz8y3kd5t6v7w8x9yzdoc02"};
  t.note_ids = {"01hqz8y3kd5t6v7w8x9yznote1"};
  t.has_documents = true;
  t.position = i;
  t.delays = 2;
  return t;
}

api::List<api::Task> MakePage() {
  api::List<api::Task> page;
  // The tasks differ in id, title, times and position, while their other fields are the same in
  // all 100.
  for (int i = 0; i < 100; ++i) page.data.push_back(MakeTask(i));
  page.meta.Limit = 100;
  page.meta.NextCursor = "eyJsIjoiYWJjZGVmZ2hpamtsIiwiayI6WzEsIngiXX0";
  return page;
}

// Runs `velmo` and `boost` `reps` times each per iteration and reports both.
template <class V, class B>
void Compare(benchmark::State& state, int reps, V velmo_side, B boost_side) {
  // Totals over all iterations. The library's own time covers both sides together, so only the
  // counters compare them.
  double velmo_ns = 0, boost_ns = 0;
  std::int64_t docs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    // The clock is read once per batch, which spreads its cost over `reps` documents: 64 for a
    // single task, 4 for a page.
    for (int i = 0; i < reps; ++i) velmo_side();
    auto t1 = Clock::now();
    for (int i = 0; i < reps; ++i) boost_side();
    auto t2 = Clock::now();
    velmo_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    boost_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    docs += reps;
  }
  // Ten iterations of 64 make 640 documents a side. If velmo took 640,000 ns and boost 1,280,000
  // ns, that is 1000 and 2000 ns per document and a ratio of 0.5.
  state.counters["velmo_ns"] = velmo_ns / double(docs);
  state.counters["boost_ns"] = boost_ns / double(docs);
  state.counters["ratio"] = velmo_ns / boost_ns;
}

void BM_DecodeTask(benchmark::State& state) {
  const std::string text = *api::json::Marshal(MakeTask(7));
  Compare(
      state, 64,
      [&] {
        // A new record each time, so its allocations count, just as the other side builds a new
        // DOM.
        api::Task t;
        auto st = api::json::Unmarshal(text, t);
        benchmark::DoNotOptimize(st);
        benchmark::DoNotOptimize(t);
      },
      [&] {
        auto v = boost::json::parse(text);
        benchmark::DoNotOptimize(v);
      });
}
BENCHMARK(BM_DecodeTask);

void BM_WriteTask(benchmark::State& state) {
  const api::Task task = MakeTask(7);
  // Parsed from velmo's own output, so both sides write the same content, and done before the
  // loop, so that parsing is not timed.
  const boost::json::value dom = boost::json::parse(*api::json::Marshal(task));
  Compare(
      state, 64,
      [&] {
        auto s = api::json::Marshal(task);
        benchmark::DoNotOptimize(s);
      },
      [&] {
        auto s = boost::json::serialize(dom);
        benchmark::DoNotOptimize(s);
      });
}
BENCHMARK(BM_WriteTask);

void BM_DecodePage100(benchmark::State& state) {
  const std::string text = *api::json::Marshal(MakePage());
  Compare(
      state, 4,
      [&] {
        // A page is read the way a client of the API reads it.
        struct {
          std::vector<api::Task> data;
        } page;
        api::json::Reader r(text);
        auto st = r.BeginObject();
        bool more = true;
        std::string_view name;
        // `first` is true only for the opening member. NextMember sets the name and clears `more`
        // at the end of the object. An error makes `st` false, which ends the loop before another
        // read. Here `data` fills the vector, and other members are skipped without being stored.
        for (bool first = true; st && (st = r.NextMember(first, name, more)) && more; first = false)
          st = name == "data" ? api::json::Read(r, page.data) : r.Skip();
        benchmark::DoNotOptimize(st);
        benchmark::DoNotOptimize(page.data);
      },
      [&] {
        // The DOM side keeps the whole page, including the members that the reader above skips.
        auto v = boost::json::parse(text);
        benchmark::DoNotOptimize(v);
      });
}
BENCHMARK(BM_DecodePage100);

void BM_WritePage100(benchmark::State& state) {
  const auto page = MakePage();
  const boost::json::value dom = boost::json::parse(*api::json::Marshal(page));
  Compare(
      state, 4,
      [&] {
        auto s = api::json::Marshal(page);
        benchmark::DoNotOptimize(s);
      },
      [&] {
        auto s = boost::json::serialize(dom);
        benchmark::DoNotOptimize(s);
      });
}
BENCHMARK(BM_WritePage100);

}  // namespace

BENCHMARK_MAIN();
