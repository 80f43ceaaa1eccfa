/*
 * Wraps handlers to bound the time and size of request bodies, to refuse oversized uploads and to
 * compress large JSON and HTML answers. limitReads swaps the request's body for a deadlineBody,
 * and extendUpload and bodyFailure find that object again by casting r.body. extendUpload
 * therefore works only after limitReads and does nothing on a body that wasn't wrapped.
 * limitUploads judges by method, path and headers alone, and compress deals only with the answer.
 */
#include "app/limits.hpp"

#include <mutex>
#include <vector>

#include "api/decode.hpp"
#include "api/errors.hpp"
#include "app/app.hpp"
#include "http/gzip.hpp"
#include "http/server.hpp"
#include "web/web.hpp"

namespace velmo::app {

namespace {

// The largest upload of the upload paths (documents and e-mail imports):
// what the connection gathers for them at most.
constexpr std::int64_t kLargestUpload = 53'477'376;

// A request body whose reads end at a deadline on the connection; the first
// failed read (the end of the body included) clears the deadline. The
// connection gathers the body before the handler reads it, by the deadline
// and within the limit set while the request is admitted.
class deadlineBody : public http::Body {
 public:
  deadlineBody(std::shared_ptr<http::Body> body, http::ResponseWriter& rc) : body_(std::move(body)), rc_(rc) {}
  // False when the connection refuses deadlines.
  bool set(std::chrono::nanoseconds d, std::int64_t limit) {
    // After the last read nothing would clear a new deadline, so a finished body is left alone and
    // counts as success.
    if (done_) return true;
    (void)rc_.SetBodyLimit(limit);  // a connection without deadlines has no limit either
    return bool(rc_.SetReadDeadline(std::chrono::steady_clock::now() + d));
  }
  Result<std::size_t> Read(std::span<char> buf) override {
    auto n = body_->Read(buf);
    // An error and a read of zero bytes both end the body. `done_` makes the clearing happen once,
    // however often the handler reads again.
    if ((!n || *n == 0) && !done_) {
      (void)rc_.SetReadDeadline(std::nullopt);
      done_ = true;
    }
    return n;
  }
  const http::Body& inner() const { return *body_; }

 private:
  std::shared_ptr<http::Body> body_;
  http::ResponseWriter& rc_;
  bool done_ = false;
};

// The deadline bodies of the requests in flight, found by their body pointer.
// A request's body is replaced by limitReads and re-armed by extendUpload.
deadlineBody* AsDeadline(const http::Request& r) { return dynamic_cast<deadlineBody*>(r.body.get()); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated field of `h` lists `token`.
bool listsToken(const http::Header& h, std::string_view name, std::string_view token) {
  for (const auto& v : h.Values(name)) {
    std::string_view rest = v;
    // Without a comma left, substr takes the rest of the field, so the last token is compared too
    // before the loop ends. "Origin, Accept-Encoding" is tried as two trimmed tokens.
    for (auto comma = rest.find(','); ; comma = rest.find(',')) {
      if (http::EqualFold(trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::string_view MediaType(std::string_view ct) {
  return trim(ct.substr(0, ct.find(';')));
}

// Holds back the status and the first bytes until decide settles, once, whether the answer goes
// out compressed or plain. After that, writes go straight to gz_ or w_. close has to run after the
// handler, or a short answer would stay in buf_ unsent.
class compressWriter : public http::ResponseWriter {
 public:
  explicit compressWriter(http::ResponseWriter& w) : w_(w) {}
  // Hands the pooled compressor back even when the handler throws and close is never reached.
  ~compressWriter() override {
    if (gz_) http::GzipWriters().Put(std::move(gz_));
  }
  http::Header& header() override { return w_.header(); }
  http::ResponseWriter* Unwrap() override { return &w_; }

  void WriteHeader(int code) override {
    if (decided_) return w_.WriteHeader(code);
    // Until the decision the first status wins and later ones are dropped.
    if (headered_) return;
    status_ = code;
    headered_ = true;
    // These codes carry no body to wait for, so the header goes out at once.
    if (code < 200 || code == 204 || code == 304) (void)decide(false);
  }

  Status Write(std::string_view data) override {
    if (!decided_) {
      // Asked on each write until the decision, because it depends on headers the handler sets
      // before writing.
      if (!eligible()) {
        TRY(decide(false));
        return w_.Write(data);
      }
      buf_.append(data);
      // With 1023 bytes held nothing is sent yet; one more byte reaches 1024 and starts
      // compression, beginning with the held bytes.
      if (buf_.size() >= 1024) return decide(true);
      return {};
    }
    return gz_ ? gz_->Write(data) : w_.Write(data);
  }

  Status Flush() override {
    // A flush can't wait for more bytes, so an answer flushed before 1024 bytes goes out plain and
    // stays plain to its end.
    if (!decided_) TRY(decide(false));
    return gz_ ? gz_->Flush() : w_.Flush();
  }

  Status ReadFrom(http::Body& src) override {
    if (!decided_ && !eligible()) TRY(decide(false));
    // The source goes to the wrapped writer only once the answer is settled as plain; sooner, its
    // bytes would overtake those held in buf_ or skip compression.
    if (decided_ && !gz_) return w_.ReadFrom(src);
    return http::ResponseWriter::ReadFrom(src);
  }

  Status WriteFile(std::shared_ptr<http::File> file, std::uint64_t offset, std::uint64_t length) override {
    if (!decided_ && !eligible()) TRY(decide(false));
    if (decided_ && !gz_) return w_.WriteFile(std::move(file), offset, length);
    return http::ResponseWriter::WriteFile(std::move(file), offset, length);
  }

  Status close() {
    if (!decided_) {
      // The handler set no status and wrote nothing, so w_ is left untouched.
      if (!headered_ && buf_.empty()) return {};
      // Reaching the end undecided means fewer than 1024 bytes were written, so they go out plain.
      TRY(decide(false));
    }
    if (gz_) {
      // Closing writes out the remaining compressed data and the gzip trailer, so it must come
      // before the writer returns to the pool.
      Status s = gz_->Close();
      http::GzipWriters().Put(std::move(gz_));
      return s;
    }
    return {};
  }

 private:
  bool eligible() {
    if (w_.header().Has("Content-Encoding")) return false;
    std::string contentType = w_.header().Get("Content-Type");
    std::string_view type = MediaType(contentType);
    return http::EqualFold(type, "application/json") || http::EqualFold(type, "text/html");
  }

  Status decide(bool gzip) {
    decided_ = true;
    if (gzip) {
      http::Header& h = w_.header();
      // The handler's length counted uncompressed bytes and would be wrong now. All header changes
      // have to come before WriteHeader below.
      h.Del("Content-Length");
      h.Set("Content-Encoding", "gzip");
      if (std::string etag = h.Get("ETag"); !etag.empty() && !etag.starts_with("W/")) h.Set("ETag", "W/" + etag);
      gz_ = http::GzipWriters().Get(&w_);
    }
    w_.WriteHeader(status_);
    // The bytes are moved out and buf_ is cleared because a moved-from string has no guaranteed
    // content.
    std::string held = std::move(buf_);
    buf_.clear();
    if (held.empty()) return {};
    return gz_ ? gz_->Write(held) : w_.Write(held);
  }

  http::ResponseWriter& w_;
  int status_ = 200;
  bool headered_ = false;
  bool decided_ = false;
  std::string buf_;
  std::unique_ptr<http::GzipWriter> gz_;
};

}  // namespace

std::string squeeze(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path)
    if (c != '/' || out.empty() || out.back() != '/') out += c;
  return out;
}

http::Handler limitReads(App& a, http::Handler next) {
  return [&a, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // A negative length means none was declared; such a body is wrapped as well, and only a
    // declared zero is skipped.
    if (r.body && r.content_length != 0) {
      auto body = std::make_shared<deadlineBody>(r.body, w);
      // If the connection refuses deadlines, the request keeps its original body.
      if (body->set(a.readTimeouts[0], std::int64_t(api::kBodyLimit))) r.body = std::move(body);
    }
    next(w, r);
  };
}

std::optional<Error> bodyFailure(const http::Request& r) {
  if (!r.body) return std::nullopt;
  // Looks through the wrapper, so the question goes to the body that does the reading.
  if (const deadlineBody* body = AsDeadline(r)) return http::BodyFailure(body->inner());
  return http::BodyFailure(*r.body);
}

void extendUpload(App& a, http::Request& r) {
  deadlineBody* body = AsDeadline(r);
  // The longer time counts from this call and replaces the earlier deadline instead of adding to
  // it.
  if (body && api::IsUploadPath(r.path)) body->set(a.readTimeouts[1], kLargestUpload);
}

http::Handler limitUploads(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.method != "POST") return next(w, r);
    // With the last slash dropped as well, "/api/v1//uploads/" is matched as "/api/v1/uploads".
    std::string path = squeeze(r.path);
    if (path.ends_with('/') && path.size() > 1) path.pop_back();
    std::string_view kind;
    for (std::string_view k : {"documents", "email_imports", "uploads"})
      if (path == "/api/v1/" + std::string(k)) kind = k;
    if (kind.empty()) return next(w, r);
    // 52428800 is 50 * 1024 * 1024; the other two paths get 1048576 bytes more, the same limit as
    // kLargestUpload.
    std::int64_t limit = kind == "uploads" ? 52'428'800 : 53'477'376;
    // The size is judged by the declared length before any of the body is read, so an upload
    // without one can't be admitted.
    if (r.content_length < 0)
      return api::Fail(w, r, api::Error{411, "length_required", "Send a Content-Length header with the upload."});
    if (r.content_length > limit) {
      // The order matters: a PDF sent to email_imports gets the PDF message, while documents get
      // their own whatever the type.
      std::string msg = kind == "documents" ? "Documents can be no larger than 50 MB."
                        : r.header.Get("Content-Type").starts_with("application/pdf")
                            ? "PDFs can be no larger than 50 MB."
                        : kind == "email_imports" ? "Emails can be no larger than 50 MB."
                                                  : "Uploads can be no larger than 50 MB.";
      return api::Fail(w, r, api::Error{413, "payload_too_large", msg});
    }
    next(w, r);
  };
}

http::Handler compress(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // A HEAD answer has no body to compress, and ranges count bytes of the uncompressed content,
    // so both go on unwrapped.
    if (r.method == "HEAD" || r.header.Has("Range") || !web::AcceptsGzip(r.header.Get("Accept-Encoding")))
      return next(w, r);
    // Once: an answer after the request's admission has it already.
    if (!listsToken(w.header(), "Vary", "Accept-Encoding")) w.header().Add("Vary", "Accept-Encoding");
    // Lives only for this call, so the handler must not keep the writer after it returns.
    compressWriter cw(w);
    next(cw, r);
    (void)cw.close();
  };
}

}  // namespace velmo::app
