/*
 * Answers two guarded GET routes with JSON built from the embedded manuals: a list with the
 * languages found for each manual, and one manual rendered from Markdown to HTML. The handlers
 * share no state and leave the choice of a fallback language to Source.
 */
#include "docs/docs_api.h"

#include "docs/errors.h"
#include "docs/docs.h"
#include "http/http.h"
#include "http/reply.h"
#include "render/markdown.h"
#include "util/json_writer.h"
#include "util/strings.h"

namespace kr::docs {

std::unique_ptr<DocsAPI> DocsAPI::New(api::FamilyContext&) { return std::make_unique<DocsAPI>(); }

std::span<const api::Route<DocsAPI>> DocsAPI::Routes() {
  using R = api::Route<DocsAPI>;
  static constexpr R table[] = {
      R::guarded("GET", "/api/v1/docs", api::Access::Read, "listDocs", &DocsAPI::listDocs),
      R::guarded("GET", "/api/v1/docs/{name}", api::Access::Read, "getDoc", &DocsAPI::getDoc),
  };
  return table;
}

Result<http::Reply> DocsAPI::listDocs(http::Request&) {
  JSONWriter j;
  j.BeginArray();
  for (const Manual& m : Manuals()) {
    j.BeginObject();
    j.Key("name").String(m.Name);
    j.Key("title").String(m.Title);
    j.Key("langs").BeginArray();
    for (const std::string& l : Available(m.Name)) j.String(l);
    j.EndArray();
    j.EndObject();
  }
  j.EndArray();
  return http::Reply::JSON(200, j);
}

Result<http::Reply> DocsAPI::getDoc(http::Request& r) {
  // The table's names are upper case, so "handbuch" in the path finds "HANDBUCH".
  const std::string name = UpperASCII(r.PathValue("name"));
  const Manual* manual = nullptr;
  for (const Manual& m : Manuals())
    if (m.Name == name) manual = &m;
  if (manual == nullptr) return Fail(Error::Of(kManualNotFound));
  auto doc = Source(manual->Name, r.Query("lang"));
  if (!doc) return Fail(doc.error());
  auto html = render::MarkdownDoc(doc->Markdown);
  if (!html) return Fail(html.error());
  JSONWriter j;
  j.BeginObject();
  j.Key("html").String(*html);
  // This may differ from the language asked for: with only English and German embedded, a request
  // for "it" is answered with "en".
  j.Key("lang").String(doc->Lang);
  j.Key("name").String(manual->Name);
  j.Key("title").String(manual->Title);
  j.EndObject();
  return http::Reply::JSON(200, j);
}

}  // namespace kr::docs
