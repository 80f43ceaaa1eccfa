/*
 * Compresses response bodies as gzip and passes the result to a ResponseWriter in pieces of at
 * most 16 KiB. Write, Flush and Close all go through Deflate, each with its own zlib flush mode.
 * Pooled encoders start each stream with Reset.
 */
#include "http/gzip.hpp"

#include <zlib.h>

namespace velmo::http {

namespace {
constexpr std::size_t kOut = 16 * 1024;
constexpr std::size_t kPoolMax = 64;  // idle encoders kept (each holds ~256 KiB of zlib state)
}  // namespace

struct GzipWriter::State {
  z_stream z{};
  bool open = false;  // a stream is in progress
  char out[kOut];
};

GzipWriter::GzipWriter() : s_(std::make_unique<State>()) {
  // Adding 16 to the 15 window bits selects a gzip header and trailer.
  if (deflateInit2(&s_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::bad_alloc();
}

GzipWriter::~GzipWriter() { deflateEnd(&s_->z); }

void GzipWriter::Reset(ResponseWriter* out) {
  deflateReset(&s_->z);
  out_ = out;
  s_->open = out != nullptr;
}

Status GzipWriter::Deflate(int flush) {
  z_stream& z = s_->z;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(s_->out);
    z.avail_out = kOut;
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return Fail(Error::New("gzip: stream error"));
    std::size_t n = kOut - z.avail_out;
    if (n) TRY(out_->Write(std::string_view(s_->out, n)));
    // A full buffer may mean more is pending, so 16384 bytes out forces another pass; if nothing
    // was left, it gives Z_BUF_ERROR and no bytes, and the loop ends.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return {};
  }
}

Status GzipWriter::Write(std::string_view data) {
  if (!s_->open) return Fail(Error::New("gzip: write after close"));
  if (data.empty()) return {};
  s_->z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s_->z.avail_in = uInt(data.size());
  return Deflate(Z_NO_FLUSH);
}

Status GzipWriter::Flush() {
  if (!s_->open) return Fail(Error::New("gzip: flush after close"));
  TRY(Deflate(Z_SYNC_FLUSH));
  return out_->Flush();
}

Status GzipWriter::Close() {
  if (!s_->open) return {};
  s_->open = false;
  // Input left over from a failed Write points into the caller's data, which may be gone.
  s_->z.avail_in = 0;
  auto st = Deflate(Z_FINISH);
  out_ = nullptr;
  return st;
}

std::unique_ptr<GzipWriter> GzipPool::Get(ResponseWriter* out) {
  std::unique_ptr<GzipWriter> w;
  {
    // Held for the list alone: zlib's setup below runs unlocked.
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      w = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!w) w = std::make_unique<GzipWriter>();
  w->Reset(out);
  return w;
}

void GzipPool::Put(std::unique_ptr<GzipWriter> w) {
  if (!w) return;
  // An idle encoder must not keep a pointer to a finished response's writer.
  w->Reset(nullptr);
  std::lock_guard lock(mu_);
  if (free_.size() < kPoolMax) free_.push_back(std::move(w));
}

GzipPool& GzipWriters() {
  static GzipPool pool;
  return pool;
}

}  // namespace velmo::http
