// The HTTP client through which the server talks to model providers, the
// model request, and the failures a provider or the road to it causes.
//
//   ai::Outbound out(5s, 90s);
//   ai::Chat req{.Model = "gpt-x", .Prompt = "Title this note", .MaxTokens = 256};
//   auto text = out.Chat(ctx, "openai_compatible", "http://127.0.0.1:8080/v1", key, req);
//   if (!text) if (auto* pe = ai::AsProviderError(text.error())) show(pe->Message);
//
// Every exchange runs on libcurl: proxies from the standard environment
// variables, a connect time-out of its own (TCP and TLS), a wait for the
// answer's headers, at most 10 idle connections kept for 90 s, HTTP/2 over
// TLS where the server offers it, and no redirects. Replies are read up to
// 5 MiB. Error texts never carry the API key or any bearer or x-api-key
// value a provider echoes.
#pragma once

#include <sys/socket.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/time.hpp"

namespace velmo::ai {

// A picture sent ahead of the prompt.
struct ChatImage {
  std::string MediaType;  // "image/jpeg"
  std::string Data;       // the bytes
};

// A structured-reply schema: its name and the JSON Schema object.
struct Schema {
  std::string Name;
  boost::json::object Object;
};

// One model request.
struct Chat {
  std::string Model;
  std::string Prompt;
  std::string System;  // empty: none
  std::vector<ChatImage> Images;
  int MaxTokens = 0;      // 0 means 1024
  std::string Reasoning;  // empty: not sent
  Duration Timeout{};     // only a value above the client's reply limit counts
  std::optional<ai::Schema> Schema;
};

// A failure caused by a provider or the road to it; Message is a sentence
// for the owner and the error's whole text.
struct ProviderError {
  std::string Message;
};
// The provider failure in err's chain, or null.
const ProviderError* AsProviderError(const Error& err);
// A ProviderError as an Error.
Error ProviderFailure(std::string message);

// Where a provider is: its kind, base address (trimmed, no trailing slash)
// and opened API key (may be empty).
struct Endpoint {
  std::string Kind;
  std::string BaseURL;
  std::string APIKey;
};

class Outbound;

// A wire protocol: one model call and the model listing.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<std::string> chat(const Context& ctx, const Chat& req) = 0;
  virtual Result<std::vector<std::string>> models(const Context& ctx) = 0;
};

// The built-in imitation of a model service (kind "mock"), never reached
// over the network. A reply builder recognises a request by its system
// text or prompt and gives its canned reply, or declines with none.
class Mock : public Client {
 public:
  using Builder = std::function<std::optional<std::string>(const Chat&)>;
  // How long the model "mock-slow" waits before answering.
  Duration Delay = std::chrono::seconds(3);
  // Offered each request in order; the first reply wins.
  std::vector<Builder> Builders;

  Result<std::string> chat(const Context& ctx, const Chat& req) override;
  Result<std::vector<std::string>> models(const Context& ctx) override;
};
// The first eight words of a text, joined by single blanks.
std::string echo(std::string_view text);

// The JSON headers and the address of one exchange.
using Headers = std::vector<std::pair<std::string, std::string>>;

class Outbound {
 public:
  // A refusal of an address a connection is about to be opened to; true
  // refuses it (the request then fails as one that couldn't connect).
  using Guard = std::function<bool(const sockaddr* addr, socklen_t len)>;

  Outbound(Duration connect, Duration reply);
  ~Outbound();
  Outbound(const Outbound&) = delete;
  Outbound& operator=(const Outbound&) = delete;

  bool MockAllowed = false;
  std::shared_ptr<ai::Mock> Mock;
  bool Offline = false;
  // Checked for every address a connection is opened to: by default the
  // outbound guard (link-local and metadata addresses refused, loopback and
  // private networks allowed); empty allows all.
  Guard Refuse;

  // A client whose connect and reply limits are both d, keeping
  // MockAllowed, Mock, Offline and Refuse.
  std::shared_ptr<Outbound> Relaxed(Duration d) const;

  Result<std::string> Chat(const Context& ctx, std::string_view kind, std::string_view baseURL,
                           std::string_view apiKey, ai::Chat req) const;
  Result<std::vector<std::string>> Models(const Context& ctx, std::string_view kind, std::string_view baseURL,
                                          std::string_view apiKey) const;

  // POST of a compact JSON body to the base address followed by path.
  Result<boost::json::value> post(const Context& ctx, const Endpoint& e, std::string_view path,
                                  const boost::json::object& body, const Headers& headers) const;
  // One exchange; the decoded JSON reply of a 2xx answer, else a
  // ProviderError. `secret` (the endpoint's key) is scrubbed from every
  // text the failure carries.
  Result<boost::json::value> request(const Context& ctx, std::string_view method, std::string_view url,
                                     const Headers& headers, const std::optional<std::string>& body,
                                     std::string_view secret) const;

  Duration connectLimit() const { return connect_; }
  Duration replyLimit() const { return reply_; }

 private:
  std::unique_ptr<Client> adapter(std::string_view kind, std::string_view baseURL, std::string_view apiKey) const;
  struct Pool;
  Duration connect_, reply_;
  std::shared_ptr<Pool> pool_;
};

// Readers shared by the adapters: the reply text, failing when it is blank
// ("The reply hit the token limit" when the provider said so, else "The
// reply was empty"), and the sorted, distinct model ids of a listing.
Result<std::string> replyText(std::string text, bool tokenLimit);
Result<std::vector<std::string>> modelIDs(const boost::json::value& reply);

// The owner-facing sentence for a stored or returned failure message.
std::string Reason(std::string_view message, std::string_view providerName, bool hasKey);

// "90 seconds", "10 minutes", "1 hour": how long a time-out waited.
std::string waited(Duration d);
// The failure message of an HTTP status outside 2xx and its body, with
// the key (and any bearer or x-api-key value) scrubbed from its text.
std::string httpErrorMessage(int status, std::string_view body, std::string_view key = {});
// Text with every invalid UTF-8 sequence replaced by U+FFFD (each run as
// one when `runs`) and NUL characters removed.
std::string cleanUTF8(std::string_view s, bool runs);
// Text with the key, and any bearer token or x-api-key value, replaced by
// "[redacted]".
std::string scrub(std::string_view text, std::string_view key);

}  // namespace velmo::ai
