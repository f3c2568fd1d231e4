// Saving imported pages: placing them in the tree (with draft pages for
// missing levels), a revision before an existing page changes, the stored
// text, the page's asset links and its import marks.
#include "importer/importer.h"
#include "importer/internal/run.h"
#include "importer/internal/save.h"
#include "store/assets.h"
#include "store/imports.h"
#include "store/languages.h"
#include "store/pages.h"
#include "store/redirects.h"
#include "store/revisions.h"
#include "store/store.h"
#include "util/format.h"
#include "util/url.h"

namespace kr::importer {

namespace {

Result<store::Page> ensureParents(Importer& im, store::Store& st, const std::vector<std::string>& slugs,
                                  std::set<int64_t>& created, ImportResult& res) {
  // Only the target's id and path are needed: the whole page would be read
  // and its content hashed for every page saved below it (the gimp manual's
  // start page is 196 KB, read and hashed 685 times).
  auto cur = store::GetPageOutline(st, im.target.ID);
  if (!cur) return Fail(cur.error());
  for (const std::string& slug : slugs) {
    auto child = store::FindChildPage(st, cur->ID, slug);
    if (child) {
      cur = std::move(child);
      continue;
    }
    if (!child.error().Is(store::ErrNotFound)) return Fail(child.error());
    store::Page draft;
    draft.ParentID = cur->ID;
    draft.Slug = slug;
    draft.Title = prettify(slug);
    if (auto r = store::CreatePage(st, draft); !r) return Fail(r.error());
    std::string parentPath = cur->Path;
    if (parentPath.ends_with('/')) parentPath.pop_back();
    draft.Path = parentPath + "/" + slug;
    if (auto r = store::MarkPageImported(st, draft.ID, "", "", im.target.ID); !r) return Fail(r.error());
    created.insert(draft.ID);
    ++res.Placeholders;
    im.j.logc("info", "", "import.intermediateDraft",
              Format("Intermediate level {} created as a draft (not contained in the source).", draft.Path),
              {{"path", ParamText(draft.Path)}});
    cur = std::move(draft);
  }
  return cur;
}

// The source's address of a page whose path changed leads to it (301), so
// that no old address is lost or shows another page. Only below a website
// root do the source's paths stand for the website's. Redirects are found
// by the folded (lower-case) path: an address that changed only in case
// gets no row, since its source would be the page's own address and, once
// the page is gone, a redirect to itself. The front door leads such an
// address to the page without one; a row an earlier run wrote for it goes.
Result<void> redirectSource(Importer& im, store::Store& st, std::string_view srcKey, const std::string& path) {
  if (im.target.ParentID || path.empty()) return Ok();
  // A path whose escapes are broken is kept as it was written.
  const std::string old = PathUnescape(srcKey).value_or(std::string(srcKey));
  if (old == path) return Ok();
  const std::string from = store::NormalizePath(old);
  if (from.empty()) return Ok();
  if (from != store::NormalizePath(path)) return store::PageMoved(st, im.target.ID, {{old, path}});
  auto held = store::FindRedirect(st, im.target.ID, from);
  if (!held) return held.error().Is(store::ErrNotFound) ? Ok() : Fail(held.error());
  if (held->Auto && store::NormalizePath(held->Target) == from) return store::DeleteRedirect(st, held->ID);
  return Ok();
}

SaveOutcome notWritten(Importer& im, const SrcPage& p) {
  const store::Page& e = *p.existing;
  if (p.mode == "foreign") {
    im.j.logc("warn", p.url, "import.skippedForeign",
              Format("Skipped \u2013 {} comes from a different import ({}). For a different website, better choose "
                     "\u201cCreate new website\u201d.",
                     e.Path, e.SourceURL),
              {{"path", ParamText(e.Path)}, {"source", ParamText(e.SourceURL)}});
  } else if (p.mode == "skipped") {
    im.j.logc("info", p.url, "import.skippedExists", Format("Skipped \u2013 {} already exists.", e.Path),
              {{"path", ParamText(e.Path)}});
  } else if (p.mode == "modified") {
    im.j.logc("info", p.url, "import.notOverwritten", Format("Not overwritten \u2013 {} was edited in the CMS.", e.Path),
              {{"path", ParamText(e.Path)}});
  }
  return {e.ID, p.mode};
}

}  // namespace

Result<StoredText> pageText(const SrcPage& p) {
  if (!p.parts) return Fail(Error::Plain("the page's text was not kept"));
  if (!*p.parts) return Fail(p.parts->error());
  return joinParts(**p.parts, p.dropLead, p.dropTrail);
}

Result<SaveOutcome> save(Importer& im, store::Store& st, SrcPage& p, Result<StoredText> text,
                         std::set<int64_t>& created, ImportResult& res) {
  if (!p.written()) return notWritten(im, p);
  if (!text) return Fail(text.error());
  std::string title = p.title;
  if (title.empty()) title = p.segs.empty() ? "Startseite" : prettify(p.segs.back());

  store::Page pg;
  std::string action;
  if (p.existing) {
    auto got = store::GetPage(st, p.existing->ID);
    if (!got) return Fail(got.error());
    pg = std::move(*got);
    action = "updated";
  } else {
    // Only the root key has no slugs, and it always maps to the target
    // itself unless the target is gone.
    if (p.segs.empty()) return Fail(Error::Plain("the target page no longer exists"));
    auto parent = ensureParents(im, st, std::vector<std::string>(p.segs.begin(), p.segs.end() - 1), created, res);
    if (!parent) return Fail(parent.error());
    auto child = store::FindChildPage(st, parent->ID, p.segs.back());
    if (child) {
      pg = std::move(*child);
      if (created.contains(pg.ID)) --res.Placeholders, action = "created";
      else action = "updated";
    } else if (child.error().Is(store::ErrNotFound)) {
      pg.ParentID = parent->ID;
      pg.Slug = p.segs.back();
      pg.Path = (parent->Path == "/" ? "" : parent->Path) + "/" + pg.Slug;
      pg.Title = title;
      if (auto r = store::CreatePage(st, pg); !r) return Fail(r.error());
      created.insert(pg.ID);
      action = "created";
    } else {
      return Fail(child.error());
    }
    pg.Published = im.opts.Publish;
  }
  if (!created.contains(pg.ID)) (void)store::SaveRevision(st, "page", pg.ID, "Import", true);
  pg.Title = title;
  pg.Description = literalDescription(p.desc);
  pg.Head = std::move(text->Head);
  pg.HTML = std::move(text->HTML);
  pg.HTMLAttrs = std::move(text->HTMLAttrs);
  pg.BodyAttrs = std::move(text->BodyAttrs);
  // A language set in the CMS stays; the source's fills only an empty one.
  if (pg.Lang.empty()) pg.Lang = p.lang;
  if (auto r = store::UpdatePage(st, pg); !r) return Fail(r.error());
  if (auto r = store::SetPageAssets(st, pg.ID, p.ownAssets); !r) return Fail(r.error());
  if (auto r = store::MarkPageImported(st, pg.ID, im.s.base + p.srcKey, p.srcHash, im.target.ID); !r)
    return Fail(r.error());
  if (auto r = redirectSource(im, st, p.srcKey, pg.Path); !r) return Fail(r.error());
  return SaveOutcome{pg.ID, action};
}

}  // namespace kr::importer
