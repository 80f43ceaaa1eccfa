// The request and reply of the PDF worker, shared by the server's side
// (renderer.cpp) and the worker's (engine/worker.cpp).
//
// Request on the worker's standard input: "VPDF1", the kind's length (u32
// big-endian), the kind, then the kind's own bytes. Reply on its standard
// output: "VPDF1", a status byte (0 done, 1 the PDF can't be rendered, 2
// another failure, 3 a crash) and the reply's bytes or the failure's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "pdfthumb/pdfthumb.hpp"

namespace velmo::pdfthumb::wire {

inline constexpr std::string_view kMagic = "VPDF1";

inline void putU32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; i--) s += char(v >> (i * 8) & 0xff);
}
inline void putI64(std::string& s, std::int64_t v) {
  putU32(s, std::uint32_t(std::uint64_t(v) >> 32));
  putU32(s, std::uint32_t(v));
}
inline void putStr(std::string& s, std::string_view v) {
  putU32(s, std::uint32_t(v.size()));
  s += v;
}

// Reads the fields put above; any short read marks the reader bad.
struct Reader {
  std::string_view s;
  bool bad = false;
  std::uint32_t U32() {
    if (s.size() < 4) return bad = true, 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | static_cast<unsigned char>(s[std::size_t(i)]);
    s.remove_prefix(4);
    return v;
  }
  std::int64_t I64() {
    std::uint64_t hi = U32(), lo = U32();
    return std::int64_t(hi << 32 | lo);
  }
  std::string Str() {
    std::uint32_t n = U32();
    if (bad || s.size() < n) return bad = true, std::string();
    std::string v(s.substr(0, n));
    s.remove_prefix(n);
    return v;
  }
};

inline constexpr std::int64_t kNoTime = INT64_MIN;

inline std::string encodeText(const Text& t) {
  std::string s;
  putU32(s, std::uint32_t(t.Pages));
  putU32(s, std::uint32_t(t.Read));
  putI64(s, t.Chars);
  s += char(t.Truncated ? 1 : 0);
  for (const std::string* f : {&t.Body, &t.Title, &t.Author, &t.Subject, &t.Keywords, &t.Creator, &t.Producer}) putStr(s, *f);
  putI64(s, t.Created ? UnixMillis(*t.Created) : kNoTime);
  putI64(s, t.Modified ? UnixMillis(*t.Modified) : kNoTime);
  return s;
}

inline bool decodeText(Reader& r, Text& t) {
  t.Pages = int(r.U32());
  t.Read = int(r.U32());
  t.Chars = r.I64();
  if (r.s.empty()) return false;
  t.Truncated = r.s[0] != 0;
  r.s.remove_prefix(1);
  for (std::string* f : {&t.Body, &t.Title, &t.Author, &t.Subject, &t.Keywords, &t.Creator, &t.Producer}) *f = r.Str();
  std::int64_t c = r.I64(), m = r.I64();
  if (c != kNoTime) t.Created = FromUnixMillis(c);
  if (m != kNoTime) t.Modified = FromUnixMillis(m);
  return !r.bad;
}

// Failures cross the process boundary as a status and their text.
inline char statusOf(const Error& e) {
  if (e.Is(ErrPanicked())) return 3;
  if (e.Is(ErrUnrenderable())) return 1;
  return 2;
}
inline Error errorOf(char status, std::string text) {
  if (status == 1) return Error::Wrapping(std::move(text), {ErrUnrenderable()});
  if (status == 3) return Error::Wrapping(std::move(text), {ErrPanicked()});
  return Error::New(std::move(text));
}

}  // namespace velmo::pdfthumb::wire
