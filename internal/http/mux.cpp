#include <algorithm>
#include <set>
#include <stdexcept>

#include "http/http.hpp"

namespace velmo::http {

namespace {

enum class SegKind { Literal, Wild, Multi, End };

struct Seg {
  SegKind kind;
  std::string text;  // the literal, or the wildcard's name
};

struct Route {
  std::string pattern;
  std::string method;  // empty: any method
  std::vector<Seg> segs;
  Handler handler;
};

int Rank(SegKind k) {
  switch (k) {
    case SegKind::Literal:
    case SegKind::End: return 3;
    case SegKind::Wild: return 2;
    case SegKind::Multi: return 1;
  }
  return 0;
}

bool ValidName(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

Route Parse(std::string_view pattern) {
  auto bad = [&](std::string_view why) {
    throw std::invalid_argument("http: bad route pattern \"" + std::string(pattern) + "\": " + std::string(why));
  };
  Route r;
  r.pattern = std::string(pattern);
  std::string_view rest = pattern;
  auto blank = rest.find_first_of(" \t");
  if (blank != std::string_view::npos) {
    r.method = std::string(rest.substr(0, blank));
    rest = rest.substr(blank);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  }
  if (rest.empty() || rest.front() != '/') bad("the path must begin with \"/\"");
  rest.remove_prefix(1);
  std::set<std::string> names;
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg.empty()) {
      if (!last) bad("empty segment");
      r.segs.push_back({SegKind::Multi, ""});  // trailing slash: everything below
      break;
    }
    if (seg.front() == '{') {
      if (seg.back() != '}') bad("a wildcard must fill its whole segment");
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (!last) bad("{$} must end the pattern");
        r.segs.push_back({SegKind::End, ""});
        break;
      }
      bool multi = name.ends_with("...");
      if (multi) name.remove_suffix(3);
      if (!ValidName(name)) bad("bad wildcard name");
      if (!names.insert(std::string(name)).second) bad("duplicate wildcard name");
      if (multi) {
        if (!last) bad("a {name...} wildcard must end the pattern");
        r.segs.push_back({SegKind::Multi, std::string(name)});
        break;
      }
      r.segs.push_back({SegKind::Wild, std::string(name)});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) bad("a wildcard must fill its whole segment");
      auto lit = Unescape(seg, false);
      if (!lit) bad("bad escape");
      r.segs.push_back({SegKind::Literal, *lit});
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  return r;
}

// The request path split at "/" (after the leading one), still escaped.
std::vector<std::string_view> SplitPath(std::string_view p) {
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (true) {
    auto slash = p.find('/');
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p = p.substr(slash + 1);
  }
  return out;
}

std::string Decode(std::string_view seg) {
  auto d = Unescape(seg, false);
  return d ? *d : std::string(seg);
}

bool MatchPath(const Route& r, const std::vector<std::string_view>& segs,
               std::vector<std::pair<std::string, std::string>>* values) {
  std::size_t i = 0;
  for (const Seg& s : r.segs) {
    switch (s.kind) {
      case SegKind::Literal:
        if (i >= segs.size() || Decode(segs[i]) != s.text) return false;
        ++i;
        break;
      case SegKind::Wild:
        if (i >= segs.size() || segs[i].empty()) return false;
        if (values) values->emplace_back(s.text, Decode(segs[i]));
        ++i;
        break;
      case SegKind::Multi: {
        if (i >= segs.size()) return false;
        if (values && !s.text.empty()) {
          std::string rest;
          for (std::size_t j = i; j < segs.size(); ++j) {
            if (j > i) rest += '/';
            rest += Decode(segs[j]);
          }
          values->emplace_back(s.text, std::move(rest));
        }
        return true;
      }
      case SegKind::End:
        return i + 1 == segs.size() && segs[i].empty();
    }
  }
  return i == segs.size();
}

// 2: the pattern names this method; 1: a GET pattern answering HEAD; 0: any
// method; -1: does not apply.
int MethodRank(const Route& r, std::string_view method) {
  if (r.method.empty()) return 0;
  if (r.method == method) return 2;
  if (r.method == "GET" && method == "HEAD") return 1;
  return -1;
}

// Negative when a is more specific than b.
int Compare(const Route& a, const Route& b, std::string_view method) {
  std::size_t n = std::min(a.segs.size(), b.segs.size());
  for (std::size_t i = 0; i < n; ++i) {
    int ra = Rank(a.segs[i].kind), rb = Rank(b.segs[i].kind);
    if (ra != rb) return rb - ra;
  }
  if (a.segs.size() != b.segs.size()) return a.segs.size() > b.segs.size() ? -1 : 1;
  return MethodRank(b, method) - MethodRank(a, method);
}

// A path cleaned as the standard library does: "." and ".." resolved,
// repeated slashes removed, the trailing slash kept.
std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::vector<std::string_view> parts;
  std::string_view rest = p;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out = "/";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  bool trailing = p.back() == '/' || p.ends_with("/.") || p.ends_with("/..");
  if (trailing && out != "/") out += '/';
  return out;
}

}  // namespace

struct Mux::Impl {
  std::vector<Route> routes;

  const Route* Find(std::string_view method, const std::vector<std::string_view>& segs) const {
    const Route* best = nullptr;
    for (const Route& r : routes) {
      if (MethodRank(r, method) < 0 || !MatchPath(r, segs, nullptr)) continue;
      if (!best || Compare(r, *best, method) < 0) best = &r;
    }
    return best;
  }

  static bool Exact(const Route& r, std::string_view path) {
    if (r.segs.back().kind != SegKind::Multi) return true;
    if (path.empty() || path.back() != '/') return false;
    return r.segs.size() == std::size_t(std::count(path.begin(), path.end(), '/'));
  }

  void Serve(ResponseWriter& w, Request& r) const {
    if (r.target == "*") {
      w.header().Set("Connection", "close");
      w.WriteHeader(400);
      return;
    }
    std::string query = r.raw_query.empty() ? "" : "?" + r.raw_query;
    if (r.method != "CONNECT") {
      std::string clean = CleanPath(r.path);
      if (clean != r.path) {
        Redirect(w, r, PathForURL(clean) + query, 301);
        return;
      }
    }
    std::string_view raw = r.raw_path.empty() ? std::string_view(r.path) : std::string_view(r.raw_path);
    auto segs = SplitPath(raw);
    const Route* route = Find(r.method, segs);
    if ((!route || !Exact(*route, r.path)) && !r.path.ends_with('/')) {
      std::string slashed = std::string(raw) + "/";
      const Route* other = Find(r.method, SplitPath(slashed));
      if (other && Exact(*other, r.path + "/")) {
        Redirect(w, r, slashed + query, 301);
        return;
      }
    }
    if (!route) {
      std::set<std::string> allow;
      for (const Route& x : routes)
        if (!x.method.empty() && MatchPath(x, segs, nullptr)) {
          allow.insert(x.method);
          if (x.method == "GET") allow.insert("HEAD");
        }
      if (!allow.empty()) {
        std::string list;
        for (const auto& m : allow) list += (list.empty() ? "" : ", ") + m;
        w.header().Set("Allow", list);
        TextError(w, "Method Not Allowed", 405);
        return;
      }
      NotFound(w, r);
      return;
    }
    std::vector<std::pair<std::string, std::string>> values;
    MatchPath(*route, segs, &values);
    for (auto& [k, v] : values) r.SetPathValue(k, std::move(v));
    route->handler(w, r);
  }

  // Escapes what a cleaned, decoded path needs escaped to be a URL path again.
  static std::string PathForURL(std::string_view p) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : p) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("-_.~/!$&'()*+,;=:@").find(c) != std::string_view::npos;
      if (keep) {
        out += c;
      } else {
        auto u = static_cast<unsigned char>(c);
        out += '%';
        out += kHex[u >> 4];
        out += kHex[u & 15];
      }
    }
    return out;
  }
};

Mux::Mux() : impl_(std::make_shared<Impl>()) {}

void Mux::Handle(std::string_view pattern, Handler h) {
  if (!h) throw std::invalid_argument("http: nil handler for \"" + std::string(pattern) + "\"");
  Route r = Parse(pattern);
  for (const Route& x : impl_->routes) {
    if (x.method != r.method || x.segs.size() != r.segs.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < x.segs.size() && same; ++i)
      same = x.segs[i].kind == r.segs[i].kind &&
             (x.segs[i].kind != SegKind::Literal || x.segs[i].text == r.segs[i].text);
    if (same)
      throw std::invalid_argument("http: pattern \"" + r.pattern + "\" conflicts with \"" + x.pattern + "\"");
  }
  r.handler = std::move(h);
  impl_->routes.push_back(std::move(r));
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const { impl_->Serve(w, r); }

Handler Mux::AsHandler() const {
  return [impl = impl_](ResponseWriter& w, Request& r) { impl->Serve(w, r); };
}

}  // namespace velmo::http
