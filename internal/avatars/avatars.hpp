// Person avatars: an image in the upload store, named by the people
// table's `avatar_upload_id` and claimed while a person shows it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/models/shared.gen.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "uploads/uploads.hpp"

namespace velmo::avatars {

// What the avatars need of the people store.
struct People {
  db::DB* DB = nullptr;
  // The ids among them of people that exist and are not deleted.
  std::function<Result<std::vector<std::string>>(const db::Tx&, std::span<const std::string>)> LiveIDs;
  // The person as the API renders it.
  std::function<Result<api::Person>(const db::Tx&, const std::string&)> JSON;
};

struct Handlers {
  uploads::Service* Uploads = nullptr;
  avatars::People People;

  // The people store's hooks: Avatars, SetAvatar, and one Purged entry.
  Result<std::map<std::string, api::Avatar>> Render(const db::Tx& tx, std::span<const std::string> ids) const;
  Status Set(const db::Tx& tx, const std::string& personID, const std::optional<std::string>& signedID) const;
  Status Purged(const db::Tx& tx, const std::string& personID) const;
  // Sets or clears the avatar; tells whether anything changed.
  Result<bool> Change(const db::Tx& tx, const std::string& personID, const std::optional<std::string>& signedID) const;
  Result<std::map<std::string, std::string>> Thumbs(const db::Tx& tx, std::span<const std::string> ids) const;

  void PutPersonAvatar(http::ResponseWriter& w, http::Request& r, const std::string& id);
  void DeletePersonAvatar(http::ResponseWriter& w, http::Request& r, const std::string& id);

 private:
  Status live(const db::Tx& tx, const std::string& id) const;
  void respond(http::ResponseWriter& w, http::Request& r, const std::string& id, const std::optional<std::string>& signedID);
};

}  // namespace velmo::avatars
