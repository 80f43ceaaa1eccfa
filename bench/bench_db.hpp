// What the domain benchmarks share: a migrated database in a folder of its
// own, removed at the end, and a call of one API operation through the
// route table's binder, as a request arrives.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "api/recorder_test.hpp"
#include "api/router.hpp"
#include "api/routes.gen.hpp"
#include "base/context.hpp"
#include "db/db.hpp"

namespace velmo::bench {

struct BenchDB {
  std::filesystem::path dir;
  std::unique_ptr<db::DB> db;

  // `kind` and `name` name the folder: velmo-<kind>-bench-<name>-<pid>.
  BenchDB(const std::string& kind, const std::string& name) {
    dir = std::filesystem::temp_directory_path() /
          ("velmo-" + kind + "-bench-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    db = std::move(*db::DB::Open(dir / "velmo.db"));
    if (!db->Migrate(Context::Background())) std::abort();
  }
  ~BenchDB() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

// The status of `op` (a binder member such as &ServerInterfaceWrapper::ListTasks)
// called with a request made of the method, target and body.
template <class Op>
int CallThroughBinder(api::Server& server, Op op, const char* method, const std::string& target,
                      const std::string& body) {
  auto r = api::testing::MakeRequest(method, target, body);
  api::testing::Recorder w;
  api::ServerInterfaceWrapper binders{&server, {}, api::ParamErrorAnswer};
  (binders.*op)(w, r);
  return w.status;
}

}  // namespace velmo::bench
