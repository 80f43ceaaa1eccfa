// Project covers: a colour of the cover palette or a photo, with a
// vertical position. Stored as JSON in the projects' `cover` column; a
// photo's upload stays claimed while a cover shows it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/models/shared.gen.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "db/db.hpp"
#include "http/http.hpp"
#include "uploads/uploads.hpp"

namespace velmo::unsplash {
class Service;
}

namespace velmo::covers {

struct Credit {
  std::string Name, ProfileURL, PhotoURL;
  bool operator==(const Credit&) const = default;
};
struct Photo {
  std::string UploadID;
  int Width = 0, Height = 0;
  std::optional<covers::Credit> Credit;
};
struct Cover {
  std::string Kind;   // "color" or "photo"
  std::string Color;  // for "color"
  std::optional<covers::Photo> Photo;
  int Position = 50;
  std::string UploadID() const { return Photo ? Photo->UploadID : std::string(); }
};
struct Input {
  std::string Kind, Color;
  std::optional<std::int64_t> Position;
};

// The cover member of a body: none for empty input or null.
Result<std::optional<Input>> Decode(std::string_view member, std::string_view raw);
Result<std::optional<Cover>> Resolve(std::string_view field, const std::optional<Input>& in, const std::optional<Cover>& current);
Cover LeastUsed(const std::map<std::string, int, std::less<>>& counts, const std::function<int(int)>& choose);
Cover PhotoCover(const uploads::Upload& u, std::optional<Credit> credit);
// The stored form: none for no cover, else its JSON text.
std::optional<std::string> Value(const std::optional<Cover>& c);
std::optional<Cover> Scan(const std::optional<std::string>& text);
bool Same(const std::optional<Cover>& a, const std::optional<Cover>& b);
Result<std::map<std::string, std::string>> Tokens(const db::Tx& tx, const uploads::Service& uploads, std::span<const std::optional<Cover>> covers);
std::optional<api::Cover> JSON(const std::optional<Cover>& c, const std::map<std::string, std::string>& tokens, std::string_view origin);

struct Store {
  uploads::Service* Uploads = nullptr;
  unsplash::Service* Unsplash = nullptr;

  Result<uploads::Upload> StorePhoto(const Context& ctx, http::Request& r);
  Result<std::pair<uploads::Upload, Credit>> StoreUnsplash(const Context& ctx, http::Request& r);
  Status Apply(const db::Tx& tx, const std::optional<Cover>& prev, const std::optional<Cover>& next, std::string_view signedID);
};

// A photographer or photo link on the photo service's site, else its
// referral address.
std::string UnsplashLink(std::string_view link);

}  // namespace velmo::covers
