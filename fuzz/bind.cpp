// The API's request binding: the route table's binders over path, query and
// header parameters, reached as the server reaches them (the /api/v1 router
// with an operation table that records each call). Beyond not crashing: no
// parameter makes a server error; the query's form encoding reads back to
// itself; the conversions read back what they accept.
//
// Input: "METHOD /api/v1/path?query" on the first line, then header lines
// "Name: value".
#include <fmt/format.h>

#include <string>

#include "api/bind.hpp"
#include "api/router.hpp"
#include "api/routes.gen.hpp"
#include "api/routes_recorder.gen.hpp"
#include "api/time.hpp"
#include "fuzz.hpp"

namespace velmo::fuzz {
namespace {

struct Routes {
  api::testing::RecordingServer facade;
  http::Handler handler = api::Routes(facade);
};

// The conversions of the binder read back their own output.
void CheckConversions(std::string_view text) {
  std::int64_t n = 0;
  if (api::bind::Convert(text, n)) {
    std::int64_t again = 0;
    Check(api::bind::Convert(std::to_string(n), again) && again == n, "a whole number reads back", text);
  }
  api::Date d;
  if (!text.empty() && api::bind::Convert(text, d)) Check(d.Format() == text, "a date reads back as written", text);
  api::Time t;
  if (api::bind::Convert(text, t)) {
    auto back = api::ParseTime(t.Format());
    Check(back && back->Millis() == t.Millis(), "a time's written form reads back", t.Format());
  }
  bool b = false;
  (void)api::bind::Convert(text, b);
}

void CheckEscaping(std::string_view s) {
  auto p = http::Unescape(http::PathEscape(s), false);
  Check(p && *p == s, "a path-escaped text unescapes to itself");
  auto q = http::Unescape(http::QueryEscape(s), true);
  Check(q && *q == s, "a query-escaped text unescapes to itself");
}

}  // namespace
}  // namespace velmo::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmo;
  using namespace velmo::fuzz;
  static Routes* routes = new Routes;

  auto lines = Split(Input(data, size), '\n', 64);
  std::string_view line = lines[0];
  auto sp = line.find(' ');
  http::Request r;
  r.method = std::string(line.substr(0, sp));
  r.target = sp == std::string_view::npos ? "/" : std::string(line.substr(sp + 1));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = lines[i].substr(colon + 1);
    while (value.starts_with(' ')) value.remove_prefix(1);
    r.header.Add(lines[i].substr(0, colon), value);
  }
  // The server's split of the target: the path is decoded as a whole (the
  // mux splits the raw path before decoding each segment); a path with a
  // bad escape is answered 400 before any handler runs.
  std::string_view target = r.target;
  auto q = target.find('?');
  r.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  auto path = http::Unescape(r.raw_path, false);

  auto values = http::ParseQuery(r.raw_query);
  std::string encoded = values.Encode();
  Check(http::ParseQuery(encoded).Encode() == encoded, "the form encoding of a query reads back to itself", encoded);
  for (const auto& f : values.Fields()) {
    CheckConversions(f.value);
    CheckEscaping(f.value);
  }

  if (path && r.raw_path.starts_with("/")) {
    r.path = *path;
    routes->facade.calls.clear();
    Recorder w;
    routes->handler(w, r);
    Check(w.status != 0, "every request is answered");
    Check(w.status < 500, "no parameter makes a server error", fmt::format("{} {}", w.status, w.body));
    for (const auto& [name, value] : r.path_values) CheckConversions(value);
  }
  return 0;
}
