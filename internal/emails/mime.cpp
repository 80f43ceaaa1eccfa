// The walk over a message's MIME parts, with its limits.
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "base/encoding.hpp"
#include "emails/internal.hpp"

namespace velmo::emails {
namespace {

constexpr long long kBudget = 125829120;  // decoded bytes for a message and all it embeds
constexpr int kMaxParts = 500;             // parts visited in one message
constexpr int kMaxDepth = 12;              // levels of parts
constexpr int kMaxLevel = 4;               // levels of embedded messages
constexpr size_t kMaxHTML = 5242880;
constexpr size_t kMaxText = 200000;

// One shared error for the whole run of the program. Part recognises it with Same to tell a spent
// budget from an embedded message that merely can't be read.
const Error& errTooLarge() {
  static const Error& e = *new Error(Errorf("{}: too large once decoded", ErrNotAnEmail()));
  return e;
}

// The parts of a multipart body between its delimiter lines. A body whose
// last part is never closed ends with the data.
class Multipart {
 public:
  // Keeps only a view of body, and the parts handed out are views into it, so the data must
  // outlive both.
  Multipart(std::string_view body, std::string_view boundary)
      : s_(body), delim_("--" + std::string(boundary)) {}

  // The next part, none at the end; a failure when no delimiter is found.
  Result<std::optional<std::string_view>> Next() {
    if (finished_) return std::nullopt;
    if (!started_) {
      started_ = true;
      size_t at = findDelimiter(0);
      if (at == std::string_view::npos) return Fail(Errorf("multipart: no boundary {} found", QuoteText(delim_.substr(2))));
      if (!afterDelimiter(at)) return std::nullopt;
    }
    size_t start = pos_;
    size_t at = findDelimiter(start);
    if (at == std::string_view::npos) {
      finished_ = true;
      return s_.substr(start);
    }
    // The line break before the delimiter belongs to the delimiter.
    size_t end = at;
    if (end > start && s_[end - 1] == '\n') --end;
    if (end > start && s_[end - 1] == '\r') --end;
    std::string_view part = s_.substr(start, end - start);
    // The part before the closing delimiter is still returned; the next call then reports the end,
    // so text after it is never read.
    if (!afterDelimiter(at)) finished_ = true;
    return part;
  }

 private:
  // The start of the next delimiter line at or after from.
  size_t findDelimiter(size_t from) const {
    size_t i = from;
    for (;;) {
      size_t at = s_.find(delim_, i);
      if (at == std::string_view::npos) return at;
      if (at == 0 || s_[at - 1] == '\n') {
        size_t j = at + delim_.size();
        // The two hyphens that close a multipart count whatever follows them. Otherwise only
        // blanks may stand before the line end, so "--b1x" is no delimiter for the boundary "b1".
        if (s_.compare(j, 2, "--") == 0) return at;
        while (j < s_.size() && (s_[j] == ' ' || s_[j] == '\t')) ++j;
        if (j == s_.size() || s_[j] == '\n' || (s_[j] == '\r' && (j + 1 == s_.size() || s_[j + 1] == '\n'))) {
          return at;
        }
      }
      i = at + 1;
    }
  }

  // Moves past the delimiter line at at; false when it is the closing one.
  bool afterDelimiter(size_t at) {
    size_t j = at + delim_.size();
    if (s_.compare(j, 2, "--") == 0) return false;
    size_t nl = s_.find('\n', j);
    pos_ = nl == std::string_view::npos ? s_.size() : nl + 1;
    return true;
  }

  std::string_view s_;
  std::string delim_;
  size_t pos_ = 0;
  bool started_ = false;
  bool finished_ = false;
};

// Decodes base64 and quoted-printable; a body under any other encoding, or none, is copied
// unchanged.
std::optional<std::string> transferDecode(std::string_view body, const Headers& h) {
  std::string enc = lowerASCII(trim(h.Get("content-transfer-encoding")));
  if (enc == "base64") {
    std::string clean;
    clean.reserve(body.size());
    // Line breaks and stray characters are dropped before decoding; '=' stays because the padding
    // is part of what the decoder checks.
    for (char c : body) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
          c == '/' || c == '=') {
        clean.push_back(c);
      }
    }
    return decodeBase64(clean);
  }
  if (enc == "quoted-printable") return decodeQuotedPrintable(body);
  return std::string(body);
}

// Declared early because the two recurse into each other: Walker calls it for an embedded message,
// and it runs a new Walker.
Result<Message> parseMessage(std::string_view raw, int level, long long& budget);

// Fills one message from its tree of parts. count_ starts again for each embedded message, but
// budget_ refers to one counter shared with all of them.
class Walker {
 public:
  Walker(Message& m, int level, long long& budget) : m_(m), level_(level), budget_(budget) {}

  Status Part(const Headers& h, std::string_view body, int depth) {
    ++count_;
    // Past either limit the part is skipped and reported as success, so the rest of the message is
    // kept.
    if (count_ > kMaxParts || depth > kMaxDepth) return {};

    MediaType media{"text/plain", {}};
    if (const std::string* ct = h.Find("content-type")) {
      MediaRead r = parseMediaType(*ct, true);
      if (r.media && r.paramsOK) media = std::move(*r.media);
    }

    if (media.type.starts_with("multipart/")) {
      auto b = media.params.find("boundary");
      if (b == media.params.end() || b->second.empty()) {
        return Fail(Errorf("{}: a multipart part without a boundary", ErrNotAnEmail()));
      }
      Multipart mp(body, b->second);
      for (;;) {
        if (count_ >= kMaxParts) return {};  // every later part would be skipped
        auto next = mp.Next();
        if (next) {
          if (!*next) return {};
          auto split = splitMessage(**next);
          if (split) {
            TRY(Part(split->first, split->second, depth + 1));
            continue;
          }
          next = Fail(split.error());
        }
        // The structure can't be read further.
        if (count_ == 1) return Fail(Errorf("{}: {}", ErrNotAnEmail(), next.error()));
        // The root is part 1, so a higher count means something was read or this multipart is
        // nested; what is already collected is kept.
        return {};
      }
    }

    // A body that can't be decoded counts as empty.
    std::string data = transferDecode(body, h).value_or(std::string());
    budget_ -= static_cast<long long>(data.size());
    if (budget_ < 0) return Fail(errTooLarge());

    std::string name;
    bool attachment = false;
    if (const std::string* cd = h.Find("content-disposition")) {
      MediaRead r = parseMediaType(*cd, false);
      if (r.media) {
        attachment = r.media->type == "attachment";
        if (auto f = r.media->params.find("filename"); f != r.media->params.end()) name = decodeHeader(f->second);
      }
    }
    if (name.empty()) {
      if (auto n = media.params.find("name"); n != media.params.end()) name = decodeHeader(n->second);
    }
    // Any name makes the part an attachment, even an inline text part, so it can't become the
    // body.
    if (!name.empty()) attachment = true;

    if (media.type == "message/rfc822" && level_ < kMaxLevel) {
      auto inner = parseMessage(data, level_ + 1, budget_);
      if (inner) {
        // Noted before the push below, so it is the index that attachment is about to get.
        // embedded and embeddedAt grow together and must stay in step.
        m_.embeddedAt.push_back(m_.Attachments.size());
        // A subject cut to 250 plus ".eml" is 254 at most, within the 255 allowed for a given
        // name.
        std::string filename = name.empty() ? clip(oneLine(inner->Subject), 250) + ".eml"
                                            : clip(oneLine(name), 255);
        m_.embedded.push_back(std::move(*inner));
        m_.Attachments.push_back({std::move(filename), "message/rfc822", std::move(data)});
        return {};
      }
      // A spent budget ends the whole parse. With another failure the part falls through and is
      // treated as an ordinary attachment.
      if (inner.error().Same(errTooLarge())) return Fail(inner.error());
    } else if (!attachment && (media.type == "text/plain" || media.type == "text/html")) {
      std::string& target = media.type == "text/plain" ? m_.Text : m_.HTML;
      // The first body of each kind that isn't empty wins; later ones are dropped.
      if (target.empty()) {
        auto cs = media.params.find("charset");
        target = toUTF8(data, cs == media.params.end() ? std::string_view() : std::string_view(cs->second));
      }
      return {};
    }

    if (data.empty()) return {};
    m_.Attachments.push_back({clip(oneLine(name.empty() ? "attachment" : name), 255), media.type, std::move(data)});
    return {};
  }

 private:
  Message& m_;
  int level_;
  long long& budget_;
  int count_ = 0;
};

Result<Message> parseMessage(std::string_view raw, int level, long long& budget) {
  // An mbox envelope line ("From sender date") that mail programs leave at
  // the top of saved messages is no header.
  if (level == 0 && raw.starts_with("From ")) {
    size_t nl = raw.find('\n');
    raw = nl == std::string_view::npos ? std::string_view() : raw.substr(nl + 1);
  }
  auto split = splitMessage(raw);
  if (!split) return Fail(Errorf("{}: {}", ErrNotAnEmail(), split.error()));
  const Headers& h = split->first;
  bool any = false;
  for (std::string_view f : {"from", "subject", "date", "message-id", "content-type", "to"}) {
    const std::string* v = h.Find(f);
    if (v != nullptr && !v->empty()) any = true;
  }
  if (h.count == 0 || !any) return Fail(Errorf("{}: no headers", ErrNotAnEmail()));

  Message m;
  m.MessageID = messageID(h.Get("message-id"));
  m.Subject = clip(oneLine(decodeHeader(h.Get("subject"))), 998);
  m.To = addresses(h.Get("to"));
  m.Cc = addresses(h.Get("cc"));
  if (auto from = addresses(h.Get("from")); !from.empty()) m.From = std::move(from.front());
  if (const std::string* d = h.Find("date")) m.Date = parseDate(*d);

  // Depth starts at the level, so a message embedded two levels down begins at depth 2 and has
  // fewer of the kMaxDepth levels left.
  TRY(Walker(m, level, budget).Part(h, split->second, level));

  // Comes before the size check on HTML below, so an oversized page still supplies the text.
  if (m.Text.empty() && !m.HTML.empty()) m.Text = HTMLText(m.HTML);
  m.Text = clip(normalize(m.Text), kMaxText);
  if (m.HTML.size() > kMaxHTML) m.HTML.clear();
  return m;
}

}  // namespace

// Never deleted, so the reference stays valid until the program ends. The failures Parse returns
// wrap it, so callers can test for it with Is.
const Error& ErrNotAnEmail() {
  static const Error& e = *new Error(Error::New("emails: not an email"));
  return e;
}

// Sets up the one budget that the message and everything embedded in it draw on, and leaves
// forwarded messages wrapped.
Result<Message> parseOne(std::string_view raw) {
  long long budget = kBudget;
  return parseMessage(raw, 0, budget);
}

Result<Message> Parse(std::string_view raw) {
  Message m = TRY(parseOne(raw));
  unwrap(m);
  return m;
}

Result<Message> Parse(std::istream& in) {
  std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return Fail(Errorf("{}: reading the message failed", ErrNotAnEmail()));
  return Parse(raw);
}

}  // namespace velmo::emails
