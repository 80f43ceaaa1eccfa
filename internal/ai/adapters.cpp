// The two wire protocols (OpenAI-compatible chat completions, Anthropic
// messages) and the mock, chosen by a provider's kind.
#include <boost/json.hpp>

#include "ai/outbound.hpp"
#include "base/encoding.hpp"
#include "base/url.hpp"
#include "text/text.hpp"

namespace velmo::ai {

namespace {

// The OpenAI service's own API host, whose newer models take
// max_completion_tokens in place of max_tokens.
constexpr std::string_view kOpenAIHost = "api.openai.com";

bool openAIHost(std::string_view baseURL) {
  auto u = ParseUri(baseURL);
  if (!u) return false;
  return text::LowerASCII(u->encoded_host()) == kOpenAIHost;
}

// "^HTTP (400|422)\b"
bool refusedRequest(const Error& err) {
  const auto* pe = AsProviderError(err);
  if (!pe) return false;
  std::string_view m = pe->Message;
  if (!(m.starts_with("HTTP 400") || m.starts_with("HTTP 422"))) return false;
  // The size test comes first because m[8] exists only in a longer message. "HTTP 400" and "HTTP
  // 400: bad" pass, while "HTTP 4001" fails on the digit after the prefix. The cast keeps a
  // negative char out of isalnum, where it would be undefined.
  return m.size() == 8 || !(std::isalnum(static_cast<unsigned char>(m[8])) || m[8] == '_');
}

// The user message: the prompt alone, or each image as `part` writes it
// and then the prompt.
template <class Part>
boost::json::object userMessage(const Chat& req, Part part) {
  boost::json::object user{{"role", "user"}};
  // Without images the content stays a plain string; the array of parts is built only when there
  // is an image to carry.
  if (req.Images.empty()) {
    user["content"] = req.Prompt;
    return user;
  }
  boost::json::array parts;
  for (const auto& img : req.Images) parts.push_back(part(img));
  parts.push_back(boost::json::object{{"type", "text"}, {"text", req.Prompt}});
  user["content"] = std::move(parts);
  return user;
}

// Member `key` of o when o is an object and the member a string.
const boost::json::string* stringMember(const boost::json::value* o, std::string_view key) {
  // Each step passes a null on, so a null o, a value that isn't an object, an absent member and a
  // member of another type all end as null.
  const auto* obj = o ? o->if_object() : nullptr;
  const auto* v = obj ? obj->if_contains(key) : nullptr;
  return v ? v->if_string() : nullptr;
}

// Whether member `key` of o is the string `want`: how both protocols say
// the reply stopped at the token limit.
bool memberIs(const boost::json::value* o, std::string_view key, std::string_view want) {
  const auto* s = stringMember(o, key);
  return s && *s == want;
}

Error unexpected() { return ProviderFailure("Unexpected response"); }

// Speaks the chat completions protocol. It keeps a reference to the Outbound that made it, so it
// must not outlive that object; the endpoint is its own copy.
class OpenAICompatible final : public Client {
 public:
  OpenAICompatible(const Outbound& o, Endpoint e) : o_(o), e_(std::move(e)) {}

  Headers headers() const {
    Headers h;
    // An empty key sends no Authorization header at all, rather than a bare "Bearer ".
    if (!e_.APIKey.empty()) h.emplace_back("Authorization", "Bearer " + e_.APIKey);
    return h;
  }

  Result<std::string> chat(const Context& ctx, const Chat& req) override {
    boost::json::object body;
    body["model"] = req.Model;
    boost::json::array messages;
    if (!req.System.empty()) messages.push_back(boost::json::object{{"role", "system"}, {"content", req.System}});
    auto user = userMessage(req, [](const ChatImage& img) {
      return boost::json::object{
          {"type", "image_url"},
          {"image_url", boost::json::object{{"url", "data:" + img.MediaType + ";base64," + Base64(img.Data)}}}};
    });
    messages.push_back(std::move(user));
    body["messages"] = std::move(messages);
    // The limit goes under exactly one of the two names, chosen by the host of the base URL.
    body[openAIHost(e_.BaseURL) ? "max_completion_tokens" : "max_tokens"] = req.MaxTokens;
    body["stream"] = false;
    if (!req.Reasoning.empty()) body["reasoning_effort"] = req.Reasoning;
    if (req.Schema) {
      body["temperature"] = 0;
      body["response_format"] = boost::json::object{
          {"type", "json_schema"},
          {"json_schema",
           boost::json::object{{"name", req.Schema->Name}, {"strict", true}, {"schema", req.Schema->Object}}}};
    }
    auto reply = o_.post(ctx, e_, "/chat/completions", body, headers());
    // A 400 or 422 to a request with a schema is tried once more without it, for servers that
    // refuse structured output. Temperature was set only along with the schema, so it goes too;
    // the rest of the body, reasoning_effort included, is sent again unchanged. A reply to this
    // second request is not bound by the schema, and other failures are not retried.
    if (!reply && req.Schema && refusedRequest(reply.error())) {
      body.erase("response_format");
      body.erase("temperature");
      reply = o_.post(ctx, e_, "/chat/completions", body, headers());
    }
    if (!reply) return Fail(reply.error());
    const auto* o = reply->if_object();
    const auto* choices = o ? o->if_contains("choices") : nullptr;
    // The emptiness test has to precede front(), which is undefined on an empty array.
    if (!choices || !choices->is_array() || choices->as_array().empty()) return Fail(unexpected());
    const auto& first = choices->as_array().front();
    const auto* message = first.is_object() ? first.as_object().if_contains("message") : nullptr;
    if (!message || !message->is_object()) return Fail(unexpected());
    std::string content;
    // An absent or null content is passed on as an empty text; a content of any other type than
    // string is an unexpected response.
    if (const auto* c = message->as_object().if_contains("content"); c && !c->is_null()) {
      if (!c->is_string()) return Fail(unexpected());
      content = c->as_string();
    }
    // finish_reason is read from the choice, not from the message inside it.
    return replyText(std::move(content), memberIs(&first, "finish_reason", "length"));
  }

  Result<std::vector<std::string>> models(const Context& ctx) override {
    auto reply = TRY(o_.request(ctx, "GET", e_.BaseURL + "/models", headers(), std::nullopt, e_.APIKey));
    return modelIDs(reply);
  }

 private:
  const Outbound& o_;
  Endpoint e_;
};

// Speaks the messages protocol, where the system prompt is a top-level member instead of a
// message. The request's Schema and Reasoning are not sent. As with the other adapter, the
// Outbound must outlive it.
class Anthropic final : public Client {
 public:
  Anthropic(const Outbound& o, Endpoint e) : o_(o), e_(std::move(e)) {}

  Headers headers() const { return {{"anthropic-version", "2023-06-01"}, {"x-api-key", e_.APIKey}}; }

  Result<std::string> chat(const Context& ctx, const Chat& req) override {
    boost::json::object body;
    body["model"] = req.Model;
    body["max_tokens"] = req.MaxTokens;
    auto user = userMessage(req, [](const ChatImage& img) {
      return boost::json::object{
          {"type", "image"},
          {"source", boost::json::object{{"type", "base64"}, {"media_type", img.MediaType}, {"data", Base64(img.Data)}}}};
    });
    body["messages"] = boost::json::array{std::move(user)};
    if (!req.System.empty()) body["system"] = req.System;
    auto reply = TRY(o_.post(ctx, e_, "/messages", body, headers()));
    const auto* o = reply.if_object();
    const auto* content = o ? o->if_contains("content") : nullptr;
    if (!content || !content->is_array()) return Fail(unexpected());
    std::string text;
    // Text blocks are joined in order with nothing between them, and other blocks are skipped:
    // "Hel", a block of another type, then "lo" give "Hello". With no text block the text stays
    // empty.
    for (const auto& block : content->as_array())
      if (const auto* t = stringMember(&block, "text"); t && memberIs(&block, "type", "text")) text += *t;
    // Here the stop reason is a member of the reply itself.
    return replyText(std::move(text), memberIs(&reply, "stop_reason", "max_tokens"));
  }

  Result<std::vector<std::string>> models(const Context& ctx) override {
    auto reply = TRY(o_.request(ctx, "GET", e_.BaseURL + "/models?limit=1000", headers(), std::nullopt, e_.APIKey));
    return modelIDs(reply);
  }

 private:
  const Outbound& o_;
  Endpoint e_;
};

// The client's shared mock, for one call.
class MockCall final : public Client {
 public:
  // Shares ownership, so the mock lives at least as long as this wrapper and its state carries
  // over between calls.
  explicit MockCall(std::shared_ptr<Mock> m) : m_(std::move(m)) {}
  Result<std::string> chat(const Context& ctx, const Chat& req) override { return m_->chat(ctx, req); }
  Result<std::vector<std::string>> models(const Context& ctx) override { return m_->models(ctx); }

 private:
  std::shared_ptr<Mock> m_;
};

}  // namespace

// Returns null for an unknown kind, and for "mock" unless it is both allowed and set, so the
// caller must test the result. The arguments are copied into the endpoint and need not outlive the
// call.
std::unique_ptr<Client> Outbound::adapter(std::string_view kind, std::string_view baseURL,
                                          std::string_view apiKey) const {
  Endpoint e{std::string(kind), std::string(baseURL), std::string(apiKey)};
  if (kind == "anthropic") return std::make_unique<Anthropic>(*this, std::move(e));
  if (kind == "openai_compatible") return std::make_unique<OpenAICompatible>(*this, std::move(e));
  if (kind == "mock" && MockAllowed && Mock) return std::make_unique<MockCall>(Mock);
  return nullptr;
}

// ---------------------------------------------------------------------------
// The mock.

std::string echo(std::string_view text) {
  std::string out;
  int n = 0;
  std::size_t i = 0;
  // Takes at most the first eight words and joins them with single spaces, whatever whitespace
  // stood between them.
  while (i < text.size() && n < 8) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    // After trailing whitespace j equals i, so no empty word is added or counted.
    if (j > i) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(i, j - i));
      ++n;
    }
    i = j;
  }
  return out;
}

Result<std::string> Mock::chat(const Context& ctx, const Chat& req) {
  if (req.Model == "mock-slow" && Delay > Duration::zero()) {
    // A sleep that is cut short reports the same kind of failure as a provider that timed out.
    if (!ctx.Sleep(Delay)) return Fail(ProviderFailure("Timed out after 90 s"));
  }
  // The first builder that returns a reply wins, even for a model name not listed below. mock-fail
  // skips the builders so that none can make it succeed.
  if (req.Model != "mock-fail")
    for (const auto& b : Builders)
      if (auto reply = b(req)) return *reply;
  if (req.Model == "mock-echo" || req.Model == "mock-slow") return echo(req.Prompt);
  if (req.Model == "mock-fail") return Fail(ProviderFailure("The mock model failed, as it always does"));
  return Fail(ProviderFailure("Model not found"));
}

Result<std::vector<std::string>> Mock::models(const Context&) {
  return std::vector<std::string>{"mock-echo", "mock-fail", "mock-slow"};
}

}  // namespace velmo::ai
