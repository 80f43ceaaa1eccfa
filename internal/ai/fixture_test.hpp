// The AI service and its handlers over the stores' test database.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "ai/handlers.hpp"
#include "ai/internal.hpp"
#include "api/store_test.hpp"

namespace velmo::ai::testing {

using api::testing::Answer;
using api::ServerInterfaceWrapper;

// Builds an AI service over the stores' test database and hangs its handlers on the test server,
// so tests drive the operations as requests and read back status and body. SetUp wires the parts
// in order: sealer, service, handlers, server. The helpers need that wiring to be complete. A
// model belongs to a provider, so a test calls provider() first and passes the id it returns to
// model().
class AITest : public api::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so this check keeps the
    // lines below from using a half-built base.
    if (HasFatalFailure()) return;
    auto sealer = secret::newSealer(std::string(32, 's'));
    ASSERT_TRUE(sealer);
    sealer_ = std::make_unique<secret::Sealer>(std::move(*sealer));
    cfg_.Dev = true;
    auto s = Service::New(ctx_, *db_, log::Logger(), *sealer_, cfg_);
    ASSERT_TRUE(s);
    svc_ = std::move(*s);
    handlers_.S = svc_.get();
    server_.ai = &handlers_;
  }

  Answer req(std::string method, std::string target, std::string body, Binder op,
             const std::vector<std::pair<std::string, std::string>>& path = {}) {
    return bound(std::move(method), std::move(target), std::move(body), op, path);
  }
  static boost::json::value js(const Answer& a) {
    // The error_code overload reports malformed JSON without throwing; such a body comes back as a
    // JSON null.
    boost::system::error_code ec;
    auto v = boost::json::parse(a.body, ec);
    return ec ? boost::json::value() : v;
  }
  // A provider made through the API; its id.
  std::string provider(const std::string& body) {
    // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that
    // returns a value.
    auto a = req("POST", "/api/v1/ai_providers", body, &ServerInterfaceWrapper::CreateAIProvider);
    EXPECT_EQ(a.status, 201) << a.body;
    return member(a.body, "id");
  }
  std::string model(const std::string& providerID, const std::string& identifier, bool isDefault = false) {
    // Both strings go into the JSON unescaped, so they must hold no quotes or backslashes.
    auto a = req("POST", "/api/v1/ai_models",
                 R"({"ai_provider_id":")" + providerID + R"(","identifier":")" + identifier +
                     R"(","is_default":)" + (isDefault ? "true" : "false") + "}",
                 &ServerInterfaceWrapper::CreateAIModel);
    EXPECT_EQ(a.status, 201) << a.body;
    return member(a.body, "id");
  }
  Answer patchTask(const std::string& key, const std::string& body) {
    return req("PATCH", "/api/v1/ai_tasks/" + key, body, &ServerInterfaceWrapper::UpdateAITask, {{"key", key}});
  }

  // Declared before svc_, so the service is destroyed first and the sealer outlives it.
  std::unique_ptr<secret::Sealer> sealer_;
  config::Config cfg_;
  std::unique_ptr<Service> svc_;
  Handlers handlers_;
};

}  // namespace velmo::ai::testing
