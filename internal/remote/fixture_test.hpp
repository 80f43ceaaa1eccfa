// The ground of the remote tests: a migrated database with a fake clock, a
// sealer, and the relay as a recorder of what it was sent.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/store_test.hpp"
#include "remote/link.hpp"
#include "remote/state.hpp"
#include "secret/secret.hpp"

namespace velmo::remote::testing {

// Records the control messages; `up` says whether a control connection is
// there to take them.
class RecordingRelay final : public Relay {
 public:
  bool up = true;
  bool Send(std::string_view message) override {
    std::lock_guard lock(mu);
    if (!up) return false;
    sent.emplace_back(message);
    return true;
  }
  bool SyncPasses(const Context&) override {
    std::lock_guard lock(mu);
    ++syncs;
    return up;
  }
  void CloseDevice(std::int64_t id) override {
    std::lock_guard lock(mu);
    closed.push_back(id);
  }
  velmo::Status SetEnabled(const Context&, bool) override { return {}; }
  ConnStatus Status() const override { return status; }

  std::vector<std::string> messages() {
    std::lock_guard lock(mu);
    return sent;
  }

  std::mutex mu;
  std::vector<std::string> sent;
  std::vector<std::int64_t> closed;
  int syncs = 0;
  ConnStatus status;
};

class RemoteTest : public api::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    auto s = secret::newSealer("a test secret of the remote package");
    ASSERT_TRUE(s) << s.error().Text();
    sealer_.emplace(std::move(*s));
  }

  // Remote on with an identity; the route.
  std::string identity(bool enabled = true) {
    std::string route;
    hook([&](db::Tx& tx) -> velmo::Status {
      TRY(saveEnabled(tx, enabled));
      route = TRY(newIdentity(tx, *sealer_)).route;
      return {};
    });
    return route;
  }

  Added add(const std::string& route, const std::string& name, const std::string& fingerprint) {
    Added a;
    hook([&](db::Tx& tx) -> velmo::Status {
      a = TRY(addDevice(tx, route, name, fingerprint));
      return {};
    });
    return a;
  }

  // A 43-character fingerprint that differs for every n.
  static std::string key(int n) {
    std::string k = "k" + std::to_string(n);
    return k + std::string(43 - k.size(), 'x');
  }

  std::int64_t count(const std::string& sql) { return one<std::int64_t>(sql); }

  std::optional<secret::Sealer> sealer_;
};

}  // namespace velmo::remote::testing
