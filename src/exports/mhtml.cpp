// The page archive: reference collection over the parsed page, fetching
// with the seen set and the limits, and the MIME writer.
#include "exports/mhtml.h"
#include "exports/errors.h"
#include "api/base_url.h"

#include <gumbo.h>
#include <re2/re2.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <ctime>
#include <unordered_map>
#include <unordered_set>

#include "access/clientip.h"
#include "htmltok/parse.h"
#include "http/client.h"
#include "http/content.h"
#include "http/http.h"
#include "http/json_answer.h"
#include "http/recorder.h"
#include "importer/css_refs.h"
#include "importer/html5.h"
#include "media/image.h"
#include "render/renderer.h"
#include "safenet/safenet.h"
#include "delivery/front_door.h"
#include "api/errors.h"
#include "store/pages.h"
#include "store/store.h"
#include "util/crypto.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/url.h"
#include "util/hex.h"

namespace kr::exports {

namespace {

using importer::kMaxTreeDepth;
constexpr auto kFetchTimeout = std::chrono::seconds(20);


// A view of the URL library's own string types.
template <class S>
std::string_view sv(const S& s) {
  return std::string_view(s.data(), s.size());
}

// `lead` and the byte as two upper-case hex digits ("%2F", "=3D").
std::string escByte(char lead, unsigned char c) {
  return {lead, kHexUpper[c >> 4], kHexUpper[c & 15]};
}


std::string_view attr(const GumboElement& e, std::string_view name) {
  for (unsigned i = 0; i < e.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
    if (a->attr_namespace == GUMBO_ATTR_NAMESPACE_NONE && name == a->name) return a->value;
  }
  return {};
}

bool isElement(const GumboNode* n) { return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE; }

// Valid only for document and element nodes: for text the union holds something else, so walk
// tests the type before it calls this.
const GumboVector& childrenOf(const GumboNode* n) {
  return n->type == GUMBO_NODE_DOCUMENT ? n->v.document.children : n->v.element.children;
}

// ---- collecting references ----

struct Ref {
  std::string URL;
  std::string Kind;  // "css" or ""
};

// Gathers the page's references in one walk in document order, along with the changes for the
// serializer. base starts as the page's URL; refs may hold duplicates, which the builder's seen
// set drops later. edits is keyed by node pointers, so the parsed tree must outlive it.
struct Collector {
  std::string base;
  std::vector<Ref> refs;
  importer::SerializeEdits edits{.ImgSrc = {}, .Removed = {}, .DropImgSources = true};

  void collect(std::string_view ref, std::string_view kind = {}) {
    std::string abs = resolveRef(base, ref);
    if (!abs.empty()) refs.push_back({std::move(abs), std::string(kind)});
  }
  void collectCSS(std::string_view css) {
    for (const std::string& ref : importer::CSSRefs(css)) collect(ref);
  }

  // Visits an element before its children, so a base element takes effect for what is met after
  // it. The depth limit bounds the recursion and fails the whole page rather than cutting the tree
  // off.
  Result<void> walk(const GumboNode* n, int depth) {
    if (depth > kMaxTreeDepth) return Fail(importer::ErrTooDeep);
    if (isElement(n)) element(n);
    if (n->type != GUMBO_NODE_DOCUMENT && !isElement(n)) return Ok();
    const GumboVector& kids = childrenOf(n);
    for (unsigned i = 0; i < kids.length; ++i)
      if (auto r = walk(static_cast<const GumboNode*>(kids.data[i]), depth + 1); !r) return r;
    return Ok();
  }

  void element(const GumboNode* n) {
    const GumboElement& e = n->v.element;
    const bool html = e.tag_namespace == GUMBO_NAMESPACE_HTML;
    if (html && e.tag == GUMBO_TAG_IMG) {
      std::string src(attr(e, "src"));
      // With no src the first srcset candidate stands in: "a.png 1x, b.png 2x" is cut at the
      // comma, then at the white space, giving "a.png". It is noted in edits under this node, so
      // the serializer learns which file was collected.
      if (src.empty()) {
        std::string_view set = attr(e, "srcset");
        std::string_view first = set.substr(0, set.find(','));
        first = TrimSpace(first);
        first = first.substr(0, first.find_first_of(" \t\n\f\r"));
        if (!first.empty()) {
          src = std::string(first);
          edits.ImgSrc[n] = src;
        }
      }
      collect(src);
    } else if (html && e.tag == GUMBO_TAG_BASE) {
      std::string_view href = attr(e, "href");
      if (!href.empty()) {
        if (auto u = resolveAny(base, href); !u.empty()) base = std::move(u);
      }
    } else if (html && e.tag == GUMBO_TAG_LINK) {
      std::string rel = LowerASCII(attr(e, "rel"));
      size_t i = 0;
      while (i < rel.size()) {
        size_t j = rel.find_first_of(" \t\n\f\r", i);
        if (j == std::string::npos) j = rel.size();
        std::string_view word(rel.data() + i, j - i);
        i = j + 1;
        if (word.empty()) continue;
        if (word == "icon" || word == "apple-touch-icon") {
          collect(attr(e, "href"));
        } else if (word == "stylesheet") {
          collect(attr(e, "href"), "css");
        } else if (word == "preload") {
          std::string_view as = attr(e, "as");
          if (as == "image" || as == "font") collect(attr(e, "href"));
          else if (as == "style") collect(attr(e, "href"), "css");
        }
      }
    } else if (html && e.tag == GUMBO_TAG_INPUT) {
      if (EqualFoldASCII(attr(e, "type"), "image")) collect(attr(e, "src"));
    } else if (html && e.tag == GUMBO_TAG_STYLE) {
      if (e.children.length > 0) {
        const auto* first = static_cast<const GumboNode*>(e.children.data[0]);
        if (first->type == GUMBO_NODE_TEXT || first->type == GUMBO_NODE_WHITESPACE) collectCSS(first->v.text.text);
      }
    } else if (html && e.tag == GUMBO_TAG_VIDEO) {
      collect(attr(e, "poster"));
    } else if (html && e.tag == GUMBO_TAG_SOURCE && n->parent && isElement(n->parent) &&
               n->parent->v.element.tag_namespace == GUMBO_NAMESPACE_HTML && importer::TagName(n->parent) == "picture") {
      // The candidates of a picture's source elements are not collected, so the elements are
      // marked for removal; left in, they could win over the img whose file was collected.
      edits.Removed.insert(n);
    }
    // Runs for elements of any namespace, after the tag branches. The search for "url(" spares
    // plain style attributes the CSS scan.
    if (std::string_view style = attr(e, "style"); style.find("url(") != std::string_view::npos) collectCSS(style);
  }

  // The base element's resolution: any scheme may become the base.
  static std::string resolveAny(std::string_view base, std::string_view ref) {
    auto b = boost::urls::parse_absolute_uri(base);
    const std::string encoded = EncodeLoose(TrimSpace(ref));  // the view below points into it
    auto r = boost::urls::parse_uri_reference(encoded);
    if (!b || !r) return {};
    boost::urls::url out;
    if (!boost::urls::resolve(*b, *r, out)) return {};
    return std::string(sv(out.buffer()));
  }
};

// ---- MIME pieces ----

std::string base64Lines(std::string_view data) {
  const std::string b = Base64Std(data);
  std::string out;
  out.reserve(b.size() + b.size() / 76 * 2 + 2);
  size_t i = 0;
  for (; i + 76 <= b.size(); i += 76) {
    out.append(b, i, 76);
    out += "\r\n";
  }
  out.append(b, i, std::string::npos);
  if (i < b.size() || b.empty()) out += "\r\n";
  return out;
}

bool printableASCII(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
  return true;
}

// RFC 2047 encoded words in the Q encoding, each at most 75 characters,
// never splitting a UTF-8 character.
std::string qEncodeWords(std::string_view s) {
  const std::string open = "=?utf-8?q?";
  std::string out, word;
  auto flush = [&] {
    if (!out.empty()) out += ' ';
    out += open + word + "?=";
    word.clear();
  };
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const auto c0 = static_cast<unsigned char>(s[i]);
    if (c0 >= 0xF0) len = 4;
    else if (c0 >= 0xE0) len = 3;
    else if (c0 >= 0xC0) len = 2;
    len = std::min(len, s.size() - i);
    std::string enc;
    for (size_t k = 0; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if (c == ' ') enc += '_';
      else if (c >= 0x21 && c <= 0x7E && c != '=' && c != '?' && c != '_') enc += static_cast<char>(c);
      else enc += escByte('=', c);
    }
    // The opening takes 10 characters and the closing "?=" 2, which leaves 63 for the text. A
    // character that would not fit moves whole to the next word: "ü" needs 6, so it moves when 58
    // are already used.
    if (!word.empty() && open.size() + word.size() + enc.size() + 2 > 75) flush();
    word += enc;
    i += len;
  }
  if (!word.empty() || out.empty()) flush();
  return out;
}

bool tokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7F && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

// A media-type parameter: a token, a quoted string, or the RFC 2231 form.
std::string mediaParam(std::string_view name, std::string_view value) {
  // Picks the plainest form that can carry the value: "home.mhtml" stays a bare token, "my
  // page.mhtml" is quoted because of the space, and "über.mhtml" becomes
  // filename*=utf-8''%C3%BCber.mhtml when the name is filename. An empty value is no token and
  // comes out as a pair of quotes.
  bool token = !value.empty(), ascii = true;
  for (unsigned char c : value) {
    if (!tokenChar(c)) token = false;
    if (c >= 0x80 || (c < 0x20 && c != '\t') || c == 0x7F) ascii = false;
  }
  std::string out(name);
  if (token) return out + "=" + std::string(value);
  if (ascii) {
    out += "=\"";
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  out += "*=utf-8''";
  for (unsigned char c : value) {
    if (tokenChar(c) && c != '*' && c != '\'' && c != '%') out += static_cast<char>(c);
    else out += escByte('%', c);
  }
  return out;
}

std::string localTime(const char* fmt) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

std::string hostOf(std::string_view base) {
  size_t at = base.find("://");
  return at == std::string_view::npos ? std::string(base) : std::string(base.substr(at + 3));
}

}  // namespace

// Makes the absolute http or https URL under which a part is fetched, stored and recognised as
// seen; an empty result means there is nothing to fetch. On a page at /a/b.html, "pic.png#x" leads
// to /a/pic.png. Other schemes, such as data: or mailto:, and unparsable input give an empty
// result.
std::string resolveRef(std::string_view base, std::string_view ref) {
  ref = TrimSpace(ref);
  if (ref.empty() || ref.starts_with('#')) return {};
  auto b = boost::urls::parse_absolute_uri(base);
  const std::string encoded = EncodeLoose(ref);  // the view below points into it
  auto r = boost::urls::parse_uri_reference(encoded);
  if (!b || !r) return {};
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *r, out)) return {};
  const std::string scheme = LowerASCII(sv(out.scheme()));
  if (scheme != "http" && scheme != "https") return {};
  out.set_scheme(scheme);
  // A fragment is not sent to the server, and dropping it lets "icons.svg#a" and "icons.svg#b"
  // share one part.
  out.remove_fragment();
  return std::string(sv(out.buffer()));
}

// Only a final dot followed by 1 to 8 letters or digits counts: "/a/photo.JPG" gives ".jpg", while
// "/v1.2/logo" gives nothing because a slash follows. The pattern is compiled once, on first use.
std::string pathExt(std::string_view path) {
  static const RE2 re(R"((\.[A-Za-z0-9]{1,8})$)");
  re2::StringPiece ext;
  if (!RE2::PartialMatch(re2::StringPiece(path.data(), path.size()), re, &ext)) return {};
  return LowerASCII(std::string_view(ext.data(), ext.size()));
}

std::string QuotedPrintable(std::string_view data) {
  std::string out, line;
  auto softBreak = [&] {
    out += line;
    out += "=\r\n";
    line.clear();
  };
  auto put = [&](std::string_view tok) {
    // Stops at 75 so that the "=" of a soft break still fits into the 76 characters a line may
    // have. Tokens arrive whole, so an escape such as "=3D" is not split over two lines.
    if (line.size() + tok.size() > 75) softBreak();
    line += tok;
  };
  // A space or tab ending a line is encoded so that it survives transport.
  auto endLine = [&](bool hard) {
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
      const char c = line.back();
      line.pop_back();
      // No "=" follows this line, so all 76 characters may be used. With 74 characters before the
      // space, the 3 of "=20" would make 77, so they go to a new line.
      if (line.size() + 3 > 76) softBreak();
      line += escByte('=', static_cast<unsigned char>(c));
    }
    out += line;
    line.clear();
    if (hard) out += "\r\n";
  };
  for (size_t i = 0; i < data.size(); ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    // A bare LF and a CRLF both become a hard CRLF break; a CR on its own falls through and is
    // written as "=0D".
    if (c == '\n' || (c == '\r' && i + 1 < data.size() && data[i + 1] == '\n')) {
      if (c == '\r') ++i;
      endLine(true);
      continue;
    }
    if ((c >= 0x21 && c <= 0x7E && c != '=') || c == ' ' || c == '\t') {
      const char ch = static_cast<char>(c);
      put(std::string_view(&ch, 1));
    } else {
      put(escByte('=', c));
    }
  }
  endLine(false);
  return out;
}

Result<std::string> writeMHTML(std::string_view title, std::string_view pageURL, std::string_view html,
                               const std::vector<MHTMLPart>& parts, std::string_view date) {
  // 30 random bytes give 60 hex digits, within the 70 characters MIME allows for a boundary. A
  // chance match in the parts is so unlikely that they are not searched for it.
  auto random = RandomBytes(30);
  if (!random) return Fail(random.error());
  const std::string boundary = HexLower(*random);
  std::string out;
  out += "From: <Saved by KorvaneCMS>\r\n";
  out += "Snapshot-Content-Location: " + std::string(pageURL) + "\r\n";
  out += "Subject: " + (printableASCII(title) ? std::string(title) : qEncodeWords(title)) + "\r\n";
  out += "Date: " + std::string(date) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: multipart/related;\r\n";
  out += "\ttype=\"text/html\";\r\n";
  out += "\tboundary=\"" + boundary + "\"\r\n";
  out += "\r\n";
  // The CRLF before a later boundary belongs to the boundary, not to the data before it. The first
  // part needs none because the blank line ending the headers precedes it.
  auto part = [&](bool first, std::string_view url, std::string_view ctype, std::string_view data) {
    out += first ? "--" : "\r\n--";
    out += boundary + "\r\n";
    // Quoted-printable here turns bare line feeds into CRLF, which text bears but image or font
    // bytes do not, so types not matched here go out as base64.
    const bool qp = ctype.starts_with("text/") || ctype.find("svg") != std::string_view::npos ||
                    ctype.find("javascript") != std::string_view::npos;
    out += "Content-Location: " + std::string(url) + "\r\n";
    out += std::string("Content-Transfer-Encoding: ") + (qp ? "quoted-printable" : "base64") + "\r\n";
    out += "Content-Type: " + std::string(ctype) + "\r\n\r\n";
    out += qp ? QuotedPrintable(data) : base64Lines(data);
  };
  part(true, pageURL, "text/html; charset=utf-8", html);
  for (const MHTMLPart& p : parts) part(false, p.URL, p.CType, p.Data);
  out += "\r\n--" + boundary + "--\r\n";
  return out;
}

// ---- the builder ----

Result<std::string> MHTMLBuilder::processHTML(std::string_view html, std::string_view pageURL) {
  // The tree must live until SerializeHTML is done, since c.edits points to its nodes. Parts are
  // fetched in between; one that fails is recorded as skipped and does not fail the page.
  const htmltok::ParsedHTML doc(html);
  if (doc.Document() == nullptr) return Fail(Error::Of(kMHTMLParse, "the page could not be parsed"));
  Collector c;
  c.base = std::string(pageURL);
  if (auto r = c.walk(doc.Document(), 0); !r) return Fail(r.error());
  for (const Ref& ref : c.refs) add(ref.URL, ref.Kind, 0);
  std::string out;
  out.reserve(html.size() + 64);
  if (auto r = importer::SerializeHTML(out, doc.Document(), c.edits); !r) return Fail(r.error());
  return out;
}

void MHTMLBuilder::add(const std::string& url, std::string_view kind, int depth) {
  // The URL is marked before the limits are tested, so a skipped one is neither retried nor
  // counted twice, and stylesheets that import each other cannot recurse forever.
  if (!seen_.insert(url).second) return;
  auto skip = [&] { skipped_.push_back(url); };
  if (parts_.size() >= o_.Limits.MaxParts || total_ >= o_.Limits.MaxTotalBytes || ctx_.Done()) return skip();
  // The part limit shrinks to what is left of the total: with 100 bytes allowed in all and 90
  // used, a part may have 10. The test above keeps the subtraction from wrapping.
  auto got = fetch(url, std::min(o_.Limits.MaxPartBytes, o_.Limits.MaxTotalBytes - total_));
  if (!got) return skip();
  total_ += got->Data.size();
  parts_.push_back({url, std::move(got->CType), std::move(got->Data)});
  // Only stylesheets are searched further, known by the link's kind or by their type. References
  // inside CSS are added without a kind, so an imported sheet is recognised by its type alone. A
  // sheet at depth MaxCSSDepth is still searched; what it names may be fetched, but is not
  // searched.
  if ((kind != "css" && !parts_.back().CType.starts_with("text/css")) || depth > o_.Limits.MaxCSSDepth) return;
  // The part may move when later parts are added: search a copy's refs first.
  const std::vector<std::string> refs = importer::CSSRefs(parts_.back().Data);
  for (const std::string& ref : refs) {
    std::string abs = resolveRef(url, ref);
    if (!abs.empty()) add(abs, "", depth + 1);
  }
}

// Gets one part in process when the host is one of OwnHosts, else through the outbound client;
// both ways then share the status test and the type fallback. maxBytes is what add has worked out
// from the part and total limits.
Result<MHTMLBuilder::Fetched> MHTMLBuilder::fetch(const std::string& url, size_t maxBytes) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return Fail(Error::Of(kMHTMLURL, "invalid URL"));
  const std::string host = LowerASCII(sv(u->encoded_host_and_port()));
  Fetched f;
  int status = 0;
  if (o_.OwnHosts.contains(host)) {
    const std::string_view path = sv(u->encoded_path());
    // On the site's own hosts only these file paths are served; a reference to a page or an API
    // route fails before a request is made.
    if (!path.starts_with("/media/") && !path.starts_with("/_assets/") && path != "/favicon.ico")
      return Fail(Error::Of(kMHTMLNotAFile, "not a file of the site"));
    std::string target(path);
    if (u->has_query()) target += "?" + std::string(sv(u->encoded_query()));
    auto req = http::Request::Make("GET", target);
    if (!req) return Fail(req.error());
    req->SetHost(std::string(sv(u->encoded_host_and_port())));
    // A context of its own: the page request's principal and cached sign-in
    // must not reach the in-process request; only its deadline is kept (the
    // builder checks for the request's end before every fetch).
    Context own = Context::Background();
    if (auto deadline = ctx_.Deadline()) own = own.WithDeadline(*deadline);
    req->SetContext(own);
    http::Recorder rec;
    o_.ServeOwn(rec, *req);
    status = rec.Status();
    if (rec.Body().size() > maxBytes) return Fail(Error::Of(kMHTMLTooLarge, "part too large"));
    f.CType = std::string(rec.SentHeader().Get("Content-Type"));
    f.Data = rec.Body();
  } else {
    if (o_.Client == nullptr) return Fail(Error::Of(kMHTMLNoClient, "no outbound client"));
    http::ClientRequest q;
    q.URL = url;
    q.Headers.Set("User-Agent", "KorvaneCMS-MHTML/1.0");
    q.MaxResponseBytes = static_cast<int64_t>(maxBytes);
    auto res = o_.Client->Do(ctx_, q);
    if (!res) return Fail(res.error());
    status = res->Status;
    f.CType = std::string(res->Headers.Get("Content-Type"));
    f.Data = std::move(res->Body);
  }
  // A redirect from the site's own handler is not followed, so such a part fails here; the
  // outbound client is set up to follow redirects itself.
  if (status != 200) return Fail(Error::Of(kMHTMLStatus, Format("status {}", status)));
  if (f.CType.empty() || f.CType.starts_with("application/octet-stream")) {
    // The extension is tried before the bytes are sniffed. The type found matters later: add looks
    // for text/css in it and writeMHTML picks the transfer encoding by it.
    std::string_view byExt = http::TypeByExtension(pathExt(u->path()));
    f.CType = byExt.empty() ? media::SniffMIME(f.Data) : std::string(byExt);
  }
  return f;
}

// ---- the route ----

MHTMLAPI::MHTMLAPI(Deps d, Options o) : d_(std::move(d)), o_(std::move(o)) {
  // Reads o_, not o, whose contents have been moved out by now. The client is made once and lent
  // to the builder of each request.
  http::ClientOptions co = safenet::PublicTransport(o_.PrivateHosts);
  co.Timeout = kFetchTimeout;
  co.FollowRedirects = true;
  co.MaxRedirects = 10;
  client_ = std::make_unique<http::Client>(std::move(co));
}
MHTMLAPI::~MHTMLAPI() = default;

std::unique_ptr<MHTMLAPI> MHTMLAPI::New(api::FamilyContext& c) {
  return std::make_unique<MHTMLAPI>(Deps{c.Store, c.Renderer, c.Options.Proxies, c.ServeHTTP},
                                    Options{c.Options.MHTMLPrivateHosts, {}});
}

std::span<const api::Route<MHTMLAPI>> MHTMLAPI::Routes() {
  using R = api::Route<MHTMLAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/pages/{id}/mhtml", api::Access::Read, "pageMHTML", &MHTMLAPI::pageMHTML),
  };
  return table;
}

// Renders the page, gathers its parts and sends the archive as a download. The download's headers
// are set only once the archive is complete, so an earlier failure can still be answered as an
// error.
void MHTMLAPI::pageMHTML(http::ResponseWriter& w, http::Request& r) {
  auto id = http::pathID(w, r, "id");
  if (!id) return;
  auto page = store::GetPage(d_.Store, *id);
  if (!page) return api::storeErr(w, page.error());
  render::Request req;
  req.Ctx = r.Ctx();
  req.Page = *page;
  req.Path = page->Path;
  auto doc = d_.Renderer.RenderPage(req);
  if (!doc) return api::storeErr(w, api::renderFailure(doc.error()));

  std::string base = api::requestBase(r, d_.Proxies);
  MHTMLBuilder::Options o;
  o.ServeOwn = d_.ServeHTTP;
  o.Client = client_.get();
  o.Limits = o_.Limits;
  o.OwnHosts.insert(LowerASCII(r.Host()));
  o.OwnHosts.insert(LowerASCII(hostOf(base)));
  // The site's domains are own hosts too, and the first becomes the base. An archive requested
  // through localhost thus carries the public domain, while its files are still served in process.
  // If the root cannot be read, the request's base stays.
  if (auto root = store::GetPage(d_.Store, page->RootID); root) {
    std::vector<std::string> domains = root->DomainList();
    for (const std::string& d : domains) o.OwnHosts.insert(d);
    if (!domains.empty()) base = "https://" + domains.front();
  }
  const std::string pageURL = base + page->Path;
  MHTMLBuilder b(r.Ctx(), std::move(o));
  auto html = b.processHTML(*doc, pageURL);
  if (!html) return api::storeErr(w, Error::Kinded(html.error(), Kind::Internal));
  auto archive = writeMHTML(page->Title, pageURL, *html, b.Parts(), localTime("%a, %d %b %Y %H:%M:%S %z"));
  if (!archive) return api::storeErr(w, Error::Kinded(archive.error(), Kind::Internal));

  const std::string name = (page->Slug.empty() ? std::string("startseite") : page->Slug) + "-" +
                           localTime("%Y-%m-%d") + ".mhtml";
  http::Headers& h = w.Header();
  h.Set("Content-Type", "multipart/related");
  h.Set("Content-Disposition", "attachment; " + mediaParam("filename", name));
  // These two counts tell the client how complete the archive is, since a skipped part does not
  // fail the request.
  h.Set("X-KR-MHTML-Parts", std::to_string(b.Parts().size()));
  h.Set("X-KR-MHTML-Skipped", std::to_string(b.Skipped().size()));
  h.Set("Content-Length", std::to_string(archive->size()));
  w.WriteHeader(200);
  w.Write(*archive);
}

}  // namespace kr::exports
