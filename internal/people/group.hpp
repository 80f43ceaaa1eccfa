// The people's handler group of the API facade: people, person links and
// the upcoming key dates.
#pragma once

#include "api/routes.gen.hpp"
#include "people/people.hpp"

namespace velmo::people {

// Hands each people operation of the route table to Handlers; the handlers
// read their query parameters themselves, so the bound ones are not used.
class Group final : public api::PeopleHandlers {
 public:
  Handlers h;

  using W = http::ResponseWriter;
  using R = http::Request;
  void ListPeople(W& w, R& r, api::ListPeopleParams) override { h.ListPeople(w, r); }
  void CreatePerson(W& w, R& r, api::CreatePersonParams) override { h.CreatePerson(w, r); }
  void DeletePerson(W& w, R& r, std::string id) override { h.DeletePerson(w, r, id); }
  void GetPerson(W& w, R& r, std::string id) override { h.GetPerson(w, r, id); }
  void UpdatePerson(W& w, R& r, std::string id) override { h.UpdatePerson(w, r, id); }
  void RestorePerson(W& w, R& r, std::string id, api::RestorePersonParams) override { h.RestorePerson(w, r, id); }
  void ListUpcomingKeyDates(W& w, R& r, api::ListUpcomingKeyDatesParams) override { h.ListUpcomingKeyDates(w, r); }
  void ListPersonLinks(W& w, R& r, api::ListPersonLinksParams) override { h.ListPersonLinks(w, r); }
  void CreatePersonLink(W& w, R& r, api::CreatePersonLinkParams) override { h.CreatePersonLink(w, r); }
  void DeletePersonLink(W& w, R& r, std::string id) override { h.DeletePersonLink(w, r, id); }
  void GetPersonLink(W& w, R& r, std::string id) override { h.GetPersonLink(w, r, id); }
  void UpdatePersonLink(W& w, R& r, std::string id) override { h.UpdatePersonLink(w, r, id); }
};

}  // namespace velmo::people
