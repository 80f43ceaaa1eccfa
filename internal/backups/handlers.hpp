// The backup operations of the API.
#pragma once

#include <string>

#include "api/handlers/backups.gen.hpp"
#include "backups/service.hpp"

namespace velmo::backups {

class Handlers final : public api::BackupsHandlers {
 public:
  Service* S = nullptr;

  using W = http::ResponseWriter;
  using R = http::Request;
  void GetBackups(W& w, R& r) override;
  void UpdateBackups(W& w, R& r) override;
  void CreateBackup(W& w, R& r) override;
  // Sends 202 only after staging succeeds, and calls S->Restart, when set, after the status is
  // written, so a failed stage never ends the run.
  void RestoreBackup(W& w, R& r, std::string id) override;
};

}  // namespace velmo::backups
