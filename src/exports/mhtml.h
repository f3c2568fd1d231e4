// The MHTML page archive: one page's saved state as a multipart/related
// web archive with the stylesheets, images, fonts and icons it refers to.
// The references inside the HTML stay as they are; each part's
// Content-Location lets a reader resolve them. Scripts are not packed.
//
// The site's own files (/media/, /_assets/, /favicon.ico of an own host)
// are fetched in process through the server's handler, without cookies or
// credentials; everything else through the outbound client, which reaches
// only what a visitor could: public addresses (20 s, at most 10 redirects,
// the address checked on every hop), so loopback and private networks are
// refused unless the operator allowed them (-mhtml-private-hosts). What
// cannot be had or does not fit the limits is left out and counted, never
// failing the archive; a fetch never reads more than the limits leave.
//
// An MHTMLBuilder lives for one request and is used from that request's
// thread only; MHTMLAPI is owned by Server and serves any request thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "api/family.h"
#include "store/store_fwd.h"
#include "util/context.h"
#include "util/ip.h"

namespace kr::access {
class TrustedProxies;
}
namespace kr::http {
class Client;
}
namespace kr::render {
class Renderer;
}

namespace kr::exports {

struct MHTMLPart {
  std::string URL;    // absolute, without fragment
  std::string CType;  // the content type
  std::string Data;
};

// Bounds of one archive; the HTML document counts in neither. The archive
// holds the parts base64-encoded (a third more) next to the parts while it
// is written, so its memory is about 2.4 times MaxTotalBytes at most.
struct MHTMLLimits {
  size_t MaxParts = 300;
  size_t MaxPartBytes = size_t{16} << 20;
  size_t MaxTotalBytes = size_t{64} << 20;
  int MaxCSSDepth = 3;  // stylesheets deeper than this are packed, not searched
};

using ServeFunc = std::function<void(http::ResponseWriter&, http::Request&)>;

class MHTMLBuilder {
 public:
  struct Options {
    ServeFunc ServeOwn;              // the server's own request handler
    std::set<std::string> OwnHosts;  // lower case, with port when one was given
    const http::Client* Client = nullptr;
    MHTMLLimits Limits;
  };
  MHTMLBuilder(Context ctx, Options opts) : ctx_(std::move(ctx)), o_(std::move(opts)) {}

  // Parses the page, collects and fetches its references (img src and the
  // first srcset candidate, icons, stylesheets, preloads of images, fonts
  // and styles, image inputs, video posters, url() in style elements and
  // attributes), drops srcset/sizes/loading from img and the source
  // elements of picture, and gives the serialized document.
  Result<std::string> processHTML(std::string_view html, std::string_view pageURL);
  // Packs one URL (once); a stylesheet's own references follow it.
  void add(const std::string& url, std::string_view kind, int depth);

  const std::vector<MHTMLPart>& Parts() const { return parts_; }
  const std::vector<std::string>& Skipped() const { return skipped_; }

 private:
  struct Fetched {
    std::string CType;
    std::string Data;
  };
  // At most `maxBytes` of the answer are read.
  Result<Fetched> fetch(const std::string& url, size_t maxBytes);

  Context ctx_;
  Options o_;
  std::vector<MHTMLPart> parts_;
  std::set<std::string> seen_;
  size_t total_ = 0;
  std::vector<std::string> skipped_;
};

// The absolute http(s) URL of `ref` against `base`, without fragment; ""
// for an empty, fragment-only, unparsable or non-http(s) reference.
std::string resolveRef(std::string_view base, std::string_view ref);
// ".png": the path's final extension of 1 to 8 letters or digits, in lower
// case, or "".
std::string pathExt(std::string_view path);
// The archive: header block, the HTML as the first part, then the parts.
// `date` is the Date header's value (rfc1123 with a numeric zone).
Result<std::string> writeMHTML(std::string_view title, std::string_view pageURL, std::string_view html,
                               const std::vector<MHTMLPart>& parts, std::string_view date);
// Quoted-printable (RFC 2045, CR LF line ends, lines of at most 76).
std::string QuotedPrintable(std::string_view data);

class MHTMLAPI : public api::Family {
 public:
  struct Deps {
    store::Store& Store;
    const render::Renderer& Renderer;
    const access::TrustedProxies& Proxies;
    ServeFunc ServeHTTP;  // the server's own handler, for in-process fetches
  };
  struct Options {
    // Private addresses and ranges the archive may fetch from anyway.
    std::vector<IPPrefix> PrivateHosts;
    MHTMLLimits Limits;
  };
  MHTMLAPI(Deps d, Options o);
  ~MHTMLAPI();
  // Built from what every family may use.
  static std::unique_ptr<MHTMLAPI> New(api::FamilyContext& c);
  static std::span<const api::Route<MHTMLAPI>> Routes();

 private:
  void pageMHTML(http::ResponseWriter& w, http::Request& r);

  Deps d_;
  Options o_;
  std::unique_ptr<http::Client> client_;
};

}  // namespace kr::exports
