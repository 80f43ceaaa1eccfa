// Feeds served by a real nginx on 127.0.0.1: its validators make the second
// sync a 304, and a changed file is read again.
#include <fmt/format.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "calendar/fixture_test.hpp"
#include "http/server.hpp"
#include "testutil/testutil.hpp"

namespace velmo::calendar::testing {
namespace {

using namespace std::chrono;

// An nginx serving a folder on a free port of 127.0.0.1, stopped by its pid.
struct Nginx {
  // The destructor's body runs before this member is destroyed, so the folder is still there while
  // nginx shuts down.
  testutil::TempDir dir;
  std::string addr;
  // Stays false if nginx isn't installed or writes no pid file in time; the test then skips.
  bool up = false;
  Nginx() {
    if (!std::filesystem::exists("/usr/sbin/nginx")) return;
    // Port 0 lets the system choose a free port.
    auto ln = http::Listen("tcp", "127.0.0.1:0");
    addr = ln->Addr();
    // The second listen runs while the first listener still holds its port, so it must get a
    // different one. Only the assignment then releases the first.
    ln = http::Listen("tcp", "127.0.0.1:0");  // frees the first port for nginx
    std::filesystem::create_directories(dir / "www");
    // Doubled braces come out as single ones in the configuration. When run as root, the workers
    // are kept as root too, as nginx would otherwise switch them to an account that may not be
    // able to read the temporary folder. The stream closes at the end of the statement, so the
    // file is complete before nginx reads it.
    std::ofstream(dir / "nginx.conf") << fmt::format(
        "{2}daemon on; pid {0}/nginx.pid; error_log {0}/error.log; worker_processes 1;\n"
        "events {{ worker_connections 64; }}\n"
        "http {{ access_log off; client_body_temp_path {0}/tmp; proxy_temp_path {0}/tmp; fastcgi_temp_path {0}/tmp;\n"
        "  uwsgi_temp_path {0}/tmp; scgi_temp_path {0}/tmp;\n"
        "  types {{ text/calendar ics; }}\n"
        "  server {{ listen {1}; root {0}/www; }} }}\n",
        dir.path().string(), addr, ::geteuid() == 0 ? "user root; " : "");
    testutil::Shell(fmt::format("/usr/sbin/nginx -p {0} -c {0}/nginx.conf 2>&1", dir.path().string()));
    // With daemon on the command returns early, so the pid file is the sign of a start. The wait
    // is at most 50 times 50 ms, 2.5 seconds.
    for (int i = 0; i < 50 && !up; ++i) {
      up = std::filesystem::exists(dir / "nginx.pid");
      if (!up) std::this_thread::sleep_for(milliseconds(50));
    }
  }
  ~Nginx() {
    if (!up) return;
    std::ifstream in(dir / "nginx.pid");
    pid_t pid = 0;
    // A pid of 0 would signal the test's own process group, hence the check. SIGQUIT lets nginx
    // finish gracefully, and it removes its pid file on exit, which the next loop waits for.
    if (in >> pid && pid > 0) ::kill(pid, SIGQUIT);
    for (int i = 0; i < 50 && std::filesystem::exists(dir / "nginx.pid"); ++i) std::this_thread::sleep_for(milliseconds(50));
  }
  void put(const std::string& name, const std::string& text) {
    // The temporary stream is closed here, so the next request sees the whole text.
    std::ofstream(dir / "www" / name, std::ios::trunc) << text;
  }
};

class NginxFeeds : public CalendarTest {};

TEST_F(NginxFeeds, ConditionalSyncsAgainstARealServer) {
  Nginx nginx;
  if (!nginx.up) GTEST_SKIP() << "nginx isn't available";
  Fetcher real(seconds(5), seconds(10));
  // The store holds a pointer to this local, so it serves syncs only within the test body.
  store_.Fetch = &real;
  nginx.put("work.ics", calendarBody({"UID:a\r\nDTSTART:20270310T090000Z\r\nSUMMARY:One\r\n"}, "Work"));
  const std::string url = fmt::format("http://{}/work.ics", nginx.addr);

  auto a = bound("POST", "/api/v1/calendar_feeds", R"({"calendar_feed":{"address":")" + url + R"(","color":"red"}})",
                 &api::ServerInterfaceWrapper::CreateCalendarFeed);
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string id = member(a.body, "id");
  // The request gave no name, so this one was taken from the calendar itself.
  EXPECT_EQ(member(a.body, "name"), "Work");
  const std::string etag = one<std::string>("SELECT etag FROM calendar_feeds");
  EXPECT_FALSE(etag.empty());
  EXPECT_FALSE(one<std::string>("SELECT last_modified FROM calendar_feeds").empty());

  // Unchanged: the server answers 304 and nothing is read.
  auto direct = real.Fetch({}, url, etag, "");
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->NotModified);
  // A marker that the file doesn't contain: if the sync below rewrote the events, the title would
  // be One again.
  ASSERT_TRUE(exec("UPDATE calendar_events SET title = 'kept'"));
  advance(61'000);
  ASSERT_TRUE(store_.SyncFeed(ctx_, id));
  EXPECT_EQ(one<std::string>("SELECT title FROM calendar_events"), "kept");
  // A 304 counts as a successful sync.
  EXPECT_EQ(one<std::int64_t>("SELECT failures FROM calendar_feeds"), 0);

  // Changed: read again.
  std::this_thread::sleep_for(milliseconds(1100));  // a new modification time, so a new ETag
  nginx.put("work.ics", calendarBody({"UID:a\r\nDTSTART:20270310T090000Z\r\nSUMMARY:Two\r\n",
                                      "UID:b\r\nDTSTART:20270311T090000Z\r\n"}));
  advance(61'000);
  ASSERT_TRUE(store_.SyncFeed(ctx_, id));
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_events"), 2);
  EXPECT_NE(one<std::string>("SELECT etag FROM calendar_feeds"), etag);

  // Gone: not_found with its status, the events kept.
  std::filesystem::remove(nginx.dir / "www" / "work.ics");
  advance(61'000);
  // The sync call itself succeeds on a 404; the failure is recorded in the feed's row, which the
  // next checks read.
  ASSERT_TRUE(store_.SyncFeed(ctx_, id));
  EXPECT_EQ(one<std::string>("SELECT last_error FROM calendar_feeds"), "not_found");
  EXPECT_EQ(one<std::int64_t>("SELECT last_error_status FROM calendar_feeds"), 404);
  EXPECT_EQ(one<std::int64_t>("SELECT count(*) FROM calendar_events"), 2);
}

}  // namespace
}  // namespace velmo::calendar::testing
