// gzip encoding of response bodies: an encoder that writes its output into a
// ResponseWriter, and a pool that lends encoders to responses so their zlib
// state is made once and reused.
//
//   auto gz = http::GzipWriters().Get(&inner);   // inner: the wrapped writer
//   TRY(gz->Write(body));
//   TRY(gz->Close());                            // ends the gzip stream
//   http::GzipWriters().Put(std::move(gz));
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace velmo::http {

class GzipWriter {
 public:
  // At zlib's default compression level.
  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // Begins a new gzip stream into `out` (any earlier stream is dropped).
  void Reset(ResponseWriter* out);
  // Compresses `data`; output goes to the writer as it accumulates.
  Status Write(std::string_view data);
  // Sends everything written so far (a zlib sync flush), then flushes the writer.
  Status Flush();
  // Ends the stream (trailer included) and detaches from the writer.
  Status Close();

 private:
  Status Deflate(int flush);
  struct State;
  std::unique_ptr<State> s_;
  ResponseWriter* out_ = nullptr;
};

// Encoders shared by all requests; safe for concurrent use.
class GzipPool {
 public:
  std::unique_ptr<GzipWriter> Get(ResponseWriter* out);
  void Put(std::unique_ptr<GzipWriter> w);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<GzipWriter>> free_;
};

// The process-wide pool.
GzipPool& GzipWriters();

}  // namespace velmo::http
