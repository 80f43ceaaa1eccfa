// The reader against two others, GMime and Python's email package, over
// messages nobody here wrote: Python's own e-mail test data, SpamAssassin's
// samples, and odd messages that Python's email package makes. Each reader's
// facts are laid out alike (the helpers choose bodies and attachments from
// the parts by this reader's rules), put through this reader's own shaping
// of texts, and compared field by field. Where this reader differs on
// purpose the difference is listed below with its reason; any other
// difference, or a listed one that no longer occurs, fails.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "emails/emails.hpp"
#include "emails/internal.hpp"
#include "testutil/testutil.hpp"

namespace velmo::emails {
namespace {

namespace fs = std::filesystem;

using Dump = std::map<std::string, std::string>;  // field to value; attachments under "attachments"

std::string escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescaped(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char c = s[++i];
    out += c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
  }
  return out;
}

std::string digestHex(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

std::string party(const Address& a) { return a.Name + " <" + a.Address + ">"; }

// A helper's address list, each mailbox's name shaped as this reader shapes
// display names.
std::string shapedList(std::string_view list) {
  std::string out;
  size_t start = 0;
  while (start <= list.size() && !list.empty()) {
    size_t semi = list.find("; ", start);
    std::string_view one = list.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
    size_t lt = one.rfind(" <");
    std::string name(lt == std::string_view::npos ? one : one.substr(0, lt));
    std::string rest(lt == std::string_view::npos ? "" : one.substr(lt));
    if (!out.empty()) out += "; ";
    out += clip(oneLine(name), 200) + rest;
    if (semi == std::string_view::npos) break;
    start = semi + 2;
  }
  return out;
}

Dump readDump(const std::string& text) {
  Dump d;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::string key = line.substr(0, tab), value = unescaped(line.substr(tab + 1));
    if (key == "attachment") {
      // name, type, size, digest: the name shaped as this reader shapes it.
      std::string_view rest = std::string_view(line).substr(tab + 1);
      size_t t2 = rest.find('\t');
      d["attachments"] += clip(oneLine(unescaped(rest.substr(0, t2))), 255) + "|" +
                          std::string(rest.substr(t2 + 1)) + "\n";
      continue;
    }
    if (key == "subject") value = clip(oneLine(value), 998);
    if (key == "message_id") value = messageID(value);
    if (key == "from" || key == "to" || key == "cc") value = shapedList(value);
    if (key == "text" || key == "html") value = normalize(value);
    d[key] = value;
  }
  return d;
}

Dump ours(const std::string& raw) {
  Dump d;
  auto parsed = parseOne(raw);
  if (!parsed) {
    d["error"] = "not a message";
    return d;
  }
  const Message& m = *parsed;
  d["message_id"] = m.MessageID;
  d["subject"] = m.Subject;
  d["from"] = m.From ? party(*m.From) : "";
  auto list = [](const std::vector<Address>& l) {
    std::string out;
    for (const auto& a : l) out += (out.empty() ? "" : "; ") + party(a);
    return out;
  };
  d["to"] = list(m.To);
  d["cc"] = list(m.Cc);
  d["date"] = m.Date ? fmt::format("{} {}", UnixMillis(m.Date->At) / 1000, m.Date->Offset) : "";
  d["text"] = m.Text;
  d["html"] = normalize(m.HTML);
  for (const auto& a : m.Attachments) {
    bool message = a.ContentType == "message/rfc822";
    d["attachments"] += fmt::format("{}|{}\t{}\t{}\n", escaped(a.Filename), a.ContentType,
                                    message ? "-" : std::to_string(a.Data.size()), message ? "-" : digestHex(a.Data));
  }
  return d;
}

// A difference this reader makes on purpose.
struct Known {
  std::string file;    // the message's file name
  std::string field;   // the field that differs
  std::string reader;  // "gmime" or "python"
  std::string reason;
};

const std::vector<Known>& known() {
  static const std::vector<Known> k = {
#include "difftest/known.inc"
  };
  return k;
}

std::vector<fs::path> corpus(const fs::path& odd) {
  std::vector<fs::path> files;
  auto add = [&](const fs::path& dir, std::string_view prefix, std::string_view ext) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && name.ends_with(ext)) files.push_back(e.path());
    }
  };
  add("/usr/lib/python3.11/test/test_email/data", "msg_", ".txt");
  add("/usr/share/doc/spamassassin/examples", "sample-", ".txt");
  add(odd, "", ".eml");
  std::sort(files.begin(), files.end());
  return files;
}

TEST(Corpus, AgainstGMimeAndPython) {
#ifndef VELMO_GMIME_DUMP
  GTEST_SKIP() << "GMime is not installed";
#else
  if (!testutil::Have("python3")) GTEST_SKIP() << "python3 is missing";
  fs::path dir = testutil::SourceDir() / "internal/emails/difftest";
  testutil::TempDir odd;
  testutil::Shell("python3 " + (dir / "make_odd.py").string() + " " + odd.path().string());
  auto files = corpus(odd.path());
  if (files.size() < 12) GTEST_SKIP() << "the corpus is not installed (libpython3.11-testsuite, spamassassin)";

  // Python starts slowly: one run reads every file.
  std::string all;
  for (const auto& file : files) all += " '" + file.string() + "'";
  std::map<std::string, std::string> python;
  {
    std::istringstream in(testutil::Shell("python3 " + (dir / "python_dump.py").string() + all));
    std::string line, current;
    while (std::getline(in, line)) {
      if (line.starts_with("file\t")) {
        current = unescaped(line.substr(5));
      } else {
        python[current] += line + "\n";
      }
    }
  }

  std::set<std::string> seen;  // "file field reader" of the differences met
  size_t compared = 0;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    Dump mine = ours(raw);
    std::string name = file.filename().string();
    for (const std::string reader : {"gmime", "python"}) {
      Dump theirs = readDump(reader == "gmime"
                                 ? testutil::Shell(std::string(VELMO_GMIME_DUMP) + " '" + file.string() + "'")
                                 : python[file.string()]);
      ASSERT_FALSE(theirs.empty()) << reader << " read nothing of " << name;
      // Text that this reader takes from the HTML body when there is no
      // text part.
      if (theirs["text"].empty() && !theirs["html"].empty()) theirs["text"] = normalize(HTMLText(theirs["html"]));
      std::set<std::string> fields;
      for (const auto& [k, v] : mine) fields.insert(k);
      for (const auto& [k, v] : theirs) fields.insert(k);
      for (const auto& f : fields) {
        if (mine[f] == theirs[f]) continue;
        bool listed = std::any_of(known().begin(), known().end(), [&](const Known& k) {
          return k.file == name && k.field == f && k.reader == reader;
        });
        seen.insert(name + " " + f + " " + reader);
        EXPECT_TRUE(listed) << name << ": " << f << " differs from " << reader << "\n  ours:   " << escaped(mine[f])
                            << "\n  theirs: " << escaped(theirs[f]);
      }
    }
    ++compared;
  }
  for (const auto& k : known()) {
    EXPECT_TRUE(seen.contains(k.file + " " + k.field + " " + k.reader))
        << "listed difference no longer occurs: " << k.file << " " << k.field << " " << k.reader;
  }
  EXPECT_GE(compared, files.size());
#endif
}

}  // namespace
}  // namespace velmo::emails
