// Which systemd service runs the server: the unit files read the way
// systemd reads them (a unit in an earlier folder hides one of the same
// name later, drop-ins apply in name order), for ExecStart, User,
// Environment and EnvironmentFile.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "update/install.hpp"

namespace velmo::update {

namespace fs = std::filesystem;

namespace {

// The casts matter: isspace is undefined for a negative char, which bytes outside ASCII can be.
std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// Words of a systemd value: blank-separated, each optionally in double or
// single quotes (with backslash escapes inside double quotes).
std::vector<std::string> words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size()) break;
    // Quoted and bare parts that touch make one word: A="b c"d becomes A=b cd. An empty pair of
    // quotes gives an empty word.
    std::string w;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) {
      char c = s[i];
      if (c == '"' || c == '\'') {
        ++i;
        while (i < s.size() && s[i] != c) {
          // Only double quotes treat a backslash as an escape; between single quotes it is kept as
          // it stands.
          if (c == '"' && s[i] == '\\' && i + 1 < s.size()) ++i;
          w += s[i++];
        }
        // Steps over the closing quote. When the quote is never closed, i ends past the text,
        // which the bounds checks of the outer loops take as the end.
        ++i;
      } else if (c == '\\' && i + 1 < s.size()) {
        w += s[i + 1];
        i += 2;
      } else {
        w += c;
        ++i;
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

// What one unit's files add up to. The same object goes through parseFile for the unit and then
// for each drop-in, so later settings replace or extend earlier ones.
struct Parsed {
  std::optional<std::string> execStart;
  std::optional<std::string> user;
  std::vector<std::string> environment;  // "NAME=value"
  std::vector<std::string> envFiles;     // optional "-" in front
};

// Adds one file's [Service] settings to p. The section starts out empty for each file, so a
// drop-in needs its own [Service] heading. A file that can't be opened adds nothing.
void parseFile(const fs::path& file, Parsed& p) {
  std::ifstream in(file);
  std::string line, logical;
  std::string section;
  auto handle = [&](const std::string& raw) {
    std::string l = trim(raw);
    if (l.empty() || l[0] == '#' || l[0] == ';') return;
    if (l.front() == '[' && l.back() == ']') {
      section = l.substr(1, l.size() - 2);
      return;
    }
    if (section != "Service") return;
    auto eq = l.find('=');
    if (eq == std::string::npos) return;
    std::string key = trim(l.substr(0, eq)), value = trim(l.substr(eq + 1));
    if (key == "ExecStart") {
      // The last ExecStart wins, and an empty one takes back those before it; a unit left without
      // any is passed over by FindUnit.
      p.execStart = value.empty() ? std::nullopt : std::optional(value);
    } else if (key == "User") {
      p.user = value;
    } else if (key == "Environment") {
      // An empty value drops the variables gathered so far. It has no words, so the loop after it
      // adds nothing.
      if (value.empty()) p.environment.clear();
      for (auto& w : words(value)) p.environment.push_back(w);
    } else if (key == "EnvironmentFile") {
      if (value.empty())
        p.envFiles.clear();
      else
        p.envFiles.push_back(value);
    }
  };
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\\') {
      // A backslash at the end joins the next line with a blank in its place, so a setting split
      // over several lines reaches handle as one.
      logical += line.substr(0, line.size() - 1) + " ";
      continue;
    }
    handle(logical + line);
    logical.clear();
  }
  // The file ended on a continued line; what was gathered still counts.
  if (!logical.empty()) handle(logical);
}

// The program an ExecStart line runs.
std::string execProgram(std::string_view value) {
  // Strips the marks systemd allows before the path, in any number: "-/usr/bin/velmo serve" gives
  // /usr/bin/velmo.
  while (!value.empty() && std::string_view("@-:+!").find(value.front()) != std::string_view::npos)
    value.remove_prefix(1);
  auto w = words(value);
  return w.empty() ? "" : w[0];
}

// Merges NAME=value lines into env, replacing names already there. False means the file couldn't
// be opened or reading broke off; in the second case the lines read before that stay in env.
bool readEnvFile(const std::string& path, std::map<std::string, std::string, std::less<>>& env) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::string l = trim(line);
    if (l.empty() || l[0] == '#' || l[0] == ';') continue;
    if (l.starts_with("export ")) l = trim(l.substr(7));
    auto eq = l.find('=');
    if (eq == std::string::npos) continue;
    std::string value = trim(l.substr(eq + 1));
    // Removes one matching pair of quotes. The length check keeps a lone quote from counting as
    // both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    env[trim(l.substr(0, eq))] = value;
  }
  return !in.bad();
}

// Follows links, so a program and a link to it compare equal. A path that can't be resolved is
// returned unchanged and compared as text.
std::string canonical(const std::string& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  return ec ? p : c.string();
}

}  // namespace

std::string SystemdUnit::Shown() const {
  std::string_view u = Unit;
  if (u.ends_with(".service")) u.remove_suffix(8);
  return std::string(u);
}

// The order is the precedence: FindUnit lets a file in an earlier folder hide one of the same name
// in a later one.
std::vector<std::string> UnitFolders() {
  return {"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system", "/lib/systemd/system",
          "/usr/lib/systemd/system"};
}

// Gives the first unit, by name, whose ExecStart program resolves to the same file as program.
// Folders that can't be listed are passed over.
std::optional<SystemdUnit> FindUnit(const std::string& program, const std::vector<std::string>& folders) {
  std::string want = canonical(program);
  std::set<std::string> seen;
  std::vector<std::pair<std::string, fs::path>> units;  // name, the file that counts
  for (const auto& folder : folders) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (!name.ends_with(".service") || name.find('@') != std::string::npos) continue;
      // The name is noted before the file type is checked, so a masked unit also hides the real
      // one in a later folder.
      if (!seen.insert(name).second) continue;
      std::error_code fe;
      if (!fs::is_regular_file(it->path(), fe)) continue;  // a link to /dev/null masks the unit
      units.emplace_back(name, it->path());
    }
  }
  std::sort(units.begin(), units.end());
  for (const auto& [name, file] : units) {
    Parsed p;
    parseFile(file, p);
    std::vector<fs::path> dropins;
    std::set<std::string> dropNames;
    for (const auto& folder : folders) {
      std::error_code ec;
      for (fs::directory_iterator it(fs::path(folder) / (name + ".d"), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".conf" && dropNames.insert(it->path().filename().string()).second)
          dropins.push_back(it->path());
    }
    // Sorted by file name alone, since drop-ins from different folders apply as one list:
    // 10-a.conf comes before 20-b.conf wherever each lies.
    std::sort(dropins.begin(), dropins.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
    for (const auto& d : dropins) parseFile(d, p);
    if (!p.execStart) continue;
    std::string exe = execProgram(*p.execStart);
    if (exe.empty() || canonical(exe) != want) continue;

    SystemdUnit u;
    u.Unit = name;
    u.Exe = exe;
    u.User = p.user.value_or("");
    // Environment goes in first and the files after it, so a variable set in both takes the file's
    // value.
    for (const auto& kv : p.environment)
      if (auto eq = kv.find('='); eq != std::string::npos) u.Env[kv.substr(0, eq)] = kv.substr(eq + 1);
    for (std::string f : p.envFiles) {
      bool optional = f.starts_with("-");
      if (optional) f = f.substr(1);
      std::error_code ec;
      // Only a file known to be absent is skipped. If exists itself fails, the file goes on to
      // readEnvFile and is listed in Unread when it can't be opened.
      if (optional && !fs::exists(f, ec) && !ec) continue;
      if (!readEnvFile(f, u.Env)) u.Unread.push_back(f);
    }
    return u;
  }
  return std::nullopt;
}

}  // namespace velmo::update
