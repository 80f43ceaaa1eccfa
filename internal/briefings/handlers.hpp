// The briefings operations of the API other than creation, which belongs
// to the AI service (it queues the preparation).
#pragma once

#include <functional>
#include <string>

#include "api/handlers/briefings.gen.hpp"
#include "api/models/briefings.gen.hpp"
#include "briefings/briefings.hpp"

namespace velmo::briefings {

class Handlers final : public api::BriefingsHandlers {
 public:
  const Store* S = nullptr;
  // The write check (the AI task is on with a model); may be empty.
  std::function<Status(const db::Tx&)> Writable;

  using W = http::ResponseWriter;
  using R = http::Request;
  void ListBriefings(W& w, R& r, api::ListBriefingsParams p) override;
  void DeleteBriefing(W& w, R& r, std::string id) override;
  void GetBriefing(W& w, R& r, std::string id) override;
  void UncoverBriefingPoint(W& w, R& r, std::string id, std::int64_t point_id) override;
  void CoverBriefingPoint(W& w, R& r, std::string id, std::int64_t point_id) override;
  void RemoveBriefingPoint(W& w, R& r, std::string id, std::int64_t point_id) override;
  void RestoreBriefingPoint(W& w, R& r, std::string id, std::int64_t point_id, api::RestoreBriefingPointParams) override;

 private:
  Status writable(const db::Tx& tx) const { return Writable ? Writable(tx) : Status{}; }
  template <class F>
  void act(W& w, R& r, const std::string& id, F f);
};

}  // namespace velmo::briefings
