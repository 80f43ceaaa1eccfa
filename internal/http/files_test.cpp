/*
 * Runs a real server over temporary folders and checks what a client receives when files are
 * served, then tests name lookup, media types and gzip output more directly. Most checks are
 * tables of cases: a request goes out, and status, body and headers are compared with the bytes
 * written to disk beforehand. Multipart answers are first taken apart into range and data pairs,
 * so that a framing fault is reported as a message instead of a wrong comparison. Cases of a table
 * share one client, so an answer that is too long or too short also upsets the case after it.
 */
#include "http/files.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <variant>

#include "http/gzip.hpp"
#include "http/testclient.hpp"
#include "testutil/testutil.hpp"

namespace velmo::http {
namespace {

using testing::Client;
using testing::Running;

// Members are destroyed in reverse order of declaration: the server goes first, while the file
// tree and the folder its handler reads from still exist.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir.path() / "app.css") << "0123456789";
    std::filesystem::create_directory(dir.path() / "sub");
    fs = DirFS(dir.path());
    server = std::make_unique<Running>([this](ResponseWriter& w, Request& r) {
      std::string name = r.path.substr(1);
      bool tagged = true;
      if (name.starts_with("untagged/")) {
        // Drops the 9 characters of "untagged/", so "/untagged/app.css" opens the same app.css but
        // is answered without an ETag, leaving the modification time as its validator.
        name = name.substr(9);
        tagged = false;
      }
      auto f = fs->Open(name);
      if (!f) return NotFound(w, r);
      if (tagged) w.header().Set("ETag", "\"abc\"");
      // Read before the call below, because arguments are evaluated in no fixed order and
      // std::move(*f) may already have emptied the pointer.
      auto modtime = (*f)->ModTime();
      ServeContent(w, r, name, modtime, std::move(*f));
    });
  }
  testutil::TempDir dir;
  std::shared_ptr<const FS> fs;
  std::unique_ptr<Running> server;
};

TEST_F(FilesTest, ServesWithTypeLengthAndValidators) {
  Client c(server->addr());
  auto r = c.Get("/app.css");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(r.header.Get("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(r.header.Get("Content-Length"), "10");
  EXPECT_EQ(r.header.Get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(r.header.Get("Last-Modified").empty());

  c.Send("HEAD /app.css HTTP/1.1\r\nHost: x\r\n\r\n");
  auto h = c.Read(/*head=*/true);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header.Get("Content-Length"), "10");
  // "sub" exists but is a folder, so Open fails and the handler answers 404.
  EXPECT_EQ(c.Get("/sub").status, 404);
}

TEST_F(FilesTest, ConditionalRequestsAndRanges) {
  // One day after the epoch, earlier than the fixture file's modification time; the other date is
  // a day ahead of now, later than it.
  std::string past = FormatHTTPDate(FromUnixMillis(0) + std::chrono::hours(24));
  std::string future = FormatHTTPDate(SystemNow() + std::chrono::hours(24));
  struct Case {
    std::string name, target, extra;
    int status;
    std::string body, content_range;
  };
  // Both ends of a range are inclusive, so 2-4 of the ten bytes is "234". A suffix counts back
  // from the end: -3 starts at 10 - 3 = 7 and gives 7-9.
  Case cases[] = {
      {"matching tag", "/app.css", "If-None-Match: \"abc\"\r\n", 304, "", ""},
      {"weak tag in a list", "/app.css", "If-None-Match: \"x\", W/\"abc\"\r\n", 304, "", ""},
      {"other tag", "/app.css", "If-None-Match: \"other\"\r\n", 200, "0123456789", ""},
      {"not modified since", "/untagged/app.css", "If-Modified-Since: " + future + "\r\n", 304, "", ""},
      {"modified since", "/untagged/app.css", "If-Modified-Since: " + past + "\r\n", 200, "0123456789", ""},
      {"failed If-Match", "/app.css", "If-Match: \"nope\"\r\n", 412, "", ""},
      {"one range", "/app.css", "Range: bytes=2-4\r\n", 206, "234", "bytes 2-4/10"},
      {"open range", "/app.css", "Range: bytes=7-\r\n", 206, "789", "bytes 7-9/10"},
      {"suffix range", "/app.css", "Range: bytes=-3\r\n", 206, "789", "bytes 7-9/10"},
      {"range past the end", "/app.css", "Range: bytes=20-\r\n", 416, "invalid range: failed to overlap\n",
       "bytes */10"},
      {"malformed range", "/app.css", "Range: lines=1-2\r\n", 416, "invalid range\n", ""},
      {"stale If-Range", "/app.css", "Range: bytes=0-1\r\nIf-Range: \"zzz\"\r\n", 200, "0123456789", ""},
      {"fresh If-Range", "/app.css", "Range: bytes=0-1\r\nIf-Range: \"abc\"\r\n", 206, "01", "bytes 0-1/10"},
  };
  Client c(server->addr());
  for (const auto& tc : cases) {
    auto r = c.Get(tc.target, tc.extra);
    EXPECT_EQ(r.status, tc.status) << tc.name;
    EXPECT_EQ(r.body, tc.body) << tc.name;
    EXPECT_EQ(r.header.Get("Content-Range"), tc.content_range) << tc.name;
    // A 304 has no body, so headers describing one must be absent too.
    if (tc.status == 304) {
      EXPECT_FALSE(r.header.Has("Content-Type")) << tc.name;
      EXPECT_FALSE(r.header.Has("Content-Length")) << tc.name;
    }
  }
}

// What one part of a multipart answer carries; the equality lets whole vectors of parts be
// compared, order included.
struct Part {
  std::string content_range, data;
  bool operator==(const Part&) const = default;
};

// Lets the test framework print a part readably when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Part& p) { return os << "{" << p.content_range << ", " << p.data << "}"; }

// The parts of a multipart/byteranges answer, each with the content type
// `type`; a message naming the first fault of its framing instead.
std::variant<std::vector<Part>, std::string> Parts(const testing::Response& r, std::string_view type) {
  std::string ct = r.header.Get("Content-Type");
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  if (!ct.starts_with(kPrefix)) return "content type " + ct;
  std::string boundary = ct.substr(kPrefix.size());
  // 70 characters is the longest boundary the MIME standard permits.
  if (boundary.empty() || boundary.size() > 70) return "boundary " + boundary;
  if (r.header.Get("Content-Length") != std::to_string(r.body.size())) return "length " + r.header.Get("Content-Length");
  std::string_view body = r.body;
  // The line break before a delimiter belongs to the delimiter, not to the part's data, so it is
  // searched for together with the dashes.
  std::string next = "\r\n--" + boundary;
  if (!body.starts_with("--" + boundary + "\r\n")) return "no first delimiter";
  // Skips the first delimiter line: the boundary plus two dashes and a two-byte line break.
  body.remove_prefix(boundary.size() + 4);
  std::vector<Part> parts;
  for (;;) {
    auto end = body.find("\r\n\r\n");
    if (end == std::string_view::npos) return "part header unended";
    // Keeps the line break of the last field, so the loop below finds one for each line. With "A:
    // 1\r\n\r\n", end is 4, fields gets 6 bytes, and the body moves on by 8, past the blank line.
    std::string_view fields = body.substr(0, end + 2);
    body.remove_prefix(end + 4);
    Part p;
    // Declared inside the loop, so a part lacking its type is caught instead of inheriting the
    // previous part's.
    std::string part_type;
    while (!fields.empty()) {
      auto eol = fields.find("\r\n");
      std::string_view line = fields.substr(0, eol);
      fields.remove_prefix(eol + 2);
      if (line.starts_with("Content-Range: ")) p.content_range = line.substr(15);
      else if (line.starts_with("Content-Type: ")) part_type = line.substr(14);
      else return "part field " + std::string(line);
    }
    if (part_type != type) return "part type " + part_type;
    // The data ends at the first delimiter found, so this relies on the boundary not occurring in
    // the file's own bytes.
    auto at = body.find(next);
    if (at == std::string_view::npos) return "part unended";
    p.data = body.substr(0, at);
    parts.push_back(std::move(p));
    body.remove_prefix(at + next.size());
    // The closing delimiter must be the very end of the body; bytes after it fall through to the
    // fault below.
    if (body == "--\r\n") return parts;
    if (!body.starts_with("\r\n")) return "bad delimiter line";
    body.remove_prefix(2);
  }
}

TEST_F(FilesTest, SeveralRanges) {
  std::string big(200'000, '\0');
  // i * 7 alone repeats every 256 bytes once cut to a char; the slowly growing i / 251 shifts it.
  // Bytes 0 and 256 are 0 and 1, so data read from an offset wrong by 256 is noticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7 + i / 251);
  std::ofstream(dir.path() / "big.bin", std::ios::binary) << big;
  std::string text;
  // Each line is 10 bytes, so 200 lines make exactly 2000.
  for (int i = 0; text.size() < 2000; ++i) text += fmt::format("line {:04}\n", i);
  text.resize(2000);
  std::ofstream(dir.path() / "text.txt", std::ios::binary) << text;
  std::ofstream(dir.path() / "f400.bin", std::ios::binary) << big.substr(0, 400);
  std::ofstream(dir.path() / "f200.bin", std::ios::binary) << big.substr(0, 200);
  const std::string txt = "text/plain; charset=utf-8", bin = "application/octet-stream";
  struct Case {
    std::string name, target, extra;
    int status;
    std::vector<Part> parts;  // of a multipart answer
    std::string body, content_range;  // of any other
  };
  // n one-byte ranges, `step` bytes apart.
  auto many = [](int n, int step) {
    std::string h = "Range: bytes=";
    // many(3, 2) gives "bytes=0-0,2-2,4-4"; a step of 0 asks for byte 0 again and again.
    for (int i = 0; i < n; ++i) h += fmt::format("{}{}-{}", i ? "," : "", i * step, i * step);
    return h + "\r\n";
  };
  // The parts expected for many(n, 997) on big.bin; both steps must stay equal. With n = 200 the
  // last offset is 199 * 997 = 198403, inside the file.
  auto manyParts = [&](int n) {
    std::vector<Part> parts;
    for (int i = 0; i < n; ++i)
      parts.push_back({fmt::format("bytes {}-{}/200000", i * 997, i * 997), big.substr(i * 997, 1)});
    return parts;
  };
  // Sizes decide between 206 and 200. 0-1500 and 1000-1999 add up to 2501 bytes, more than the
  // 2000 of text.txt. Forty single bytes of it are far less, but the two header fields of a part
  // take at least 72 bytes, and 40 * 72 = 2880. For 201 ranges of big.bin the count decides: the
  // last offset, 199400, is still inside the file.
  Case cases[] = {
      {"two ranges", "/text.txt", "Range: bytes=0-1,4-5\r\n", 206,
       {{"bytes 0-1/2000", text.substr(0, 2)}, {"bytes 4-5/2000", text.substr(4, 2)}}},
      {"suffix and open ranges, in their order", "/text.txt", "Range: bytes=-2, 3-4\r\n", 206,
       {{"bytes 1998-1999/2000", text.substr(1998)}, {"bytes 3-4/2000", text.substr(3, 2)}}},
      {"overlapping ranges within the size", "/text.txt", "Range: bytes=0-3,2-5\r\n", 206,
       {{"bytes 0-3/2000", text.substr(0, 4)}, {"bytes 2-5/2000", text.substr(2, 4)}}},
      {"ranges past the size", "/text.txt", "Range: bytes=0-1500,1000-1999\r\n", 200, {}, text, ""},
      {"many small ranges past the size", "/app.css", "Range: bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,0-0\r\n",
       200, {}, "0123456789", ""},
      // Each part brings a header of its own and the body a closing
      // delimiter: counted with them, these answers pass the file's size.
      {"two small ranges of a small file", "/app.css", "Range: bytes=0-1,4-5\r\n", 200, {}, "0123456789", ""},
      {"one-byte ranges of a short file", "/f400.bin", many(200, 2), 200, {}, big.substr(0, 400), ""},
      {"one byte asked again and again", "/f200.bin", many(200, 0), 200, {}, big.substr(0, 200), ""},
      {"ranges whose headers outweigh them", "/text.txt", many(40, 50), 200, {}, text, ""},
      {"more parts than a reader needs", "/big.bin", many(201, 997), 200, {}, big, ""},
      {"as many parts as a reader may need", "/big.bin", many(200, 997), 206, manyParts(200)},
      {"one satisfiable range of two", "/app.css", "Range: bytes=2-3,50-60\r\n", 206, {}, "23", "bytes 2-3/10"},
      {"no satisfiable range", "/app.css", "Range: bytes=20-30,40-\r\n", 416, {},
       "invalid range: failed to overlap\n", "bytes */10"},
      {"stale If-Range", "/text.txt", "Range: bytes=0-1,4-5\r\nIf-Range: \"zzz\"\r\n", 200, {}, text, ""},
      {"fresh If-Range", "/text.txt", "Range: bytes=0-1,4-5\r\nIf-Range: \"abc\"\r\n", 206,
       {{"bytes 0-1/2000", text.substr(0, 2)}, {"bytes 4-5/2000", text.substr(4, 2)}}},
      // One range goes from the file to the socket without a copy, its
      // header in one packet with it when both are short.
      {"one short range", "/big.bin", "Range: bytes=1000-5999\r\n", 206, {}, big.substr(1000, 5000),
       "bytes 1000-5999/200000"},
      {"one range of 64 KiB", "/big.bin", "Range: bytes=100001-165536\r\n", 206, {}, big.substr(100001, 65536),
       "bytes 100001-165536/200000"},
      {"one range to the end", "/big.bin", "Range: bytes=7-\r\n", 206, {}, big.substr(7), "bytes 7-199999/200000"},
      {"parts longer than a read", "/big.bin", "Range: bytes=199990-,0-99999,150000-199999\r\n", 206,
       {{"bytes 199990-199999/200000", big.substr(199990)},
        {"bytes 0-99999/200000", big.substr(0, 100000)},
        {"bytes 150000-199999/200000", big.substr(150000)}}},
  };
  Client c(server->addr());
  for (const auto& tc : cases) {
    auto r = c.Get(tc.target, tc.extra);
    EXPECT_EQ(r.status, tc.status) << tc.name;
    // An empty list marks a case answered without multipart: whole content, a single range or an
    // error text.
    if (tc.parts.empty()) {
      EXPECT_EQ(r.body, tc.body) << tc.name;
      EXPECT_EQ(r.header.Get("Content-Range"), tc.content_range) << tc.name;
      EXPECT_FALSE(r.header.Get("Content-Type").starts_with("multipart/")) << tc.name;
      continue;
    }
    // In a multipart answer the ranges stand in the parts' own headers, not in the answer's.
    EXPECT_FALSE(r.header.Has("Content-Range")) << tc.name;
    EXPECT_EQ(r.header.Get("Accept-Ranges"), "bytes") << tc.name;
    // The parts carry the type of the file itself, which follows from its extension.
    auto parts = Parts(r, tc.target == "/text.txt" ? txt : bin);
    if (auto* fault = std::get_if<std::string>(&parts)) {
      ADD_FAILURE() << tc.name << ": " << *fault;
      // Going on would make std::get throw, since the variant holds the message.
      continue;
    }
    EXPECT_EQ(std::get<std::vector<Part>>(parts), tc.parts) << tc.name;
  }

  // HEAD: the same header, the multipart body's length included, and no body.
  auto get = c.Get("/text.txt", "Range: bytes=0-1,4-5\r\n");
  c.Send("HEAD /text.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1,4-5\r\n\r\n");
  auto head = c.Read(/*head=*/true);
  EXPECT_EQ(head.status, 206);
  EXPECT_TRUE(head.header.Get("Content-Type").starts_with("multipart/byteranges; boundary="));
  // The boundary may differ between the two answers, but its length must not, or the sizes would
  // disagree.
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(get.body.size()));
  EXPECT_TRUE(head.body.empty());
  // Body bytes wrongly sent after the HEAD would be read as the start of this answer.
  EXPECT_EQ(c.Get("/app.css").body, "0123456789") << "the connection goes on after the HEAD";
}

// A file answer goes out whole, its header and its bytes, whether the
// handler ran on the loop or on a worker, ranged or not, one after another
// on a kept-alive connection.
TEST(Files, GoOutWholeFromTheLoopAndFromWorkers) {
  testutil::TempDir dir;
  const std::string data = testing::Pattern(3 << 20, 4);
  std::ofstream(dir / "big.bin", std::ios::binary) << data;
  auto fs = DirFS(dir.path());
  ServerOptions o;
  // The path picks where the handler runs: "/loop" on the loop, "/pool" on a worker. The file
  // served is the same for both.
  o.nonblocking = [](const Request& r) { return r.path == "/loop"; };
  Running s(
      [&](ResponseWriter& w, Request& r) {
        ServeContent(w, r, "big.bin", std::nullopt, std::move(*fs->Open("big.bin")));
      },
      o);
  Client c(s.addr());
  struct Case {
    const char* range;  // "" for none
    int status;
    std::string body;
  } cases[] = {
      {"", 200, data},
      {"bytes=1000000-1065535", 206, data.substr(1000000, 65536)},
      {"bytes=0-0", 206, data.substr(0, 1)},
      {"bytes=-10", 206, data.substr(data.size() - 10)},
  };
  for (const char* path : {"/loop", "/pool"})
    for (const auto& tc : cases) {
      SCOPED_TRACE(fmt::format("{} {}", path, tc.range));
      // Tests the first character: an empty string starts with its terminator, so no Range header
      // is sent.
      std::string range = *tc.range ? fmt::format("Range: {}\r\n", tc.range) : "";
      c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n{}\r\n", path, range));
      auto r = c.Read();
      EXPECT_EQ(r.status, tc.status);
      // Compared as a bool so that a failure prints the size received, not 3 MiB of data.
      EXPECT_TRUE(r.body == tc.body) << r.body.size() << " bytes";
    }
}

// The file above the root really exists, so its refusal comes from the name, not from absence.
// "x/../a.txt" is refused although it would resolve to a file inside the root.
TEST(FS, NamesStayInsideTheirTree) {
  testutil::TempDir dir;
  std::filesystem::create_directory(dir.path() / "inner");
  std::ofstream(dir.path() / "secret") << "x";
  std::ofstream(dir.path() / "inner" / "a.txt") << "a";
  auto fs = DirFS(dir.path() / "inner");
  EXPECT_TRUE(fs->Open("a.txt"));
  for (auto bad : {"../secret", "/etc/passwd", "", ".", "a.txt/", "x/../a.txt"}) {
    auto f = fs->Open(bad);
    // Stops here on an unexpected success, since the next line reads the error.
    ASSERT_FALSE(f) << bad;
    EXPECT_TRUE(f.error().Is(ErrNotExist())) << bad;
  }

  static const embed::File kFiles[] = {{"release/builds/frontend.js", "let a;"}, {"release/public/icon.svg", "<svg/>"}};
  embed::Tree tree(kFiles);
  // Names are now relative to the prefix: "frontend.js" finds "release/builds/frontend.js", while
  // icon.svg lies in a sibling folder and stays out of reach, even through "..".
  auto builds = EmbedFS(tree, "release/builds");
  auto js = builds->Open("frontend.js");
  ASSERT_TRUE(js);
  EXPECT_EQ((*js)->Size(), 6u);
  EXPECT_FALSE((*js)->ModTime());
  EXPECT_FALSE(builds->Open("icon.svg"));
  EXPECT_FALSE(builds->Open("../public/icon.svg"));
}

TEST(FS, TypesByExtension) {
  struct Case {
    std::string name, type;
  };
  // A name without an extension and one with an unknown extension both give the empty string.
  Case cases[] = {{"a.JS", "text/javascript; charset=utf-8"}, {"x.woff2", "font/woff2"}, {"f.svg", "image/svg+xml"},
                  {"p.json", "application/json"},           {"d.bin", "application/octet-stream"},
                  {"noext", ""},                             {"x.unknown", ""}};
  for (const auto& c : cases) EXPECT_EQ(TypeByExtension(c.name), c.type) << c.name;
}

// Unpacks a whole gzip stream in 4096-byte steps. A damaged or truncated stream ends the loop with
// a code other than Z_STREAM_END, and the "corrupt: " prefix then makes the caller's comparison
// fail while showing what was recovered.
std::string Gunzip(std::string_view in) {
  z_stream z{};
  // 15 is the largest window; adding 16 makes zlib expect a gzip header and trailer.
  inflateInit2(&z, 15 + 16);
  // zlib declares its input pointer non-const by default, but inflate does not write through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  std::string out;
  char buf[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // avail_out is the space left over, so the difference is what this round produced.
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "corrupt: " + out;
}

TEST(Gzip, CompressesIntoTheResponseAndReusesEncoders) {
  std::string json = "[";
  for (int i = 0; i < 5000; ++i) json += fmt::format("{{\"id\":{}}},", i);
  // The final 0 follows the last object's comma, which keeps the array valid JSON.
  json += "0]";
  Running s([&](ResponseWriter& w, Request&) {
    // Set before the first write, since the flush below sends the response's headers out.
    w.header().Set("Content-Type", "application/json");
    w.header().Set("Content-Encoding", "gzip");
    auto gz = GzipWriters().Get(&w);
    EXPECT_TRUE(gz->Write(std::string_view(json).substr(0, 100)));
    EXPECT_TRUE(gz->Flush());  // a flushed part is complete for the client
    EXPECT_TRUE(gz->Write(std::string_view(json).substr(100)));
    // Writes the gzip trailer, without which Gunzip would not reach the end of the stream; it must
    // come before the encoder is handed back.
    EXPECT_TRUE(gz->Close());
    GzipWriters().Put(std::move(gz));
  });
  Client c(s.addr());
  // The second request can receive the encoder the first one put back, so state left over from the
  // first stream would spoil this output.
  for (int i = 0; i < 2; ++i) {
    auto r = c.Get("/");
    EXPECT_EQ(r.header.Get("Content-Encoding"), "gzip");
    EXPECT_LT(r.body.size(), json.size() / 4);
    EXPECT_EQ(Gunzip(r.body), json);
  }
}

}  // namespace
}  // namespace velmo::http
