// The people operations of the API: the package's handler group of the route
// table, with the bound parameters of each operation.
#pragma once

#include <string>

#include "api/handlers/people.gen.hpp"
#include "api/models/people.gen.hpp"
#include "people/people.hpp"

namespace velmo::people {

// The API operations of people, person links and upcoming key dates.
class Handlers final : public api::PeopleHandlers {
 public:
  const Store* S = nullptr;

  using W = http::ResponseWriter;
  using R = http::Request;
  void ListPeople(W& w, R& r, api::ListPeopleParams) override;
  void CreatePerson(W& w, R& r, api::CreatePersonParams) override;
  void DeletePerson(W& w, R& r, std::string id) override;
  void GetPerson(W& w, R& r, std::string id) override;
  void UpdatePerson(W& w, R& r, std::string id) override;
  void RestorePerson(W& w, R& r, std::string id, api::RestorePersonParams) override;
  void ListUpcomingKeyDates(W& w, R& r, api::ListUpcomingKeyDatesParams) override;
  void ListPersonLinks(W& w, R& r, api::ListPersonLinksParams) override;
  void CreatePersonLink(W& w, R& r, api::CreatePersonLinkParams) override;
  void DeletePersonLink(W& w, R& r, std::string id) override;
  void GetPersonLink(W& w, R& r, std::string id) override;
  void UpdatePersonLink(W& w, R& r, std::string id) override;
};

}  // namespace velmo::people
