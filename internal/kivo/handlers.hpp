// GET and DELETE /api/v1/kivo.
#pragma once

#include "api/handlers/kivo.gen.hpp"
#include "kivo/kivo.hpp"

namespace velmo::kivo {

class Handlers : public api::KivoHandlers {
 public:
  // Borrowed, not owned: set it before the first request, since both methods dereference it
  // without a check.
  Service* S = nullptr;
  void GetKivo(http::ResponseWriter& w, http::Request& r) override;
  void DisconnectKivo(http::ResponseWriter& w, http::Request& r) override;
};

}  // namespace velmo::kivo
