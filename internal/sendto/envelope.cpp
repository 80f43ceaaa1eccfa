// Deposit envelopes and the handing of items to their stores.
#include <boost/json.hpp>

#include "kivo/wire.hpp"
#include "markdown/markdown.hpp"
#include "sendto/sendto.hpp"

namespace velmo::sendto {

// These errors are allocated once and never freed, so the references stay valid even while the
// program shuts down. collectOne tests for them with Is to choose between leaving an item and
// skipping it.
const Error& ErrNewerForm() {
  static const Error& e = *new Error(Error::New("sendto: the item is in a newer form than this copy of Velmo reads"));
  return e;
}
const Error& ErrWrongKind() {
  static const Error& e = *new Error(Error::New("sendto: the item is of a kind this copy of Velmo doesn't add"));
  return e;
}
const Error& ErrDetails() {
  static const Error& e = *new Error(Error::New("sendto: the item's details can't be read"));
  return e;
}

namespace {

namespace json = boost::json;
using kivo::Member;

// The members of a details object, read by name without regard to case.
struct Fields {
  // Borrowed: the object must outlive this reader.
  const json::object* o = nullptr;
  // Set by a failed read and never cleared, so add() can read all the fields and check once. With
  // several bad fields the last one is reported.
  std::string err;
  std::string str(std::string_view name) {
    auto v = kivo::Str(*o, name);
    if (!v) err = v.error().Text();
    return v.value_or("");
  }
  // An absent or null member counts as false; any other non-boolean sets err.
  bool boolean(std::string_view name) {
    auto* v = Member(*o, name);
    if (!v || v->is_null()) return false;
    if (!v->is_bool()) err = std::string(name) + " isn't true or false";
    return v->is_bool() && v->as_bool();
  }
  std::vector<std::string> list(std::string_view name) {
    std::vector<std::string> out;
    auto* v = Member(*o, name);
    if (!v || v->is_null()) return out;
    if (!v->is_array()) {
      err = std::string(name) + " isn't a list";
      return out;
    }
    // Entries that aren't text are left out and set err, so the caller must not use the list
    // before checking it.
    for (const auto& e : v->as_array()) {
      if (!e.is_string()) err = std::string(name) + " holds something other than text";
      else out.emplace_back(e.as_string());
    }
    return out;
  }
};

Result<json::object> details(const std::string& raw) {
  boost::system::error_code ec;
  auto v = json::parse(raw, ec);
  // Checked before ec because empty text is a parse error too, and this message is clearer.
  if (raw.empty()) return Fail(Errorf("{}: {}", ErrDetails(), "it has no details"));
  if (ec) return Fail(Errorf("{}: {}", ErrDetails(), ec.message()));
  if (!v.is_object()) return Fail(Errorf("{}: {}", ErrDetails(), "they aren't an object"));
  return std::move(v.as_object());
}

}  // namespace

// Layout: a version byte, a four-byte big-endian length, that many bytes of JSON, then the file's
// bytes. With length bytes 00 00 01 2C the JSON is 300 bytes, from offset 5 to 304, and the file
// starts at 305.
Result<Item> openEnvelope(std::string_view b) {
  if (b.size() < 5) return Fail("sendto: the envelope is too short");
  auto version = static_cast<unsigned char>(b[0]);
  // A higher version gets its own error so that collectOne leaves the item waiting instead of
  // skipping it.
  if (version > 1) return Fail(ErrNewerForm());
  if (version == 0) return Fail(Errorf("sendto: the envelope's version {} isn't known", version));
  std::uint32_t n = 0;
  for (int i = 1; i <= 4; ++i) n = (n << 8) | static_cast<unsigned char>(b[std::size_t(i)]);
  // Subtracting from the size, already known to be at least 5, avoids the overflow that adding 5
  // to n could cause.
  if (b.size() - 5 < n) return Fail("sendto: the envelope's JSON runs past its end");
  std::string_view js = b.substr(5, n), rest = b.substr(5 + std::size_t(n));
  boost::system::error_code ec;
  auto v = json::parse(js, ec);
  if (ec) return Fail(Errorf("sendto: the envelope's JSON doesn't parse: {}", ec.message()));
  if (!v.is_object()) return Fail("sendto: the envelope's JSON doesn't parse: not an object");
  const auto& o = v.as_object();
  Item it;
  auto bad = [](const Error& e) { return Fail(Errorf("sendto: the envelope's JSON doesn't parse: {}", e)); };
  auto id = kivo::Str(o, "id");
  auto kind = kivo::Str(o, "kind");
  auto at = kivo::Str(o, "received_at");
  if (!id) return bad(id.error());
  if (!kind) return bad(kind.error());
  if (!at) return bad(at.error());
  it.ID = *id, it.Kind = *kind;
  if (!at->empty()) {
    auto t = ParseISO(*at);
    if (!t) return bad(t.error());
    it.ReceivedAt = *t;
  }
  // The details are kept as JSON text, since their shape depends on the kind; add() parses them
  // again.
  if (auto* f = Member(o, "fields"); f && !f->is_null()) it.Fields = json::serialize(*f);
  auto* file = Member(o, "file");
  if (!file || file->is_null()) {
    // Without a file the JSON must end the envelope, so stray bytes are refused rather than
    // dropped.
    if (!rest.empty()) return Fail("sendto: the envelope has bytes after its JSON but no file");
    return it;
  }
  if (!file->is_object()) return bad(Error::New("file isn't an object"));
  const auto& fo = file->as_object();
  File f;
  // Name and type are optional here: a value that can't be read becomes empty. The size isn't, as
  // it is checked against the bytes that follow.
  f.Name = kivo::Str(fo, "name").value_or("");
  f.Type = kivo::Str(fo, "type").value_or("");
  if (auto* s = Member(fo, "size"); s && s->is_number()) f.Size = s->to_number<std::int64_t>();
  else return bad(Error::New("file size isn't a number"));
  if (std::int64_t(rest.size()) != f.Size)
    return Fail(Errorf("sendto: the envelope's file is {} bytes, not {}", rest.size(), f.Size));
  f.Bytes = std::string(rest);
  it.File = std::move(f);
  return it;
}

// Picks the store by the envelope's own kind, which needn't be the listed one, so the kind is
// checked again here. Tasks, notes and events are added inside a write transaction opened here;
// documents and emails are handed over with only the context.
Status Service::add(const Context& ctx, const Item& it) {
  const std::string& k = it.Kind;
  if (k != "task" && k != "note" && k != "event" && k != "document" && k != "email") return Fail(ErrWrongKind());
  auto o = TRY(details(it.Fields));
  // f points into o, so o has to stay alive and in place while fields are read.
  Fields f{&o};
  if (k == "task") {
    TaskItem t{.ID = it.ID, .Title = f.str("title"), .StartOn = f.str("start_on"), .DeadlineOn = f.str("deadline_on"),
               .ExpiresOn = f.str("expires_on"), .List = f.str("list"), .Project = f.str("project"),
               .Assignee = f.str("assignee"), .Source = f.str("source"), .At = it.ReceivedAt};
    std::string desc = f.str("description");
    if (!f.err.empty()) return Fail(Errorf("{}: {}", ErrDetails(), f.err));
    if (!desc.empty()) t.DescriptionHTML = markdown::HTML(desc);
    return DB->Write(ctx, [&](db::Tx& tx) { return Adders.Tasks(tx, t); });
  }
  if (k == "note") {
    NoteItem n{.ID = it.ID, .Title = f.str("title"), .Category = f.str("category"), .Tags = f.list("tags"),
               .People = f.list("people"), .Projects = f.list("projects"), .Source = f.str("source"), .At = it.ReceivedAt};
    std::string body = f.str("body"), format = f.str("format");
    if (!f.err.empty()) return Fail(Errorf("{}: {}", ErrDetails(), f.err));
    // Only the exact format "text" is taken as plain text; any other value, or none, is rendered
    // as Markdown.
    if (!body.empty()) n.BodyHTML = format == "text" ? markdown::Text(body) : markdown::HTML(body);
    return DB->Write(ctx, [&](db::Tx& tx) { return Adders.Notes(tx, n); });
  }
  if (k == "event") {
    EventItem e{.ID = it.ID, .Title = f.str("title"), .Date = f.str("date"), .AllDay = f.boolean("all_day"),
                .StartTime = f.str("start_time"), .EndTime = f.str("end_time"), .TimeZone = f.str("time_zone"),
                .Location = f.str("location"), .Notes = f.str("notes"), .Source = f.str("source"), .At = it.ReceivedAt};
    if (!f.err.empty()) return Fail(Errorf("{}: {}", ErrDetails(), f.err));
    if (!Adders.Calendar) return Fail(ErrWrongKind());  // no calendar store to take it: it waits
    return DB->Write(ctx, [&](db::Tx& tx) { return Adders.Calendar(tx, e); });
  }
  FileItem d{.ID = it.ID, .Name = f.str("name"), .Folder = f.str("folder"), .DatedOn = f.str("dated_on"),
             .People = f.list("people"), .Projects = f.list("projects"), .Source = f.str("source"), .At = it.ReceivedAt};
  if (!f.err.empty()) return Fail(Errorf("{}: {}", ErrDetails(), f.err));
  // Only documents and emails reach this point, and both need a file. An empty file passes; an
  // absent one doesn't.
  if (!it.File) return Fail(Errorf("{}: it has no file", ErrDetails()));
  d.Filename = it.File->Name;
  d.File = it.File->Bytes;
  // The kind check at the top leaves email as the only other possibility.
  return k == "document" ? Adders.Document(ctx, d) : Adders.Email(ctx, d);
}

}  // namespace velmo::sendto
