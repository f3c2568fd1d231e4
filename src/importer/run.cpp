// The import run: the page list, the decision per page, four tasks that
// fetch and prepare the pages, the stylesheets and scripts every page
// shares, and saving in depth order.
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <span>
#include <thread>

#include "importer/errors.h"
#include "importer/importer.h"
#include "importer/internal/fetch.h"
#include "importer/internal/run.h"
#include "store/files.h"
#include "store/imports.h"
#include "store/languages.h"
#include "store/pages.h"
#include "store/store.h"
#include "util/context.h"
#include "util/fields.h"
#include "util/format.h"
#include "util/heap.h"
#include "util/strings.h"

namespace kr::importer {

namespace {

// Same source site: http(s) and the host without port and "www.".
bool sameSource(const Importer& im, std::string_view source) {
  auto u = parseURL(source);
  return u && (u->Scheme == "http" || u->Scheme == "https") && stripWWW(LowerASCII(u->Host)) == im.s.host;
}

std::optional<store::Page> findByPath(const Importer& im, const std::vector<std::string>& segs) {
  store::Store& st = *im.m.Config().Store;
  // The target is read whole only when it is the page looked for.
  auto cur = segs.empty() ? store::GetPage(st, im.target.ID) : store::GetPageOutline(st, im.target.ID);
  if (!cur) return std::nullopt;
  for (const std::string& slug : segs) {
    auto c = store::FindChildPage(st, cur->ID, slug);
    if (!c) return std::nullopt;
    cur = std::move(c);
  }
  return std::move(*cur);
}

std::vector<GumboNode*> children(GumboNode* el) {
  std::vector<GumboNode*> out;
  const GumboVector& v = el->v.element.children;
  for (unsigned i = 0; i < v.length; ++i) out.push_back(static_cast<GumboNode*>(v.data[i]));
  return out;
}

void cleanHead(SrcPage& p) {
  for (GumboNode* c : children(p.head)) {
    if (!isElement(c)) continue;
    bool drop = isTag(c, GUMBO_TAG_BASE);
    if (isTag(c, GUMBO_TAG_TITLE)) {
      p.title = std::string(TrimSpace(textContent(c)));
      drop = true;
    }
    if (isTag(c, GUMBO_TAG_META)) {
      const std::string name = LowerASCII(attr(c, "name"));
      if (name == "description") p.desc = std::string(attr(c, "content"));
      drop = hasAttr(c, "charset") || EqualFoldASCII(attr(c, "http-equiv"), "content-type") || name == "viewport" ||
             name == "description" || name == "generator";
    }
    if (drop) p.removed.insert(c);
  }
}

void leadAndTrail(SrcPage& p) {
  for (GumboNode* c : children(p.head)) {
    if (!isElement(c) || p.removed.contains(c)) continue;
    if (isTag(c, GUMBO_TAG_STYLE)) break;
    if (!isTag(c, GUMBO_TAG_LINK) || !relTokens(c).contains("stylesheet")) continue;
    auto it = p.assetOf.find(c);
    if (it == p.assetOf.end() || it->second == 0 || !isPlainStylesheet(c)) break;
    p.leadCSS.push_back(c);
  }
  const auto kids = children(p.body);
  for (auto it = kids.rbegin(); it != kids.rend(); ++it) {
    GumboNode* c = *it;
    if (c->type == GUMBO_NODE_COMMENT || c->type == GUMBO_NODE_WHITESPACE) continue;
    if (c->type == GUMBO_NODE_TEXT && TrimSpace(c->v.text.text).empty()) continue;
    if (!isTag(c, GUMBO_TAG_SCRIPT) || !p.assetOf.contains(c) || !isPlainScript(c)) break;
    p.trailJS.insert(p.trailJS.begin(), c);
  }
}

std::vector<int64_t> idsOf(const SrcPage& p, const std::vector<GumboNode*>& els) {
  std::vector<int64_t> out;
  for (GumboNode* e : els) out.push_back(p.assetOf.at(e));
  return out;
}

void commonPrefix(std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  a.resize(n);
}

void commonSuffix(std::vector<int64_t>& a, const std::vector<int64_t>& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n]) ++n;
  a.erase(a.begin(), a.end() - static_cast<std::ptrdiff_t>(n));
}

// Stylesheets at the start of every page's head and scripts at the end of
// every body move to the import's root page as inherited links.
void shareAssets(Importer& im, std::vector<SrcPage>& pages, ImportResult& res) {
  // Unchanged pages were not read: what they share is not known, so only
  // what the target already passes on may count as shared.
  std::vector<SrcPage*> cands;
  bool unread = false;
  for (SrcPage& p : pages) {
    if (p.err) continue;
    if (p.mode == "unchanged") unread = true;
    else cands.push_back(&p);
  }
  std::vector<int64_t> css, js;
  for (size_t i = 0; i < cands.size(); ++i) {
    const auto& c = cands[i]->leadIDs;
    const auto& s = cands[i]->trailIDs;
    if (i == 0) {
      css = c, js = s;
    } else {
      commonPrefix(css, c);
      commonSuffix(js, s);
    }
  }
  SrcPage* root = nullptr;
  for (SrcPage* p : cands)
    if (p->key == "/") root = p;
  if (!root || !root->written() || unread) {
    std::vector<int64_t> inhCSS, inhOther;
    if (auto t = store::GetPage(*im.m.Config().Store, im.target.ID)) {
      for (const store::PageAsset& a : t->Assets) {
        if (!a.Inherit) continue;
        (a.Kind == "css" ? inhCSS : inhOther).push_back(a.AssetID);
      }
    }
    commonPrefix(css, inhCSS);
    commonSuffix(js, inhOther);
  }
  for (SrcPage* p : cands) {
    if (!p->written()) continue;
    p->dropLead = css.size();
    p->dropTrail = js.size();
  }
  if (root && root->written()) {
    for (int64_t id : css) root->ownAssets.push_back({id, true, "", ""});
    for (int64_t id : js) root->ownAssets.push_back({id, true, "", ""});
  }
  res.SharedCSS = static_cast<int64_t>(css.size());
  res.SharedJS = static_cast<int64_t>(js.size());
}

// Saves the first pages of `rest`, in order, in one transaction, and
// returns how many: every store call of a page still stands alone (a
// failed step keeps the page's earlier writes, as without the
// transaction), but the pages share one commit and so one wait for the
// disk, where each call would otherwise wait for its own. The transaction
// takes pages until it has held the connection for kSaveHold, so that
// other users of the store wait no longer than that. The stored texts are
// made before the transaction, so that the connection is held only for
// the store calls. When the commit fails, nothing of the group was kept
// and each of its pages fails with that error.
size_t saveGroup(Importer& im, std::span<SrcPage> rest, std::set<int64_t>& created, ImportResult& res) {
  std::span<SrcPage> group = rest.first(std::min(kSaveGroup, rest.size()));
  std::vector<Result<StoredText>> texts;
  for (SrcPage& p : group)
    texts.push_back(p.err || !p.written() ? Result<StoredText>(StoredText{}) : pageText(p));
  std::vector<std::optional<Result<SaveOutcome>>> outs(group.size());
  const std::set<int64_t> createdBefore = created;
  const int64_t placeholdersBefore = res.Placeholders;
  size_t taken = 0;
  auto tx = im.m.Config().Store->WithTx(Context::Background(), [&](store::Store& st) -> Result<void> {
    const auto start = std::chrono::steady_clock::now();
    for (; taken < group.size(); ++taken) {
      if (taken > 0 && std::chrono::steady_clock::now() - start >= kSaveHold) break;
      if (!group[taken].err) outs[taken] = save(im, st, group[taken], std::move(texts[taken]), created, res);
    }
    return Ok();
  });
  // A transaction that could not begin took no page: the group fails.
  if (taken > 0) group = group.first(taken);
  if (!tx) {
    created = createdBefore;
    res.Placeholders = placeholdersBefore;
    for (auto& o : outs)
      if (o) o = Fail(tx.error());
  }
  for (size_t i = 0; i < group.size(); ++i) {
    SrcPage& p = group[i];
    ImportedPage out;
    out.Path = im.targetPath(p.key);
    out.Source = p.url;
    if (!outs[i]) {
      out.Action = "failed";
      ++res.Failed;
    } else if (const auto& s = *outs[i]; !s) {
      im.j.logc("error", p.url, "import.saveFailed", "saving failed: " + s.error().Message(), errParams(s.error()));
      out.Action = "failed";
      ++res.Failed;
    } else {
      out.ID = s->ID;
      out.Action = s->Action;
      if (s->Action == "created") ++res.Created;
      else if (s->Action == "updated") ++res.Updated;
      else if (s->Action == "unchanged") ++res.Unchanged;
      else if (s->Action == "modified") ++res.Modified;
      else if (s->Action == "skipped") ++res.Skipped;
      else if (s->Action == "foreign") ++res.Foreign;
    }
    res.Pages.push_back(std::move(out));
    p.parts.reset();
  }
  return group.size();
}

std::string validLang(std::string_view text) {
  const store::LangTag t = store::NormalizeLang(text);
  return t.valid ? t.tag : "";
}

// The languages a folder name may stand for: a folder such as "de" or
// "ja-JP" names a language only when its first part is one of these, so
// that folders such as "api" or "css" name none.
bool languageCode(std::string_view code) {
  static const std::set<std::string, std::less<>> kCodes = {
      "ar", "bg", "bn", "ca", "cs", "da", "de", "el", "en", "es", "et", "fa", "fi", "fr", "he", "hi", "hr",
      "hu", "id", "it", "ja", "ko", "lt", "lv", "ms", "nb", "nl", "nn", "no", "pl", "pt", "ro", "ru", "sk",
      "sl", "sr", "sv", "th", "tr", "uk", "vi", "zh"};
  return kCodes.contains(LowerASCII(code));
}

std::string folderLang(std::string_view srcKey) {
  static const RE2 shape("([A-Za-z]{2})(?:[-_](?:[A-Za-z]{2}|[A-Za-z]{4}|[0-9]{3}))?");
  if (!srcKey.starts_with('/')) return "";
  std::string_view first = srcKey.substr(1);
  const size_t slash = first.find('/');
  if (slash == std::string_view::npos) return "";  // a page, not a folder
  first = first.substr(0, slash);
  std::string code;
  if (!RE2::FullMatch(first, shape, &code) || !languageCode(code)) return "";
  return validLang(first);
}

// The wrapper of a page's content: the body, a main or article element, or
// a div or section at most two levels below the body, that carries lang; a
// phrase in another language (a span, a quote) is no wrapper.
std::string wrapperLang(GumboNode* body) {
  if (auto l = validLang(attr(body, "lang")); !l.empty()) return l;
  std::string found;
  int seen = 0;
  walk(body, [&](GumboNode* n) {
    if (!found.empty() || ++seen > 10000 || !isElement(n) || !hasAttr(n, "lang")) return;
    const GumboNode* up = n->parent;
    const bool near = up == body || (up && up->parent == body);
    const bool box = isTag(n, GUMBO_TAG_DIV) || isTag(n, GUMBO_TAG_SECTION);
    if ((near && box) || isTag(n, GUMBO_TAG_MAIN) || isTag(n, GUMBO_TAG_ARTICLE)) found = validLang(attr(n, "lang"));
  });
  return found;
}

}  // namespace

std::string pageLang(GumboNode* html, GumboNode* head, GumboNode* body, std::string_view header,
                     std::string_view srcKey) {
  if (html)
    if (auto l = validLang(attr(html, "lang")); !l.empty()) return l;
  if (head) {
    for (GumboNode* c : children(head)) {
      if (!isTag(c, GUMBO_TAG_META)) continue;
      if (EqualFoldASCII(attr(c, "http-equiv"), "content-language") || EqualFoldASCII(attr(c, "name"), "language"))
        if (auto l = validLang(attr(c, "content")); !l.empty()) return l;
    }
  }
  // A header naming several languages names none of the page.
  if (header.find(',') == std::string_view::npos)
    if (auto l = validLang(header); !l.empty()) return l;
  if (body)
    if (auto l = wrapperLang(body); !l.empty()) return l;
  return folderLang(srcKey);
}

void decide(Importer& im, SrcPage& p) {
  store::Store& st = *im.m.Config().Store;
  p.existing.reset();
  if (auto f = store::FindPageBySource(st, im.s.base + p.srcKey, im.target.ID)) p.existing = std::move(*f);
  if (!p.existing) p.existing = findByPath(im, p.segs);
  const auto& e = p.existing;
  if (!e) p.mode = "new";
  else if (!e->SourceURL.empty() && !sameSource(im, e->SourceURL)) p.mode = "foreign";
  // The root of a website made for this import is the run's own page.
  else if (im.opts.New && e->ID == im.target.ID && e->ImportedHash.empty()) p.mode = "update";
  else if (!e->ImportedHash.empty() && e->SourceHash == p.srcHash && !im.opts.Force) p.mode = "unchanged";
  else if (e->LocalModified && !im.opts.OverwriteModified) p.mode = "modified";
  else if (im.opts.Overwrite) p.mode = "update";
  else p.mode = "skipped";
}

bool filesSettled(Importer& im, const SrcPage& p) {
  for (const Provisional& e : p.provisional)
    for (const auto& f : e.files)
      if (!im.fileRows.outcome(*f)) return false;
  return true;
}

void finishPage(Importer& im, SrcPage& p) {
  rewriteFailed(im, p);
  p.leadIDs = idsOf(p, p.leadCSS);
  p.trailIDs = idsOf(p, p.trailJS);
  if (p.written()) p.parts = storedParts(p.htmlEl, p.head, p.body, p.assetOf, p.removed, p.leadCSS, p.trailJS);
  p.htmlEl = p.head = p.body = nullptr;
  p.assetOf.clear();
  p.removed.clear();
  p.leadCSS.clear();
  p.trailJS.clear();
  p.doc.reset();
}

Result<void> process(Importer& im, SrcPage& p) {
  auto got = getIf(im.m, im.ctx, p.url, kPageCap, "");
  if (!got) return Fail(got.error());
  auto final = parseURL(got->URL);
  if (!final || !im.s.same(*final))
    return Fail(Error::Plain(Format("redirects to a foreign domain ({})", final ? final->Host : got->URL)));
  if (got->CType.find("html") == std::string::npos)
    return Fail(Error::Plain(Format("not an HTML page ({})", got->CType)));
  p.srcHash = store::Hash({got->Body});
  p.url = final->Text;
  decide(im, p);
  // A page whose source did not change is neither parsed nor written; its
  // stylesheets and scripts stay as the last run left them.
  if (p.mode == "unchanged") return Ok();
  const std::string contentLanguage = got->ContentLanguage;
  auto doc = parseHTML(std::move(got->Body));
  if (!doc) return Fail(doc.error());
  p.doc = std::move(*doc);
  GumboNode* root = p.doc->root();
  p.htmlEl = firstTag(root, GUMBO_TAG_HTML);
  p.head = firstTag(root, GUMBO_TAG_HEAD);
  p.body = firstTag(root, GUMBO_TAG_BODY);
  if (!p.head || !p.body) return Fail(Error::Plain("HTML without head/body"));
  p.lang = pageLang(p.htmlEl, p.head, p.body, contentLanguage, p.srcKey);
  cleanHead(p);
  rewriteRefs(im, p);
  leadAndTrail(p);
  return Ok();
}

std::pair<ImportResult, std::optional<Error>> run(Importer& im) {
  const HeapBurst burst;
  ImportResult res;
  res.TargetPageID = im.target.ID;
  store::Store& st = *im.m.Config().Store;
  auto folder = store::FindOrCreateFolder(st, "Import " + im.s.host);
  if (!folder) return {res, folder.error()};
  im.folderID = folder->ID;

  std::vector<SrcPage> pages;
  std::set<std::string> keys;
  for (const std::string& raw : im.opts.URLs) {
    auto u = parseURL(raw);
    if (!u || !im.s.same(*u)) continue;
    SrcPage p;
    p.srcKey = pageKey(*u);
    // The start document of a start address with a path is the page "/";
    // the site's own root then has no place of its own.
    if (im.startKey != "/" && p.srcKey == "/") continue;
    p.key = p.srcKey == im.startKey ? "/" : p.srcKey;
    if (!keys.insert(p.key).second) continue;
    p.url = im.s.base + p.srcKey;
    pages.push_back(std::move(p));
  }
  {
    std::vector<std::string> list;
    for (const SrcPage& p : pages) list.push_back(p.key);
    // A path an earlier run gave another page of this source stays that
    // page's.
    auto held = [&](std::string_view target, std::string_view key) {
      std::vector<std::string> segs;
      for (size_t i = 1; i <= target.size();) {
        const size_t k = std::min(target.find('/', i), target.size());
        segs.emplace_back(target.substr(i, k - i));
        i = k + 1;
      }
      auto e = findByPath(im, segs);
      return e && !e->SourceURL.empty() && sameSource(im, e->SourceURL) &&
             e->SourceURL != im.s.base + std::string(key);
    };
    auto slugs = im.assignSlugs(list, held);
    for (size_t i = 0; i < pages.size(); ++i) pages[i].segs = std::move(slugs[i]);
    if (im.startKey != "/") im.setMapping(im.startKey, {});
  }
  if (pages.empty())
    return {res, Error::Of(kNoPagesOfSource, "none of the pages belongs to the source " + im.s.base,
                           {{"source", ParamText(im.s.base)}})};
  std::stable_sort(pages.begin(), pages.end(),
                   [](const SrcPage& a, const SrcPage& b) { return a.segs.size() < b.segs.size(); });
  im.j.update([&](JobState& s) {
    s.Total = static_cast<int64_t>(pages.size());
    s.Phase = "Loading pages and files";
    s.PhaseCode = "import.phaseLoad";
  });

  // Four tasks take the pages in order. A page's tree is freed as soon as
  // the files it used are settled, so that the trees held are those of the
  // pages in flight and of the few whose files are still being written,
  // not those of the whole site.
  std::atomic<size_t> next{0};
  std::mutex waitMu;
  std::vector<SrcPage*> waiting;  // under waitMu: processed, files pending
  auto finishSettled = [&](bool all) {
    std::vector<SrcPage*> ready;
    {
      std::lock_guard lock(waitMu);
      auto rest = std::stable_partition(waiting.begin(), waiting.end(),
                                        [&](SrcPage* p) { return !all && !filesSettled(im, *p); });
      ready.assign(rest, waiting.end());
      waiting.erase(rest, waiting.end());
    }
    for (SrcPage* p : ready) finishPage(im, *p);
  };
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < pages.size(); i = next.fetch_add(1)) {
      SrcPage& p = pages[i];
      if (im.ctx.Done()) {
        p.err = im.ctx.Err().value_or(ErrCanceled);
        continue;
      }
      if (auto r = process(im, p); !r) {
        p.err = r.error();
        p.doc.reset();
        im.j.logc("error", p.url, "import.pageFailed", "page not imported: " + r.error().Message(),
                  errParams(r.error()));
      } else if (filesSettled(im, p)) {
        finishPage(im, p);
      } else {
        std::lock_guard lock(waitMu);
        waiting.push_back(&p);
      }
      // The files stored so far become durable and get their rows on the
      // writer's thread; a page does not wait for its own.
      im.fileRows.flush();
      finishSettled(false);
      im.j.update([](JobState& s) { ++s.Done; });
    }
  };
  {
    std::vector<std::jthread> tasks;
    for (int i = 0; i < kImportWorkers && static_cast<size_t>(i) < pages.size(); ++i) tasks.emplace_back(work);
  }
  // Every file settled before anything is saved (or the run ends).
  im.fileRows.drain();
  if (im.ctx.Done()) return {res, im.ctx.Err().value_or(ErrCanceled)};
  finishSettled(true);

  shareAssets(im, pages, res);
  im.j.setPhase("Creating pages", "import.phaseCreate");
  std::set<int64_t> created;
  for (size_t from = 0; from < pages.size();) {
    // A cancel stops between groups: what was saved stays, as when a run fails.
    if (im.ctx.Done()) return {res, im.ctx.Err().value_or(ErrCanceled)};
    from += saveGroup(im, std::span(pages).subspan(from), created, res);
  }

  const JobState js = im.j.Snapshot(-1);
  res.Files = js.Files;
  res.Assets = js.Assets;
  const ImportResult counted = im.stats();
  res.FilesReused = counted.FilesReused;
  res.FilesUpdated = counted.FilesUpdated;
  res.AssetsReused = counted.AssetsReused;
  res.AssetsUpdated = counted.AssetsUpdated;
  res.AssetsKept = counted.AssetsKept;

  store::ImportProfile prof;
  prof.RootID = im.target.ID;
  prof.Base = im.s.base;
  prof.DownloadHosts = im.opts.DownloadHosts;
  // Saved only when it changes: a run that changed nothing leaves the
  // store as it was, its fingerprint included.
  auto stored = store::GetImportProfile(st, prof.RootID, prof.Base);
  const bool same = stored && stored->DownloadHosts == prof.DownloadHosts;
  if (auto r = same ? Result<void>() : store::SaveImportProfile(st, prof); !r)
    im.j.logc("warn", "", "import.profileNotSaved", "import profile not saved: " + r.error().Message(),
              errParams(r.error()));

  im.j.logEnd("info", "import.done",
            Format("Done: {} new, {} updated, {} unchanged, {} changed locally, {} skipped, {} failed \u00b7 files: {} "
                   "new, {} updated, {} reused \u00b7 CSS/JS: {} new, {} updated, {} reused.",
                   res.Created, res.Updated, res.Unchanged, res.Modified, res.Skipped, res.Failed, res.Files,
                   res.FilesUpdated, res.FilesReused, res.Assets, res.AssetsUpdated, res.AssetsReused),
            {{"created", ParamInt(res.Created)},
             {"updated", ParamInt(res.Updated)},
             {"unchanged", ParamInt(res.Unchanged)},
             {"modified", ParamInt(res.Modified)},
             {"skipped", ParamInt(res.Skipped)},
             {"failed", ParamInt(res.Failed)},
             {"files", ParamInt(res.Files)},
             {"filesUpdated", ParamInt(res.FilesUpdated)},
             {"filesReused", ParamInt(res.FilesReused)},
             {"assets", ParamInt(res.Assets)},
             {"assetsUpdated", ParamInt(res.AssetsUpdated)},
             {"assetsReused", ParamInt(res.AssetsReused)}});
  return {res, std::nullopt};
}

Result<std::shared_ptr<Job>> StartImport(Manager& m, ImportOptions opts) {
  if (auto u = normalizeStart(opts.Base); !u) return Fail(invalidURL());
  if (opts.URLs.empty()) return Fail(Error::Of(kNoPages));
  if (opts.URLs.size() > kMaxImportPages || opts.DownloadHosts.size() > kMaxDownloadHosts)
    return Fail(Error::Of(
        kTooMany,
        Format("too many pages or hosts (at most {} pages, {} download hosts)", kMaxImportPages, kMaxDownloadHosts),
        {{"pages", ParamInt(kMaxImportPages)}, {"hosts", ParamInt(kMaxDownloadHosts)}}));
  auto target = store::GetPage(*m.Config().Store, opts.TargetPageID);
  if (!target && target.error().Is(store::ErrNotFound)) return Fail(Error::Kinded(Error::Of(kTargetNotFound, "target page: not found"), Kind::Invalid));
  if (!target) return Fail(target.error().Wrap("target page"));
  return m.start("import", [&m, opts = std::move(opts), target = std::move(*target)](const Context& ctx,
                                                                                      Job& j) -> RunOutcome {
    Importer im(m, j, ctx, opts, target);
    auto [res, err] = run(im);
    return {ToJSON(res), err};
  });
}

}  // namespace kr::importer
