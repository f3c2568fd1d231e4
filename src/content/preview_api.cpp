// The page preview and render routes.
#include "content/preview_api.h"
#include "content/errors.h"
#include "api/body.h"

#include <optional>

#include "api/reply_helpers.h"
#include "http/http.h"
#include "render/data.h"
#include "render/renderer.h"
#include "api/apply.h"
#include "blocks/blocks_clean.h"
#include "blocks/field_values.h"
#include "api/errors.h"
#include "store/collections.h"
#include "store/pages.h"
#include "util/fields.h"
#include "util/format.h"
#include "util/json_writer.h"
#include "util/time.h"
#include "util/url.h"

namespace kr::content {

// Renders a page for the editor with unsaved values laid over a copy of the stored page. For the
// preview and the template data, pageAndBody loads the page and decodes the body, the handler
// overwrites fields of that copy, and editorRequest turns the result into the render request. The
// render route takes no body and shows the page as stored. New leaves the detail-path lookup
// empty, so Link has to run before the preview of a catch-all page asks for its not-found hint.
std::unique_ptr<PreviewAPI> PreviewAPI::New(api::FamilyContext& c) {
  return std::make_unique<PreviewAPI>(c.Store, c.Renderer, DetailPaths{});
}

// A lookup passed to the constructor wins: Link fills paths_ only while it is empty. The closure
// keeps a bare pointer to the lister, which must therefore outlive this object.
void PreviewAPI::Link(api::FamilyContext& c) {
  if (paths_) return;
  paths_ = [lister = &c.Objects.Need<api::DetailPaths>()](const Context& ctx, const store::Page& page) {
    return lister->CatchAllPaths(ctx, page);
  };
}

std::span<const api::Route<PreviewAPI>> PreviewAPI::Routes() {
  using R = api::Route<PreviewAPI>;
  // Static storage keeps the table alive after the return, since the span only points into it.
  static constexpr R table[] = {
      R::guarded("POST", "/api/v1/pages/{id}/preview", api::Access::Write, "previewPage", &PreviewAPI::previewPage),
      R::guarded("POST", "/api/v1/pages/{id}/template-data", api::Access::Read, "pageTemplateData",
                 &PreviewAPI::pageTemplateData),
      R::guarded("GET", "/api/v1/pages/{id}/render", api::Access::Read, "renderPageAPI", &PreviewAPI::renderPageAPI),
  };
  return table;
}

namespace {

// The unsaved entry of a preview.
struct PreviewItem {
  std::string Collection;
  int64_t ID = 0;
  std::string Data;  // JSON text
  static const FieldTable<PreviewItem>& Fields();
};
const FieldTable<PreviewItem>& PreviewItem::Fields() {
  // Built once, on the first call. kRaw keeps data as JSON text, so that it reaches the
  // collection's field rules undecoded.
  static const FieldTable<PreviewItem> t{
      {"collection", &PreviewItem::Collection}, {"id", &PreviewItem::ID}, {"data", &PreviewItem::Data, kRaw}};
  return t;
}

// The preview body: every key optional; an absent or null key leaves the
// stored value.
struct PreviewInput {
  // The optionals tell a missing key from an empty text: a title sent as "" previews an empty
  // title, while no title key leaves the stored one.
  std::optional<std::string> HTML, Head, Title, Description;
  std::string Blocks;  // JSON text, "" when not given
  std::optional<std::vector<store::PageAsset>> Assets;
  // JSON object keys are strings, so the asset ids arrive as text and are parsed in previewPage.
  std::map<std::string, std::string> Overrides;
  std::map<std::string, std::string> Query;
  std::vector<std::string> Rest;
  std::optional<PreviewItem> Item;
  static const FieldTable<PreviewInput>& Fields();
};
const FieldTable<PreviewInput>& PreviewInput::Fields() {
  static const FieldTable<PreviewInput> t{
      {"html", &PreviewInput::HTML},           {"head", &PreviewInput::Head},
      {"title", &PreviewInput::Title},         {"description", &PreviewInput::Description},
      {"blocks", &PreviewInput::Blocks, kRaw}, {"assets", &PreviewInput::Assets},
      {"overrides", &PreviewInput::Overrides}, {"query", &PreviewInput::Query},
      {"rest", &PreviewInput::Rest},           {"item", &PreviewInput::Item},
  };
  return t;
}

// The template-data body: unsaved texts of the page and the route.
struct TemplateDataInput {
  std::optional<std::string> Title, Description, MetaTitle;
  std::map<std::string, std::string> Query;
  std::vector<std::string> Rest;
  static const FieldTable<TemplateDataInput>& Fields();
};
const FieldTable<TemplateDataInput>& TemplateDataInput::Fields() {
  static const FieldTable<TemplateDataInput> t{
      {"title", &TemplateDataInput::Title},         {"description", &TemplateDataInput::Description},
      {"meta_title", &TemplateDataInput::MetaTitle}, {"query", &TemplateDataInput::Query},
      {"rest", &TemplateDataInput::Rest},
  };
  return t;
}

// The render request of an editor route: the page at its stored path, with
// the route's subpath and query, in preview mode.
render::Request editorRequest(http::Request& r, const store::Page& page, const std::vector<std::string>& rest,
                              const std::map<std::string, std::string>& query) {
  render::Request req;
  req.Ctx = r.Ctx();
  // The page is copied here, so every unsaved field must be set before this call; later changes to
  // the caller's page do not reach the render.
  req.Page = page;
  req.Path = page.Path;
  req.Rest = rest;
  // Each name carries exactly one value here, unlike in renderPageAPI, where a repeated name keeps
  // all its values.
  for (const auto& [k, v] : query) req.Query[k] = {v};
  req.Preview = true;
  return req;
}

// The stored page of the route's {id} and the decoded body.
template <class In>
Result<std::pair<store::Page, In>> pageAndBody(store::Store& st, http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  // The page is looked up before the body is decoded, so an unknown id is reported even when the
  // body is malformed too.
  auto page = store::GetPage(st, *id);
  if (!page) return Fail(page.error());
  auto body = api::jsonBody(r);
  if (!body) return Fail(body.error());
  In in;
  KR_TRY(body->Into(in));
  return std::make_pair(std::move(*page), std::move(in));
}

void writeHTML(http::ResponseWriter& w, int status, const std::string& html) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(html);
}

}  // namespace

// Only a catch-all page gets subpath examples; for other pages `paths` is not looked at.
std::string previewNotFoundHint(const store::Page& page, const std::vector<std::string>& rest,
                                const Result<std::vector<std::string>>& paths) {
  if (!page.CatchAll) return "The template calls not_found() – visitors would see the website's 404 page here.";
  std::string hint;
  if (rest.empty()) {
    hint =
        "This catch-all page shows nothing without a subpath (not_found()).\n\nEnter a subpath at the top next to "
        "the device sizes to see a detail page.";
  } else {
    std::string sub;
    for (const auto& s : rest) sub += (sub.empty() ? "" : "/") + s;
    hint = "For the subpath “" + sub + "” the template calls not_found() – visitors would see the 404 page.";
  }
  if (!paths || paths->empty()) return hint;
  hint += Format("\n\nExisting subpaths ({}), e.g.:", paths->size());
  std::string prefix = page.Path;
  // The slash is dropped and added again so that the prefix ends in exactly one: "/blog" and
  // "/blog/" both give "/blog/", and "/" stays "/". With it "/blog/a" is shortened to "a", but
  // "/blogger" is left whole.
  if (prefix.ends_with('/')) prefix.pop_back();
  prefix += '/';
  // At most eight examples are listed, while the number in the heading counts all paths: 12 paths
  // give "(12)" and up to eight lines.
  for (size_t i = 0; i < paths->size() && i < 8; ++i) {
    std::string_view p = (*paths)[i];
    if (p.starts_with(prefix)) p.remove_prefix(prefix.size());
    // A path that cannot be unescaped is left out of the examples but still counted above.
    if (auto d = PathUnescape(p)) hint += "\n  " + *d;
  }
  return hint;
}

// The field rules run first, because the block check works on their cleaned result. The first
// refusal ends the work, and the caller then keeps the data it sent in.
Result<std::string> CleanPreviewItem(store::Store& st, const store::Collection& c, std::string_view data) {
  auto v = blocks::ParseJSON(data);
  if (!v || !v->is_object()) return Fail(Error::Of(kPreviewDataInvalid, "data must be an object"));
  auto clean = blocks::cleanItemData(c, &v->get_object());
  if (!clean) return Fail(clean.error());
  KR_TRY(blocks::checkItemBlocks(st, c, *clean, nullptr));
  return blocks::CanonicalJSON(*clean);
}

void PreviewAPI::previewPage(http::ResponseWriter& w, http::Request& r) {
  auto got = pageAndBody<PreviewInput>(st_, r);
  if (!got) return api::storeErr(w, got.error());
  auto& [stored, in] = *got;
  store::Page* page = &stored;

  // These assignments change the copy held in `got`, which also supplies the page for the
  // not-found hint below.
  if (in.HTML) page->HTML = *in.HTML;
  if (in.Head) page->Head = *in.Head;
  if (in.Title) page->Title = *in.Title;
  if (in.Description) page->Description = *in.Description;
  if (!in.Blocks.empty()) page->Blocks = in.Blocks;  // as sent: the preview stores nothing

  render::Request req = editorRequest(r, *page, in.Rest, in.Query);
  req.OwnAssets = in.Assets;
  for (const auto& [k, v] : in.Overrides) {
    int64_t assetID = 0;
    // The whole key must be a number: "12" gives 12, while "12px" stops at the p and is refused,
    // as are an empty key and one too large for 64 bits.
    auto [end, ec] = std::from_chars(k.data(), k.data() + k.size(), assetID);
    if (ec != std::errc() || end != k.data() + k.size()) {
      return api::storeErr(w, api::invalidJSON(Error::Plain("overrides: " + Quote(k) + " is not an asset id")));
    }
    req.AssetOverrides[assetID] = v;
  }
  if (in.Item) {
    auto c = store::GetCollectionBySlug(st_, in.Item->Collection);
    if (!c) {
      // Only a missing collection becomes the preview's own error; other store failures are passed
      // on unchanged.
      if (!c.error().Is(store::ErrNotFound)) return api::storeErr(w, c.error());
      return api::storeErr(w, Error::Of(kPreviewUnknownCollection));
    }
    std::string data = in.Item->Data.empty() ? "{}" : in.Item->Data;
    // Data that fails the field rules is still shown, as sent.
    if (auto clean = CleanPreviewItem(st_, *c, data)) data = std::move(*clean);
    // The entry is shown as published and dated now, whatever its stored state. Without an id in
    // the body it keeps ID 0.
    store::Item item;
    item.ID = in.Item->ID;
    item.CollectionID = c->ID;
    item.Data = std::move(data);
    item.Published = true;
    item.CreatedAt = item.UpdatedAt = NowUnix();
    req.ItemOverride = std::move(item);
  }

  auto doc = r_.RenderPage(req);
  if (doc) return writeHTML(w, 200, *doc);
  // A template that asks for the 404 page has not failed, so the editor gets the explanation with
  // status 200; other render errors answer 422.
  if (doc.error().Is(render::ErrPageNotFound())) {
    // The examples are only an extra, so looking them up may take five seconds at most; if it
    // fails, the hint appears without them.
    Context hintCtx = r.Ctx().WithTimeout(std::chrono::seconds(5));
    auto paths = page->CatchAll ? paths_(hintCtx, *page) : Result<std::vector<std::string>>{};
    hintCtx.Cancel();
    return writeHTML(w, 200, render::ErrorPage("404 – not found", previewNotFoundHint(*page, in.Rest, paths)));
  }
  writeHTML(w, 422, render::ErrorPage("Template error", doc.error().Message()));
}

Result<http::Reply> PreviewAPI::pageTemplateData(http::Request& r) {
  auto got = pageAndBody<TemplateDataInput>(st_, r);
  if (!got) return Fail(got.error());
  auto& [stored, in] = *got;
  store::Page* page = &stored;
  if (in.Title) page->Title = *in.Title;
  if (in.Description) page->Description = *in.Description;
  if (in.MetaTitle) page->MetaTitle = *in.MetaTitle;

  render::Request req = editorRequest(r, *page, in.Rest, in.Query);
  auto data = render::TemplateData(r_, req);
  // This route answers data rather than a document, so a failure goes out as an API error instead
  // of an HTML error page.
  if (!data) return Fail(api::renderFailure(data.error()));
  http::Reply out;
  out.Body = std::move(*data);
  return out;
}

Result<http::Reply> PreviewAPI::renderPageAPI(http::Request& r) {
  auto id = api::pathID(r, "id");
  if (!id) return Fail(id.error());
  auto page = store::GetPage(st_, *id);
  if (!page) return Fail(page.error());
  render::Request req;
  req.Ctx = r.Ctx();
  req.Page = *page;
  req.Path = page->Path;
  // Repeated names add up: "?tag=a&tag=b" gives tag the values a and b.
  for (auto& [k, v] : r.QueryValues()) req.Query[k].push_back(std::move(v));
  auto doc = r_.RenderPage(req);
  if (!doc) return Fail(api::renderFailure(doc.error()));
  JSONWriter j;
  j.BeginObject().Key("html").String(*doc).Key("path").String(page->Path).EndObject();
  return http::Reply::JSON(200, j);
}

}  // namespace kr::content
