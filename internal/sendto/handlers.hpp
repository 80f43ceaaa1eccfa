// The send-to operations of the API's route table.
#pragma once

#include "api/handlers/sendto.gen.hpp"
#include "sendto/sendto.hpp"

namespace velmo::sendto {

class Handlers : public api::SendToHandlers {
 public:
  Service* S = nullptr;
  void GetEmailForwarding(http::ResponseWriter& w, http::Request& r) override;
  void ReplaceEmailForwardingAddress(http::ResponseWriter& w, http::Request& r) override;
  void UpdateEmailForwardingSenders(http::ResponseWriter& w, http::Request& r) override;
  void CheckEmailForwarding(http::ResponseWriter& w, http::Request& r) override;
  void DismissEmailForwardingNotices(http::ResponseWriter& w, http::Request& r) override;
  void GetSendAPI(http::ResponseWriter& w, http::Request& r) override;
  void MakeSendAPIToken(http::ResponseWriter& w, http::Request& r) override;
  void RevokeSendAPIToken(http::ResponseWriter& w, http::Request& r, std::string id) override;
  void CheckSendAPI(http::ResponseWriter& w, http::Request& r) override;
  void DismissSendAPINotices(http::ResponseWriter& w, http::Request& r) override;
};

// The answer of making a token: the send API document, the id and the secret.
std::string MadeTokenJSON(const APIState& s, const std::string& id, const std::string& secret);

}  // namespace velmo::sendto
