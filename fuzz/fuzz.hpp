// What the fuzz targets share: the entry point's declaration, the check of
// a property, input splitting and a response writer that keeps the answer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace velmo::fuzz {

inline std::string_view Input(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property that must hold for every input: a failure is a finding, reported
// by aborting so that every driver keeps the input.
inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (ok) return;
  std::fprintf(stderr, "fuzz: property failed: %s\n", what);
  if (!detail.empty()) std::fprintf(stderr, "fuzz: %.*s\n", int(std::min<std::size_t>(detail.size(), 2000)), detail.data());
  std::abort();
}

// The input cut at each `sep` into at most `parts` pieces (the last keeps
// the rest).
inline std::vector<std::string_view> Split(std::string_view in, char sep, std::size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    auto at = in.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(in.substr(0, at));
    in.remove_prefix(at + 1);
  }
  out.push_back(in);
  return out;
}

// A response writer that keeps the status, header and body.
class Recorder : public http::ResponseWriter {
 public:
  int status = 0;
  std::string body;

  http::Header& header() override { return header_; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Status Write(std::string_view data) override {
    WriteHeader(200);
    body += data;
    return {};
  }
  Status Flush() override { return {}; }

 private:
  http::Header header_;
};

}  // namespace velmo::fuzz
