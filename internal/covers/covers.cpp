/*
 * Turns the cover a client sends into the one a project stores, and that into what the API
 * returns. A request's member goes through Decode for its shape, then Resolve for the rules, which
 * depend on the current cover; Value and Scan write and read the stored JSON. For a reply, Tokens
 * is called first and its map handed to JSON. Photos come in through Store, from the request
 * itself or from Unsplash, and Apply claims and releases their uploads in the caller's
 * transaction.
 */
#include "covers/covers.hpp"

#include <boost/json.hpp>
#include <regex>

#include "api/decode.hpp"
#include "api/errors.hpp"
#include "api/models/shared.gen.hpp"
#include "base/url.hpp"
#include "unsplash/unsplash.hpp"
#include "valid/valid.hpp"
#include "vocab/vocab.hpp"

namespace velmo::covers {

namespace {

// 20 MiB (20 * 1024 * 1024 bytes), shared by direct uploads, Unsplash photos and claims.
constexpr std::int64_t kPhotoLimit = 20'971'520;

bool inPalette(std::string_view key) {
  for (const auto& k : vocab::Keys("cover_colors"))
    if (k == key) return true;
  return false;
}

// A missing or null member gives an empty string and leaves ok alone; any other type but a string
// clears it. Nothing here sets ok back to true, so a caller can read several members and check
// once at the end.
std::string str(const boost::json::object& o, std::string_view k, bool& ok) {
  auto* v = o.if_contains(k);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return ok = false, std::string();
  return std::string(v->as_string());
}

}  // namespace

// Checks the shape only; kinds, palette and range are left to Resolve. A missing kind comes out as
// an empty string, which Resolve refuses.
Result<std::optional<Input>> Decode(std::string_view member, std::string_view raw) {
  std::string_view t = raw;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  if (t.empty() || t == "null") return std::optional<Input>();
  auto bad = [&] { return Fail(api::ParamError(member, "must be an object with kind, and color or position")); };
  boost::system::error_code ec;
  auto v = boost::json::parse(boost::json::string_view(t.data(), t.size()), ec);
  if (ec || !v.is_object()) return bad();
  const auto& o = v.as_object();
  bool ok = true;
  Input in{str(o, "kind", ok), str(o, "color", ok), std::nullopt};
  if (auto* p = o.if_contains("position"); p && !p->is_null()) {
    // Boost.JSON uses uint64 only for whole numbers too big for int64. Those are clamped to
    // INT64_MAX, which Resolve then reports as out of range. A fraction such as 20.5 is neither
    // type and is refused here.
    if (p->is_int64()) in.Position = p->as_int64();
    else if (p->is_uint64()) in.Position = std::int64_t(std::min<std::uint64_t>(p->as_uint64(), INT64_MAX));
    else ok = false;
  }
  if (!ok) return bad();
  return std::optional<Input>(std::move(in));
}

// Gathers the errors of all fields before failing, so a bad colour and a bad position are reported
// together, under keys such as "cover.position".
Result<std::optional<Cover>> Resolve(std::string_view f, const std::optional<Input>& in, const std::optional<Cover>& current) {
  if (!in) return std::optional<Cover>();
  std::string field(f);
  valid::Errors errs;
  Cover c;
  c.Kind = in->Kind;
  // A position left out is kept while the kind stays the same, else it goes back to the middle: a
  // photo at 30 turned into a colour starts at 50.
  c.Position = current && current->Kind == in->Kind ? current->Position : 50;
  if (in->Position) {
    // Compared as a 64-bit value, so the cast to int happens only once the number is known to fit.
    if (*in->Position < 0 || *in->Position > 100) errs.Add(field + ".position", "must be between 0 and 100");
    else c.Position = int(*in->Position);
  }
  if (in->Kind == "color") {
    if (!inPalette(in->Color)) errs.Add(field + ".color", "isn't one of the cover colours");
    c.Color = in->Color;
  } else if (in->Kind == "photo") {
    // The input can't name an upload: the photo is carried over from the current cover, with its
    // size and credit.
    if (current && current->Photo) c.Photo = current->Photo;
    else errs.Add(field + ".kind", "has no photo yet: upload one first");
  } else {
    errs.Add(field + ".kind", "must be color or photo");
  }
  TRY(errs.Err());
  return std::optional<Cover>(std::move(c));
}

// A colour missing from counts stands at 0, and counts for keys outside the palette have no
// effect. choose gets the number of tied colours and answers with an index among them; an answer
// out of range is clamped to the first or last.
Cover LeastUsed(const std::map<std::string, int, std::less<>>& counts, const std::function<int(int)>& choose) {
  std::vector<std::string> kept;
  int least = INT32_MAX;
  for (const auto& k : vocab::Keys("cover_colors")) {
    auto it = counts.find(k);
    int n = it == counts.end() ? 0 : it->second;
    // A new minimum drops the ties gathered so far. With uses 2, 1, 1 the first colour is kept,
    // then dropped, and the other two remain in palette order.
    if (n < least) least = n, kept.clear();
    if (n == least) kept.push_back(k);
  }
  Cover c;
  c.Kind = "color";
  // An empty palette leaves Color empty. The check also keeps clamp from getting an upper bound of
  // -1, below its lower one.
  if (!kept.empty()) c.Color = kept[std::size_t(std::clamp(choose(int(kept.size())), 0, int(kept.size()) - 1))];
  return c;
}

Cover PhotoCover(const uploads::Upload& u, std::optional<Credit> credit) {
  Cover c;
  c.Kind = "photo";
  c.Photo = Photo{u.ID, u.Width, u.Height, std::move(credit)};
  return c;
}

// Members go in one fixed order, and color, photo and credit only when set, so equal covers give
// equal text. Same relies on that.
std::optional<std::string> Value(const std::optional<Cover>& c) {
  if (!c) return std::nullopt;
  boost::json::object o;
  o["kind"] = c->Kind;
  if (!c->Color.empty()) o["color"] = c->Color;
  if (c->Photo) {
    boost::json::object p;
    p["upload_id"] = c->Photo->UploadID;
    p["width"] = c->Photo->Width;
    p["height"] = c->Photo->Height;
    if (c->Photo->Credit)
      p["credit"] = boost::json::object{{"name", c->Photo->Credit->Name}, {"profile_url", c->Photo->Credit->ProfileURL}, {"photo_url", c->Photo->Credit->PhotoURL}};
    o["photo"] = std::move(p);
  }
  o["position"] = c->Position;
  return boost::json::serialize(o);
}

// Text that isn't a JSON object, or has a wrong type where a string belongs, gives no cover
// instead of an error. A size or position that is missing or no number keeps its default.
std::optional<Cover> Scan(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  auto v = boost::json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  bool ok = true;
  Cover c;
  c.Kind = str(o, "kind", ok);
  c.Color = str(o, "color", ok);
  if (auto* p = o.if_contains("position"); p && p->is_number()) c.Position = p->to_number<int>();
  if (auto* p = o.if_contains("photo"); p && p->is_object()) {
    const auto& po = p->as_object();
    Photo ph;
    ph.UploadID = str(po, "upload_id", ok);
    if (auto* w = po.if_contains("width"); w && w->is_number()) ph.Width = w->to_number<int>();
    if (auto* h = po.if_contains("height"); h && h->is_number()) ph.Height = h->to_number<int>();
    if (auto* cr = po.if_contains("credit"); cr && cr->is_object())
      ph.Credit = Credit{str(cr->as_object(), "name", ok), str(cr->as_object(), "profile_url", ok), str(cr->as_object(), "photo_url", ok)};
    c.Photo = std::move(ph);
  }
  // The colour isn't checked against the palette, so a stored key that has since left it can still
  // be read.
  if (!ok || (c.Kind != "color" && c.Kind != "photo") || (c.Kind == "photo" && !c.Photo)) return std::nullopt;
  return c;
}

bool Same(const std::optional<Cover>& a, const std::optional<Cover>& b) {
  if (!a || !b) return !a && !b;
  return Value(a) == Value(b);
}

// Gathers the ids of the whole list first, so many covers need a single call to the uploads
// service.
Result<std::map<std::string, std::string>> Tokens(const db::Tx& tx, const uploads::Service& up, std::span<const std::optional<Cover>> covers) {
  std::vector<std::string> ids;
  for (const auto& c : covers)
    if (c && c->Photo) ids.push_back(c->Photo->UploadID);
  return up.Tokens(tx, ids);
}

std::optional<api::Cover> JSON(const std::optional<Cover>& c, const std::map<std::string, std::string>& tokens, std::string_view origin) {
  if (!c) return std::nullopt;
  api::Cover out;
  out.kind = c->Kind;
  out.position = c->Position;
  if (c->Kind == "color") out.color = c->Color;
  if (c->Photo) {
    auto it = tokens.find(c->Photo->UploadID);
    // Without a token no file address can be built, so the whole cover is left out, not just its
    // photo.
    if (it == tokens.end()) return std::nullopt;
    api::CoverPhoto p;
    p.url = uploads::URL(origin, it->second, "wide");
    p.preview_url = uploads::URL(origin, it->second, "preview");
    p.thumb_url = uploads::URL(origin, it->second, "thumb");
    p.width = c->Photo->Width;
    p.height = c->Photo->Height;
    // The API's credit takes the photo link before the profile link, the reverse of Credit here.
    // All are strings, so a swap would still compile.
    if (c->Photo->Credit) p.credit = api::UnsplashCredit{c->Photo->Credit->Name, c->Photo->Credit->PhotoURL, c->Photo->Credit->ProfileURL};
    out.photo = std::move(p);
  }
  return out;
}

std::string UnsplashLink(std::string_view link) {
  auto u = ParseUri(link);
  if (u && u->scheme() == "https" && !u->has_userinfo() && u->encoded_host_and_port() == unsplash::kSiteHost) return std::string(link);
  return "https://" + std::string(unsplash::kSiteHost) + "/?utm_source=velmo&utm_medium=referral";
}

Result<uploads::Upload> Store::StorePhoto(const Context& ctx, http::Request& r) {
  // A body that ends at the first read, so that Store has something to refer to when the request
  // carries none.
  struct None : http::Body {
    Result<std::size_t> Read(std::span<char>) override { return std::size_t(0); }
  } none;
  auto check = uploads::CheckRequest(r, kPhotoLimit, "photo");
  if (!check) return Fail(uploads::FieldError(check.error(), "cover", "Photo"));
  static constexpr std::string_view wide[] = {"wide"};
  auto u = Uploads->Store(ctx, r.body ? *r.body : none, "", kPhotoLimit, wide);
  if (!u) return Fail(uploads::FieldError(u.error(), "cover", "Photo"));
  return u;
}

namespace {
struct PhotoChoice {
  std::string photo_id;
};
}  // namespace

// Reads the photo's id from the body, fetches the image and stores it, then returns the upload
// with the credit to show beside it. A null Unsplash is answered as the service being unreachable.
Result<std::pair<uploads::Upload, Credit>> Store::StoreUnsplash(const Context& ctx, http::Request& r) {
  if (!Unsplash) return Fail(unsplash::Unreachable());
  auto body = TRY(api::Body(r));
  std::string id;
  {
    std::string_view t = body;
    boost::system::error_code ec;
    auto v = boost::json::parse(boost::json::string_view(t.data(), t.size()), ec);
    const boost::json::object* o = !ec && v.is_object() ? &v.as_object() : nullptr;
    // The id may sit at the top level or inside a "cover" object; when that object is there, only
    // it is searched. A body that can't be parsed leaves id empty, which the pattern below
    // refuses.
    if (o && o->contains("cover") && o->at("cover").is_object()) o = &o->at("cover").as_object();
    if (o)
      if (auto* p = o->if_contains("photo_id"); p && p->is_string()) id = std::string(p->as_string());
  }
  static const std::regex pattern("^[A-Za-z0-9_-]{1,32}$");
  // Checked before the id is used for the fetch and as part of a file name.
  if (!std::regex_match(id, pattern)) return Fail(api::ParamError("photo_id", "must be an Unsplash photo's id"));
  auto fetched = Unsplash->Fetch(ctx, id);
  if (!fetched) {
    // A vanished photo is something the user can put right, so it becomes an error on the field;
    // other failures are passed on as they are.
    if (fetched.error().Is(unsplash::ErrNoSuchPhoto())) {
      valid::Errors errs;
      errs.Add("photo_id", "isn't on Unsplash any more: choose another photo");
      return Fail(errs.Err().error());
    }
    return Fail(fetched.error());
  }
  static constexpr std::string_view wide[] = {"wide"};
  auto u = Uploads->Store(ctx, *fetched->first, "unsplash-" + id + ".jpg", kPhotoLimit, wide);
  // Lets go of the image once Store is done with it, on success and failure alike. The credit in
  // fetched->second stays usable.
  fetched->first.reset();
  if (!u) {
    // Storing reads from the download, so the failure may lie there: ImageError is asked first,
    // and what it doesn't map becomes an error on the cover field.
    if (auto mapped = Unsplash->ImageError(ctx, u.error())) return Fail(*mapped);
    return Fail(uploads::FieldError(u.error(), "cover", "Photo"));
  }
  const unsplash::Credit& c = fetched->second;
  return std::pair{*u, Credit{c.Name, UnsplashLink(c.ProfileURL), UnsplashLink(c.PhotoURL)}};
}

// Claims before it releases, so a failed claim returns with the previous photo not yet released.
// An empty signedID means there is nothing new to claim.
Status Store::Apply(const db::Tx& tx, const std::optional<Cover>& prev, const std::optional<Cover>& next, std::string_view signedID) {
  if (!signedID.empty()) {
    auto claimed = Uploads->Claim(tx, signedID, kPhotoLimit);
    if (!claimed) return Fail(uploads::FieldError(claimed.error(), "cover", "Photo"));
  }
  std::string was = prev ? prev->UploadID() : std::string(), now = next ? next->UploadID() : std::string();
  // Going from photo "u1" to a colour gives was "u1" and now "", so u1 is released. A change of
  // position alone leaves both ids equal and releases nothing.
  if (!was.empty() && was != now) TRY(Uploads->Release(tx, was));
  return {};
}

}  // namespace velmo::covers
