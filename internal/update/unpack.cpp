// Programs out of a release archive: gzip through zlib, and a tar reader of
// our own that knows the entry types and names it must judge.
#include <zlib.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "update/client.hpp"

namespace velmo::update {

namespace {

// 300 MiB, for each wanted file once decompressed.
constexpr std::uint64_t kProgramLimit = 314572800;

// The archive decompressed as it is read.
class Gunzip {
 public:
  // Points zlib at the caller's bytes without copying them, so the archive must outlive this
  // object. 16 + MAX_WBITS makes zlib expect a gzip header and trailer.
  explicit Gunzip(std::string_view in) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = uInt(in.size());
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~Gunzip() { inflateEnd(&z_); }
  // The zlib state belongs to one object; a copy would release it a second time.
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Exactly n bytes into out (appended; null: skipped). Reading at the very
  // end of the stream gives false with no error.
  Status Read(std::uint64_t n, std::string* out, bool& eof) {
    eof = false;
    char buf[65536];
    std::uint64_t got = 0;
    while (got < n) {
      if (!ok_) return Fail("gzip: invalid header");
      if (ended_) {
        // The end is clean only if this call has read nothing yet. Ending part way through n bytes
        // means a cut-off archive.
        if (got == 0) {
          eof = true;
          return {};
        }
        return Fail("unexpected EOF");
      }
      // Asks for no more than is still missing, so the stream stops exactly at n and the next call
      // starts on the following byte.
      uInt want = uInt(std::min<std::uint64_t>(sizeof buf, n - got));
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = want;
      int rc = inflate(&z_, Z_NO_FLUSH);
      uInt made = want - z_.avail_out;
      if (out) out->append(buf, made);
      got += made;
      if (rc == Z_STREAM_END) {
        // Another gzip member may follow.
        if (z_.avail_in > 0 && inflateReset(&z_) == Z_OK) continue;
        ended_ = true;
      } else if (rc == Z_BUF_ERROR && made == 0) {
        // Nothing came out and no input is left, though the gzip stream hasn't ended: the archive
        // is cut short.
        if (z_.avail_in == 0) return Fail("unexpected EOF");
      } else if (rc != Z_OK) {
        return Fail(std::string("gzip: ") + (z_.msg ? z_.msg : "invalid data"));
      }
    }
    return {};
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
};

// Reads a tar number in either form: big-endian binary when the first byte's top bit is set,
// otherwise octal digits ended by a NUL or a blank. "00000001000" gives 512, and a blank field
// gives 0.
Result<std::uint64_t> tarNumber(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
    std::uint64_t v = static_cast<unsigned char>(field[0]) & 0x7f;
    for (char c : field.substr(1)) {
      // Another byte shifts v by 8 bits, so v must still be below 2^55; the result then stays
      // below 2^63. The octal branch does the same with 2^60 and 3 bits.
      if (v >> 55) return Fail("archive/tar: invalid size");
      v = (v << 8) | static_cast<unsigned char>(c);
    }
    return v;
  }
  std::uint64_t v = 0;
  bool digits = false;
  for (char c : field) {
    if (c == '\0' || (c == ' ' && digits)) break;
    if (c == ' ' && !digits) continue;
    if (c < '0' || c > '7' || (v >> 60)) return Fail("archive/tar: invalid size");
    v = v * 8 + std::uint64_t(c - '0');
    digits = true;
  }
  return v;
}

// A field filled to its last byte has no NUL; find then gives npos and the whole field is taken.
std::string cString(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

// The "path" record of a pax extended header, when it has one.
std::optional<std::string> paxPath(std::string_view records) {
  // Each record is "length key=value" and a line feed, and the length counts the whole record, its
  // own digits included. "14 path=velmo" plus the line feed is 14 bytes: the blank is at 2, so the
  // text is the 14 - 2 - 2 = 10 bytes from 3. A later path replaces an earlier one, and a
  // malformed record ends the reading with what was found.
  std::optional<std::string> path;
  while (!records.empty()) {
    auto space = records.find(' ');
    if (space == std::string_view::npos) break;
    std::size_t len = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return path;
      len = len * 10 + std::size_t(c - '0');
    }
    // Keeps the subtraction below from wrapping and the record inside the data.
    if (len <= space + 1 || len > records.size()) break;
    std::string_view rec = records.substr(space + 1, len - space - 2);  // without the line feed
    if (rec.starts_with("path=")) path = std::string(rec.substr(5));
    records.remove_prefix(len);
  }
  return path;
}

// Archive errors share this sentence for the user; the detail goes along as the cause.
Error notATarGz(const Error& cause) { return NewProblem("The download isn't a .tar.gz.", cause); }

}  // namespace

Result<std::map<std::string, std::string, std::less<>>> UnpackFiles(std::string_view archive,
                                                                  std::span<const std::string_view> names) {
  Gunzip in(archive);
  std::map<std::string, std::string, std::less<>> files;
  // Set by an 'L' or 'x' entry and used up by the next ordinary one.
  std::optional<std::string> longName;
  bool eof = false;
  while (true) {
    std::string header;
    if (auto st = in.Read(512, &header, eof); !st) return Fail(notATarGz(st.error()));
    if (eof) break;
    if (header.find_first_not_of('\0') == std::string::npos) break;  // the end blocks
    // The checksum: the header's bytes summed with its own field as blanks.
    auto sum = tarNumber(std::string_view(header).substr(148, 8));
    unsigned long mine = 0;
    for (std::size_t i = 0; i < 512; ++i) mine += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
    if (!sum || *sum != mine) return Fail(notATarGz(Error::New("archive/tar: invalid header")));
    auto size = tarNumber(std::string_view(header).substr(124, 12));
    if (!size) return Fail(notATarGz(size.error()));
    char type = header[156];
    std::string name = cString(std::string_view(header).substr(0, 100));
    // Only this magic, with its NUL, says that a path prefix is stored at 345. A prefix "a/b" and
    // a name "c" make "a/b/c".
    if (std::string_view(header).substr(257, 6) == std::string_view("ustar\0", 6)) {
      std::string prefix = cString(std::string_view(header).substr(345, 155));
      if (!prefix.empty()) name = prefix + "/" + name;
    }
    // Data fills whole 512-byte blocks: 0 stays 0, 5 becomes 512 and 513 becomes 1024.
    std::uint64_t padded = (*size + 511) / 512 * 512;

    if (type == 'L' || type == 'x' || type == 'g') {  // a long name or pax records for the next entry
      // These entries are held in memory whole, so the size is checked before reading.
      if (*size > 1048576) return Fail(notATarGz(Error::New("archive/tar: header too long")));
      std::string data;
      if (auto st = in.Read(padded, &data, eof); !st || eof)
        return Fail(notATarGz(st ? Error::New("unexpected EOF") : st.error()));
      // Cuts off the block padding, which isn't part of the name or the records. The data of a 'g'
      // entry is read only to get past it.
      data.resize(*size);
      if (type == 'L') longName = cString(data);
      if (type == 'x')
        if (auto p = paxPath(data)) longName = *p;
      continue;
    }
    if (longName) name = *std::exchange(longName, std::nullopt);
    std::string_view bare = name;
    if (bare.starts_with("./")) bare.remove_prefix(2);
    if (type == '5' && bare.ends_with('/')) bare.remove_suffix(1);  // a folder is written "velmo/"
    if (std::find(names.begin(), names.end(), bare) != names.end()) {
      // A link, a folder, a second entry of the same name or a file over the limit ends the
      // unpacking with an error, before its data is read.
      if ((type != '0' && type != '\0') || files.contains(bare) || *size > kProgramLimit)
        return Fail(NewProblem(fmt::format("The download's {} isn't one plain file.", bare)));
      std::string data;
      if (auto st = in.Read(*size, &data, eof); !st || (eof && *size > 0))
        return Fail(notATarGz(st ? Error::New("unexpected EOF") : st.error()));
      // Skips the padding so that the next read starts on a header.
      if (auto st = in.Read(padded - *size, nullptr, eof); !st || (eof && padded > *size))
        return Fail(notATarGz(st ? Error::New("unexpected EOF") : st.error()));
      files.emplace(std::string(bare), std::move(data));
      continue;
    }
    // Unwanted entries are still decompressed, as there is no other way to reach the next header,
    // but their bytes aren't kept.
    if (auto st = in.Read(padded, nullptr, eof); !st || (eof && padded > 0))
      return Fail(notATarGz(st ? Error::New("unexpected EOF") : st.error()));
  }
  // Names that weren't found are simply absent, which is no error here; the caller has to look.
  return files;
}

Result<std::string> Unpack(std::string_view archive) {
  static constexpr std::string_view kProgram[] = {"velmo"};
  auto files = TRY(UnpackFiles(archive, kProgram));
  auto program = files.find("velmo");
  // An empty file is refused just like a missing one.
  if (program == files.end() || program->second.empty()) return Fail(NewProblem("The download has no velmo binary."));
  return std::move(program->second);
}

}  // namespace velmo::update
