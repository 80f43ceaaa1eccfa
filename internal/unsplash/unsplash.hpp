// Stock photos: searches and downloads through the maker's stock-photo
// relay (bearer tokens from the account link), the photo itself fetched
// from the photo service's image host, and the API operation
// GET /unsplash/photos.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors.hpp"
#include "api/models/unsplash.gen.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"
#include "http/http.hpp"

namespace velmo::unsplash {

// The bearer-token source (the account link).
class Tokens {
 public:
  virtual ~Tokens() = default;
  virtual Result<std::string> Token(const Context& ctx) = 0;
  virtual void Refused(const std::string& token) = 0;
  // Whether an error of Token means the account service can't be reached.
  virtual bool Unreachable(const Error& err) const = 0;
};

// A relay answer other than 200.
struct ServiceError {
  int Status = 0;
  std::string Code, Message, RetryAfter;
  std::string Text() const;
};
const ServiceError* AsServiceError(const Error& err);

struct Photographer {
  std::string name, url;
};
struct Photo {
  std::string id, alt, color;
  int width = 0, height = 0;
  std::optional<std::string> blur_hash;
  std::string thumb, small, regular;
  Photographer photographer;
  std::string unsplash_url;
};
struct Results {
  int page = 0, total = 0, total_pages = 0;
  std::vector<Photo> results;
};
struct Credit {
  std::string Name, ProfileURL, PhotoURL;
};
struct Download {
  std::string id, url, alt, unsplash_url;
  int width = 0, height = 0;
  Photographer photographer;
  Credit ToCredit() const { return Credit{photographer.name, photographer.url, unsplash_url}; }
};

inline constexpr std::string_view kImageHost = "images.unsplash.com";
inline constexpr std::string_view kSiteHost = "unsplash.com";
// The relay used when --unsplash-url is empty.
std::string_view DefaultBaseURL(bool development);

class Client {
 public:
  Client(std::string baseURL, std::string userAgent);
  Result<Results> Search(const Context& ctx, const std::string& token, std::string_view query, int page) const;
  Result<Download> GetDownload(const Context& ctx, const std::string& token, std::string_view id) const;

  std::string BaseURL;
  std::string UserAgent;
  std::chrono::seconds Timeout{20};
};

// 502 "kivo_unreachable": the stock-photo service can't be reached.
api::Error Unreachable();
// "unsplash: no such photo".
const Error& ErrNoSuchPhoto();
// "reading the photo from Unsplash".
const Error& ErrReadingPhoto();

class Service {
 public:
  Service(Tokens* tokens, log::Logger log, std::string baseURL);

  Result<Results> Search(const Context& ctx, std::string_view query, int page);
  // The photo's bytes as a body (read from a bounded temporary download)
  // and its credit.
  Result<std::pair<std::unique_ptr<http::Body>, Credit>> Fetch(const Context& ctx, std::string_view id);
  // The API error for a failed read of a photo's bytes, or none.
  std::optional<Error> ImageError(const Context& ctx, const Error& err) const;

  Client client;
  // Where photos may come from: https on the image host (tests point it at
  // a local server).
  std::string ImageScheme = "https";
  std::string ImageHost = std::string(kImageHost);
  std::string ImageCA;  // a PEM file trusted instead of the system's certificates
  std::chrono::seconds ImageTimeout{60};
  std::int64_t ImageLimit = 20'971'520;

 private:
  Error apiError(const Context& ctx, const Error& err, std::string_view label) const;
  template <class F>
  auto withToken(const Context& ctx, F call) -> decltype(call(std::string()));
  Tokens* tokens_;
  log::Logger log_;
};

struct Handlers {
  Service* S = nullptr;
  void SearchUnsplash(http::ResponseWriter& w, http::Request& r, const api::SearchUnsplashParams& params);
};

}  // namespace velmo::unsplash
