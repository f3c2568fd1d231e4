// Private pieces of the renderer shared by its files; never included from
// another module.
#pragma once

#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "render/renderer.h"
#include "tmpl/value.h"
#include "util/strings.h"

namespace kr::render {

struct RequestPrivate {
  static Request::Private& of(Request& r) { return r.p_; }
  static const Request::Private& of(const Request& r) { return r.p_; }
};

// The request page's website root and favicon file, read once per request;
// nothing when they cannot be read.
const std::optional<store::Page>& siteRoot(const Renderer& r, Request& req);
const std::optional<store::File>& siteFavicon(const Renderer& r, Request& req);

// The template context of one template text of the render.
tmpl::Map buildContext(const Renderer& r, Request& req);

// The page's language for its lang attribute.
std::string pageLang(const Renderer& r, const store::Page& p);
// The shape of a page in templates.
tmpl::Map pageMap(const store::Page& p);
// The shape of a file in templates, URLs through urlFor.
tmpl::Map fileMap(const store::File& f, const URLFunc& urlFor);
// Picture markup with an extra attribute text (leading blank, or empty).
std::string imageTag(const store::File& f, std::string_view sizes, std::string_view cls, const URLFunc& urlFor,
                     std::string_view extra);

// The embed of a form or booking page of the form service, or its problem.
tmpl::Value embedForms(const Renderer& r, Request& req, std::string_view key, std::string_view attr,
                       std::string_view kind);
// The preview problem box around the message; empty and logged outside previews.
tmpl::Value problem(const Request& req, std::string_view area, std::string_view msg);

// JSON to template values; numbers become floats as decoded JSON numbers do.
tmpl::Value fromJSON(const boost::json::value& j);

// HTML escaping of the five special characters in generated markup.
inline std::string esc(std::string_view s) {
  std::string out;
  AppendHTMLEscaped(out, s);
  return out;
}
// Decodes every HTML character reference (named or numeric) of a text.
std::string unescapeHTML(std::string_view s);

}  // namespace kr::render
