/*
 * Routes requests by method and path. Handle parses a pattern into segments, refuses it when it
 * conflicts with an earlier route, and threads it into a tree with one level per segment.
 * ServeHTTP cleans the path, collects the tree's candidates and lets best pick the most specific
 * one; the conflict check is what makes that pick unique. It then redirects, answers 404 or 405,
 * or stores the wildcard values and runs the handler. Impl::pats owns the patterns, and the tree
 * holds plain pointers to them. Nothing here locks, so registration belongs before serving.
 */
#include "http/router.h"
#include "util/url.h"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <unordered_map>

namespace kr::http {

namespace {

struct Seg {
  enum class Kind { Lit, Wild, Multi } kind;
  std::string s;  // literal text (decoded) or wildcard name (empty: anonymous)
};

struct Pattern {
  std::string text, method;
  std::vector<Seg> segs;
  Handler h;
  size_t order = 0;  // registration order, to name the earliest conflict
  bool multi() const { return !segs.empty() && segs.back().kind == Seg::Kind::Multi; }
};

// How the requests matched by a first pattern relate to those of a second. Overlaps means that
// some are shared while each side also has its own.
enum class Rel { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

Rel inverse(Rel r) {
  if (r == Rel::MoreGeneral) return Rel::MoreSpecific;
  if (r == Rel::MoreSpecific) return Rel::MoreGeneral;
  return r;
}

// Joins the relations of two independent parts of a pattern. One disjoint part makes the whole
// disjoint, and opposite directions overlap: "/a/{x}" against "/{y}/b" is more specific, then more
// general.
Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::Equivalent: return r2;
    case Rel::Disjoint: return Rel::Disjoint;
    case Rel::Overlaps: return r2 == Rel::Disjoint ? Rel::Disjoint : Rel::Overlaps;
    default:
      if (r2 == Rel::Equivalent) return r1;
      if (r2 == inverse(r1)) return Rel::Overlaps;
      return r2;
  }
}

Rel compareSegs(const Seg& a, const Seg& b) {
  if (a.kind == Seg::Kind::Multi && b.kind == Seg::Kind::Multi) return Rel::Equivalent;
  if (a.kind == Seg::Kind::Multi) return Rel::MoreGeneral;
  if (b.kind == Seg::Kind::Multi) return Rel::MoreSpecific;
  if (a.kind == Seg::Kind::Wild && b.kind == Seg::Kind::Wild) return Rel::Equivalent;
  if (a.kind == Seg::Kind::Wild) return Rel::MoreGeneral;
  if (b.kind == Seg::Kind::Wild) return Rel::MoreSpecific;
  return a.s == b.s ? Rel::Equivalent : Rel::Disjoint;
}

// Compares segment by segment over the shared length; a longer path is then covered only when the
// shorter one ends in a Multi. "/a/" is more general than "/a/b/c", while "/a" and "/a/" are
// disjoint, since a Multi needs the slash before it.
Rel comparePaths(const Pattern& p1, const Pattern& p2) {
  if (p1.segs.size() != p2.segs.size() && !p1.multi() && !p2.multi()) return Rel::Disjoint;
  Rel rel = Rel::Equivalent;
  size_t n = std::min(p1.segs.size(), p2.segs.size());
  for (size_t i = 0; i < n; ++i) {
    rel = combine(rel, compareSegs(p1.segs[i], p2.segs[i]));
    if (rel == Rel::Disjoint) return rel;
  }
  if (p1.segs.size() == p2.segs.size()) return rel;
  if (p1.segs.size() < p2.segs.size() && p1.multi()) return combine(rel, Rel::MoreGeneral);
  if (p2.segs.size() < p1.segs.size() && p2.multi()) return combine(rel, Rel::MoreSpecific);
  return Rel::Disjoint;
}

// GET counts as more general than HEAD because methodServes lets a GET route answer HEAD; the two
// must agree.
Rel compareMethods(std::string_view m1, std::string_view m2) {
  if (m1 == m2) return Rel::Equivalent;
  if (m1.empty()) return Rel::MoreGeneral;
  if (m2.empty()) return Rel::MoreSpecific;
  if (m1 == "GET" && m2 == "HEAD") return Rel::MoreGeneral;
  if (m2 == "GET" && m1 == "HEAD") return Rel::MoreSpecific;
  return Rel::Disjoint;
}

// The paths first: every new route is checked against all before it, and
// nearly all pairs part at their paths' lengths or first segments.
Rel compare(const Pattern& p1, const Pattern& p2) {
  Rel paths = comparePaths(p1, p2);
  if (paths == Rel::Disjoint) return paths;
  Rel m = compareMethods(p1.method, p2.method);
  if (m == Rel::Disjoint) return m;
  return combine(m, paths);
}

bool methodServes(const std::string& pm, std::string_view method) {
  return pm.empty() || pm == method || (pm == "GET" && method == "HEAD");
}

[[noreturn]] void bad(std::string_view pattern, std::string_view why) {
  throw std::invalid_argument("router: pattern \"" + std::string(pattern) + "\": " + std::string(why));
}

Pattern parsePattern(std::string_view text) {
  Pattern p;
  p.text = std::string(text);
  std::string_view rest = text;
  size_t sp = rest.find(' ');
  if (sp != std::string_view::npos) {
    p.method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp + 1);
    if (p.method.empty()) bad(text, "empty method");
    for (char c : p.method)
      if (c <= ' ' || c >= 0x7f) bad(text, "bad method");
  }
  if (rest.empty() || rest[0] != '/') bad(text, "path must begin with /");
  rest.remove_prefix(1);
  std::set<std::string, std::less<>> names;
  while (!rest.empty()) {
    size_t sl = rest.find('/');
    std::string_view seg = rest.substr(0, sl);
    bool last = sl == std::string_view::npos;
    rest = last ? std::string_view{} : rest.substr(sl + 1);
    if (seg.empty()) bad(text, "empty segment");
    if (seg.front() == '{') {
      if (seg.back() != '}') bad(text, "bad wildcard");
      std::string_view name = seg.substr(1, seg.size() - 2);
      bool multi = name.size() > 3 && name.substr(name.size() - 3) == "...";
      if (multi) name.remove_suffix(3);
      if (name.empty() || name.find_first_of("{}/.") != std::string_view::npos) bad(text, "bad wildcard name");
      if (!names.emplace(name).second) bad(text, "duplicate wildcard name");
      if (multi && !last) bad(text, "{name...} must be last");
      p.segs.push_back({multi ? Seg::Kind::Multi : Seg::Kind::Wild, std::string(name)});
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) bad(text, "wildcard must be a whole segment");
      auto lit = PathUnescape(seg);
      if (!lit) bad(text, "bad escape");
      p.segs.push_back({Seg::Kind::Lit, std::move(*lit)});
    }
    if (last) break;
    // "/a/" becomes the literal a and an anonymous Multi, so it also matches "/a/b".
    if (rest.empty()) p.segs.push_back({Seg::Kind::Multi, ""});  // trailing slash: a subtree
  }
  if (p.segs.empty()) p.segs.push_back({Seg::Kind::Multi, ""});  // "/"
  return p;
}

// A clean escaped path split at its slashes; a trailing slash gives a last
// empty segment.
struct SplitPath {
  // Views into the string given to splitPath, which must outlive them; ServeHTTP turns them back
  // into offsets.
  std::vector<std::string_view> raw;
  std::vector<std::string> dec;
};

// Expects a leading slash, which is dropped without a check. Splitting comes before decoding, so
// "/a%2Fb/" gives "a/b" and ""; a segment with a bad escape stays as it is.
SplitPath splitPath(std::string_view path) {
  SplitPath sp;
  std::string_view rest = path.substr(1);
  for (;;) {
    size_t sl = rest.find('/');
    std::string_view seg = rest.substr(0, sl);
    sp.raw.push_back(seg);
    if (seg.find('%') == std::string_view::npos) {
      sp.dec.emplace_back(seg);
    } else {
      auto d = PathUnescape(seg);
      sp.dec.push_back(d ? std::move(*d) : std::string(seg));
    }
    if (sl == std::string_view::npos) break;
    rest = rest.substr(sl + 1);
  }
  return sp;
}

// One tree level. ends holds the routes that stop at this node, multis those whose Multi starts
// right after it. wild is shared by wildcards of different names, as the names stay in the
// Pattern.
struct Node {
  std::unordered_map<std::string, std::unique_ptr<Node>> lit;
  std::unique_ptr<Node> wild;
  std::vector<const Pattern*> ends, multis;
};

// Gathers the routes that fit the path, whatever their method. A Multi needs a segment left, even
// an empty one, so the route "/a/" matches the path "/a/" but not "/a"; a single wildcard refuses
// an empty segment. Literal and wildcard branches are both followed, since the literal one may end
// in no route or in one for another method.
void collect(const Node& n, const SplitPath& sp, size_t i, std::vector<const Pattern*>& out) {
  if (i < sp.dec.size()) out.insert(out.end(), n.multis.begin(), n.multis.end());
  if (i == sp.dec.size()) {
    out.insert(out.end(), n.ends.begin(), n.ends.end());
    return;
  }
  if (auto it = n.lit.find(sp.dec[i]); it != n.lit.end()) collect(*it->second, sp, i + 1, out);
  if (n.wild && !sp.dec[i].empty()) collect(*n.wild, sp, i + 1, out);
}

// Every route of the tree below n.
void everyRoute(const Node& n, std::vector<const Pattern*>& out) {
  out.insert(out.end(), n.ends.begin(), n.ends.end());
  out.insert(out.end(), n.multis.begin(), n.multis.end());
  for (const auto& [_, c] : n.lit) everyRoute(*c, out);
  if (n.wild) everyRoute(*n.wild, out);
}

// The routes below n that a new route p could conflict with from its
// segment i on: those whose literal segments never differ from p's. A
// superset: compare() decides. Checking each new route against every
// earlier one instead took most of the server's construction.
void rivals(const Node& n, const Pattern& p, size_t i, std::vector<const Pattern*>& out) {
  out.insert(out.end(), n.multis.begin(), n.multis.end());
  if (i == p.segs.size()) {
    out.insert(out.end(), n.ends.begin(), n.ends.end());
    return;
  }
  const Seg& s = p.segs[i];
  if (s.kind == Seg::Kind::Multi) {
    out.insert(out.end(), n.ends.begin(), n.ends.end());
    for (const auto& [_, c] : n.lit) everyRoute(*c, out);
    if (n.wild) everyRoute(*n.wild, out);
    return;
  }
  if (s.kind == Seg::Kind::Lit) {
    if (auto it = n.lit.find(s.s); it != n.lit.end()) rivals(*it->second, p, i + 1, out);
  } else {
    // A wildcard in p can share requests with any literal, so every branch is followed.
    for (const auto& [_, c] : n.lit) rivals(*c, p, i + 1, out);
  }
  if (n.wild) rivals(*n.wild, p, i + 1, out);
}

// True unless a Multi had to stretch beyond an empty last segment. The route "/a/" has two
// segments: the path "/a/" has two slashes and passes, "/a/b/" has three and fails.
bool exactMatch(const Pattern& p, std::string_view path) {
  if (!p.multi()) return true;
  if (path.empty() || path.back() != '/') return false;
  return p.segs.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

struct Router::Impl {
  std::vector<std::unique_ptr<Pattern>> pats;
  Node root;

  // One pass is enough: Handle admits no two routes that overlap or are equivalent, so of two that
  // fit the same request one is more specific, and the order of candidates does not matter.
  const Pattern* best(std::string_view method, const std::vector<const Pattern*>& cands) const {
    const Pattern* b = nullptr;
    for (const Pattern* p : cands) {
      if (!methodServes(p->method, method)) continue;
      if (!b || compare(*p, *b) == Rel::MoreSpecific) b = p;
    }
    return b;
  }

  const Pattern* match(std::string_view method, std::string_view path, SplitPath* spOut = nullptr) const {
    SplitPath sp = splitPath(path);
    std::vector<const Pattern*> cands;
    collect(root, sp, 0, cands);
    const Pattern* p = best(method, cands);
    if (spOut) *spOut = std::move(sp);
    return p;
  }

  void methodsFor(std::string_view path, std::set<std::string>& out) const {
    std::vector<const Pattern*> cands;
    collect(root, splitPath(path), 0, cands);
    for (const Pattern* p : cands) out.insert(p->method);
  }
};

Router::Router() : d_(std::make_unique<Impl>()) {}
Router::~Router() = default;

void Router::Handle(std::string_view text, Handler h) {
  if (!h) bad(text, "nil handler");
  auto p = std::make_unique<Pattern>(parsePattern(text));
  p->h = std::move(h);
  p->order = d_->pats.size();
  std::vector<const Pattern*> cands;
  rivals(d_->root, *p, 0, cands);
  const Pattern* conflict = nullptr;  // the earliest one is named
  for (const Pattern* q : cands) {
    Rel r = compare(*p, *q);
    if ((r == Rel::Equivalent || r == Rel::Overlaps) && (!conflict || q->order < conflict->order)) conflict = q;
  }
  // Thrown before the tree or pats is touched, so a refused route leaves the router as it was.
  if (conflict) bad(text, "conflicts with \"" + conflict->text + "\"");
  Node* n = &d_->root;
  for (const Seg& s : p->segs) {
    if (s.kind == Seg::Kind::Multi) break;
    std::unique_ptr<Node>& next = s.kind == Seg::Kind::Lit ? n->lit[s.s] : n->wild;
    if (!next) next = std::make_unique<Node>();
    n = next.get();
  }
  (p->multi() ? n->multis : n->ends).push_back(p.get());
  d_->pats.push_back(std::move(p));
}

std::string Router::Match(std::string_view method, std::string_view rawPath) const {
  const Pattern* p = d_->match(method, rawPath);
  return p ? p->text : std::string();
}

void NotFound(ResponseWriter& w, Request&) { TextError(w, "404 page not found", 404); }

void Router::ServeHTTP(ResponseWriter& w, Request& r) const {
  if (r.Target() == "*") {
    if (r.Version() >= 11) w.Header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  const std::string& raw = r.RawPath();
  std::string path = CleanPath(raw);
  std::string query = r.RawQuery().empty() ? std::string() : "?" + r.RawQuery();
  SplitPath sp;
  const Pattern* p = d_->match(r.Method(), path, &sp);
  // With routes "/" and "/a/", a request for "/a" matches "/" but is sent to "/a/", because that
  // route fits exactly and "/" does not. Coming before the clean-path redirect, this settles a
  // path that needs both changes in one redirect.
  if ((!p || !exactMatch(*p, path)) && path.back() != '/') {
    std::string slashed = path + "/";
    const Pattern* q = d_->match(r.Method(), slashed);
    if (q && exactMatch(*q, slashed)) {
      Redirect(w, r, slashed + query, 301);
      return;
    }
  }
  if (path != raw) {
    Redirect(w, r, path + query, 301);
    return;
  }
  if (!p) {
    std::set<std::string> methods;
    d_->methodsFor(path, methods);
    // Methods of the slashed path count too: with only "GET /a/", a POST to "/a" gets 405 with
    // "GET, HEAD" rather than 404.
    if (path.back() != '/') d_->methodsFor(path + "/", methods);
    if (methods.empty()) {
      NotFound(w, r);
      return;
    }
    if (methods.count("GET")) methods.insert("HEAD");
    std::string allow;
    for (const auto& m : methods) {
      if (!allow.empty()) allow += ", ";
      allow += m;
    }
    w.Header().Set("Allow", allow);
    TextError(w, "Method Not Allowed", 405);
    return;
  }
  for (size_t i = 0; i < p->segs.size(); ++i) {
    const Seg& s = p->segs[i];
    // Segment i of the pattern lines up with segment i of the path, as only a last Multi can span
    // several.
    if (s.kind == Seg::Kind::Wild) r.SetPathValue(s.s, sp.dec[i]);
    if (s.kind == Seg::Kind::Multi && !s.s.empty()) {
      // The rest of the path from segment i on, decoded as a whole.
      size_t off = static_cast<size_t>(sp.raw[i].data() - path.data());
      std::string_view rest = std::string_view(path).substr(off);
      auto d = PathUnescape(rest);
      r.SetPathValue(s.s, d ? std::move(*d) : std::string(rest));
    }
  }
  p->h(w, r);
}

Handler Router::AsHandler() const {
  // The handler holds a plain this: the router must stay in place for as long as it is used.
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

Handler StripPrefix(std::string prefix, Handler h) {
  return [prefix = std::move(prefix), h = std::move(h)](ResponseWriter& w, Request& r) {
    const std::string path = r.Path(), raw = r.RawPath();
    bool inPath = path.starts_with(prefix);
    bool inRaw = raw.starts_with(prefix);
    // Both forms are cut by the same length, so both must begin with the prefix; a prefix that is
    // escaped in the raw path gives 404.
    if (!inPath || !inRaw) {
      NotFound(w, r);
      return;
    }
    r.SetPath(path.substr(prefix.size()), raw.substr(prefix.size()));
    h(w, r);
    r.SetPath(path, raw);
  };
}

}  // namespace kr::http
