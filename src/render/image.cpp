// Media in templates: the URL rule (signed URLs for private files in
// previews and drafts renders), the file map and the picture markup.
#include "media/media.h"
#include "render/internal/render.h"
#include "util/format.h"

namespace kr::render {

namespace {

// Starts with the separating blank, so calls can follow a tag name or one another directly. Only
// the value is escaped; the name goes out as given and must be a plain attribute name.
void attr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  AppendHTMLEscaped(out, value);
  out += '"';
}

}  // namespace

URLFunc Renderer::MediaURL(const Request* req, const store::File& f) const {
  // Signing needs all of these at once: a private file, a configured signer and a request in
  // preview or drafts mode. A null request, or a public page render, gets the plain URL even for a
  // private file.
  if (f.Private && opts_.SignMedia && req && (req->Preview || req->Drafts)) {
    // The signer and the path are captured by copy, so the function does not refer back to f or
    // the renderer. The path stays that of the file, while key changes with each call.
    return [sign = opts_.SignMedia, path = f.Path](std::string_view key) { return sign(path, key); };
  }
  return media::Media::URL;
}

tmpl::Map fileMap(const store::File& f, const URLFunc& urlFor) {
  return tmpl::Map{
      {"id", tmpl::Value(f.ID)},
      {"name", tmpl::Value(f.Name)},
      {"url", tmpl::Value(urlFor(f.Path))},
      {"srcset", tmpl::Value(media::Media::SrcsetURL(f, urlFor))},
      {"webp_srcset", tmpl::Value(media::Media::WebPSrcsetURL(f, urlFor))},
      {"mime", tmpl::Value(f.Mime)},
      {"size", tmpl::Value(f.Size)},
      {"width", tmpl::Value(f.Width)},
      {"height", tmpl::Value(f.Height)},
      {"alt", tmpl::Value(f.Alt)},
      {"private", tmpl::Value(f.Private)},
  };
}

// Whether a WebP set exists decides the shape: with one, the img is wrapped in a picture element
// as its fallback; without one, the img stands alone.
std::string imageTag(const store::File& f, std::string_view sizes, std::string_view cls, const URLFunc& urlFor,
                     std::string_view extra) {
  std::string out;
  std::string webp = media::Media::WebPSrcsetURL(f, urlFor);
  if (!webp.empty()) {
    out += "<picture><source";
    attr(out, "type", "image/webp");
    attr(out, "srcset", webp);
    // A WebP set can be there for a file without variants; sizes is then left out.
    if (!f.Variants.empty()) attr(out, "sizes", sizes);
    out += '>';
  }
  out += "<img";
  attr(out, "src", urlFor(f.Path));
  if (std::string srcset = media::Media::SrcsetURL(f, urlFor); !srcset.empty()) {
    attr(out, "srcset", srcset);
    attr(out, "sizes", sizes);
  }
  // Both or neither: a file of 800 by 0 gets no dimensions at all.
  if (f.Width > 0 && f.Height > 0) {
    attr(out, "width", Format("{}", f.Width));
    attr(out, "height", Format("{}", f.Height));
  }
  // Written even when empty, unlike class: an empty alt marks an image as decorative, while a
  // missing one may make screen readers announce the file name.
  attr(out, "alt", f.Alt);
  if (!cls.empty()) attr(out, "class", cls);
  attr(out, "loading", "lazy");
  attr(out, "decoding", "async");
  // Goes out unescaped, so the caller must have escaped its values.
  out += extra;
  out += '>';
  if (!webp.empty()) out += "</picture>";
  return out;
}

std::string ImageTag(const store::File& f, std::string_view sizes, std::string_view cls, const URLFunc& urlFor) {
  return imageTag(f, sizes, cls, urlFor, "");
}

}  // namespace kr::render
