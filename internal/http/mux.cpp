#include <algorithm>
#include <memory>
#include <set>
#include <span>
#include <stdexcept>

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include "base/hash.hpp"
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
  RouteOptions options;
};

bool ValidWildcardName(std::string_view s) {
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
      if (!ValidWildcardName(name)) bad("bad wildcard name");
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

// A request path's segments; most paths have few.
using Segments = boost::container::small_vector<std::string_view, 8>;

// The request path split at "/" (after the leading one), still escaped.
Segments SplitPath(std::string_view p) {
  Segments out;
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

// 2: the pattern names this method; 1: a GET pattern answering HEAD; 0: any
// method; -1: does not apply.
int MethodRank(const Route& r, std::string_view method) {
  if (r.method.empty()) return 0;
  if (r.method == method) return 2;
  if (r.method == "GET" && method == "HEAD") return 1;
  return -1;
}

// The routes as a tree of path segments. A node stands for the segments
// before it; the routes kept at a node share their whole path and differ
// only in method.
struct Node {
  boost::unordered_flat_map<std::string, std::unique_ptr<Node>, StringHash, std::equal_to<>> literals;
  std::unique_ptr<Node> wild;
  std::vector<Route> end;    // "{$}" follows
  std::vector<Route> multi;  // "{name...}" or a trailing slash follows
  std::vector<Route> here;   // the pattern ends here
};

// Calls `visit` with each list of routes whose path matches segs[i...],
// the more specific first (a literal segment before a wildcard before the
// rest of the path), until it returns true.
template <class Visit>
bool Walk(const Node& n, std::span<const std::string_view> segs, std::size_t i, Visit& visit) {
  if (i == segs.size()) return !n.here.empty() && visit(n.here);
  std::string_view seg = segs[i];
  if (seg.empty()) {
    if (i + 1 == segs.size() && !n.end.empty() && visit(n.end)) return true;
  } else {
    std::string decoded;
    std::string_view literal = seg;
    if (seg.find('%') != std::string_view::npos) literal = decoded = Decode(seg);
    auto it = n.literals.find(literal);
    if (it != n.literals.end() && Walk(*it->second, segs, i + 1, visit)) return true;
    if (n.wild && Walk(*n.wild, segs, i + 1, visit)) return true;
  }
  return !n.multi.empty() && visit(n.multi);
}

// Sets the values of the wildcards of `r`, which matches `segs`.
void SetPathValues(const Route& r, const Segments& segs, Request& req) {
  for (std::size_t i = 0; i < r.segs.size(); ++i) {
    const Seg& s = r.segs[i];
    if (s.kind == SegKind::Wild) req.SetPathValue(s.text, Decode(segs[i]));
    if (s.kind != SegKind::Multi || s.text.empty()) continue;
    std::string rest;
    for (std::size_t j = i; j < segs.size(); ++j) {
      if (j > i) rest += '/';
      rest += Decode(segs[j]);
    }
    req.SetPathValue(s.text, std::move(rest));
  }
}

// Whether cleaning leaves the path as it is: it starts with "/" and has no
// empty, "." or ".." segment but a trailing slash.
bool IsClean(std::string_view p) {
  if (p.empty() || p.front() != '/') return false;
  for (std::size_t i = 1; i <= p.size();) {
    std::size_t end = std::min(p.find('/', i), p.size());
    std::string_view seg = p.substr(i, end - i);
    if (seg == "." || seg == ".." || (seg.empty() && end < p.size())) return false;
    i = end + 1;
  }
  return true;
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
  Node root;

  void Add(Route r) {
    Node* n = &root;
    for (const Seg& s : r.segs) {
      if (s.kind == SegKind::Literal) {
        auto& child = n->literals[s.text];
        if (!child) child = std::make_unique<Node>();
        n = child.get();
      } else if (s.kind == SegKind::Wild) {
        if (!n->wild) n->wild = std::make_unique<Node>();
        n = n->wild.get();
      }
    }
    auto kind = r.segs.back().kind;
    auto& list = kind == SegKind::End ? n->end : kind == SegKind::Multi ? n->multi : n->here;
    for (const Route& x : list)
      if (x.method == r.method)
        throw std::invalid_argument("http: pattern \"" + r.pattern + "\" conflicts with \"" + x.pattern + "\"");
    list.push_back(std::move(r));
  }

  // The most specific route for the method and path; with equal paths the
  // one naming the method beats GET answering HEAD beats any method.
  const Route* Find(std::string_view method, std::span<const std::string_view> segs) const {
    const Route* best = nullptr;
    int best_rank = -1;
    auto pick = [&](const std::vector<Route>& list) {
      for (const Route& r : list)
        if (int rank = MethodRank(r, method); rank > best_rank) {
          best_rank = rank;
          best = &r;
        }
      return best != nullptr;
    };
    Walk(root, segs, 0, pick);
    return best;
  }

  // The methods of the routes whose path matches, whatever their method.
  std::set<std::string> Allowed(std::span<const std::string_view> segs) const {
    std::set<std::string> allow;
    auto collect = [&](const std::vector<Route>& list) {
      for (const Route& x : list) {
        if (x.method.empty()) continue;
        allow.insert(x.method);
        if (x.method == "GET") allow.insert("HEAD");
      }
      return false;
    };
    Walk(root, segs, 0, collect);
    return allow;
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
    auto query = [&] { return r.raw_query.empty() ? std::string() : "?" + r.raw_query; };
    if (r.method != "CONNECT" && !IsClean(r.path)) {
      std::string clean = CleanPath(r.path);
      if (clean != r.path) {
        Redirect(w, r, PathForURL(clean) + query(), 301);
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
        Redirect(w, r, slashed + query(), 301);
        return;
      }
    }
    if (!route) {
      auto allow = Allowed(segs);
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
    if (r.admitting && !route->options.admits) return;  // admitted: it runs once its body is here
    SetPathValues(*route, segs, r);
    route->handler(w, r);
  }

  bool NonBlocking(const Request& r) const {
    if (r.target == "*" || (r.method != "CONNECT" && !IsClean(r.path) && CleanPath(r.path) != r.path)) return false;
    std::string_view raw = r.raw_path.empty() ? std::string_view(r.path) : std::string_view(r.raw_path);
    const Route* route = Find(r.method, SplitPath(raw));
    return route && Exact(*route, r.path) && route->options.nonblocking;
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

void Mux::Handle(std::string_view pattern, Handler h, RouteOptions o) {
  if (!h) throw std::invalid_argument("http: nil handler for \"" + std::string(pattern) + "\"");
  Route r = Parse(pattern);
  r.handler = std::move(h);
  r.options = o;
  impl_->Add(std::move(r));
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const { impl_->Serve(w, r); }

bool Mux::NonBlocking(const Request& r) const { return impl_->NonBlocking(r); }

Handler Mux::AsHandler() const {
  return [impl = impl_](ResponseWriter& w, Request& r) { impl->Serve(w, r); };
}

}  // namespace velmo::http
