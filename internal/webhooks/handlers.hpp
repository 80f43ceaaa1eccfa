// The webhook operations of the API's route table.
#pragma once

#include "api/handlers/webhooks.gen.hpp"
#include "webhooks/webhooks.hpp"

namespace velmo::webhooks {

// Answers the API's webhook routes: each method takes the request, works through the shared store
// and writes the response itself, errors included.
class Handlers : public api::WebhooksHandlers {
 public:
  // Not owned. It has to be set before the first request, since the methods use it without a null
  // check.
  const Store* S = nullptr;
  void ListWebhooks(http::ResponseWriter& w, http::Request& r) override;
  void CreateWebhook(http::ResponseWriter& w, http::Request& r) override;
  void DeleteWebhook(http::ResponseWriter& w, http::Request& r, std::string id) override;
  void GetWebhook(http::ResponseWriter& w, http::Request& r, std::string id) override;
  void UpdateWebhook(http::ResponseWriter& w, http::Request& r, std::string id) override;
  void RotateWebhookSecret(http::ResponseWriter& w, http::Request& r, std::string id) override;
  void TestWebhook(http::ResponseWriter& w, http::Request& r, std::string id) override;
  void ListWebhookDeliveries(http::ResponseWriter& w, http::Request& r, std::string id) override;
};

}  // namespace velmo::webhooks
