// The import run: downloads of stylesheets, scripts and files, the
// rewriting of references in a page, saving pages, and the run over all
// pages of a job.
//
// Thread-safety: a Page record belongs to the task that prepares it; the
// download functions may be called by every page task of a run at once
// (the Importer's once-maps and locks serialise what must be).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "importer/internal/dom.h"
#include "importer/internal/records.h"
#include "importer/internal/save.h"
#include "importer/internal/site.h"
#include "store/records_content.h"
#include "store/records_library.h"
#include "store/store_fwd.h"

namespace kr::importer {

// Files whose durability is still pending, as the rewriting of a page uses
// them. While a page is prepared such a file is used at once under its key
// and noted in `files`; the elements that used one are kept as they were
// parsed (Provisional), so that those whose file then failed are rewritten
// again once every file of the run is settled.
struct PendingUses {
  std::vector<std::shared_ptr<PendingFile>> files;  // of the element being rewritten
  // While elements are rewritten again: no file is used before it is
  // settled, and of the failures only these addresses' are logged (the
  // others were logged the first time).
  const std::set<std::string>* relog = nullptr;
};

// An element as parsed, before its references used pending files.
struct Provisional {
  GumboNode* el = nullptr;
  struct Attr {
    GumboAttributeNamespaceEnum ns;
    std::string name, value;
  };
  std::vector<Attr> attrs;
  std::optional<std::string> styleText;  // a style element's text
  std::vector<std::shared_ptr<PendingFile>> files;
};

// The per-page record of a run.
struct SrcPage {
  std::string key;     // where the page goes: "/" for the start document
  std::string srcKey;  // the page's own key at the source
  std::vector<std::string> segs;
  std::string url;
  std::shared_ptr<Doc> doc;
  GumboNode* htmlEl = nullptr;
  GumboNode* head = nullptr;
  GumboNode* body = nullptr;
  std::string title, desc;
  std::unordered_map<const GumboNode*, int64_t> assetOf;
  // Elements left out when the page is written (cleaned head elements,
  // removed preloads, stylesheets and scripts moved to the root page).
  std::unordered_set<const GumboNode*> removed;
  std::vector<GumboNode*> leadCSS, trailJS;
  std::vector<store::PageAsset> ownAssets;
  std::vector<Provisional> provisional;  // elements that used pending files
  // Once the page's files are settled, its tree is written out and freed
  // (finishPage): what the later steps need of it is kept here.
  std::vector<int64_t> leadIDs, trailIDs;  // the assets of leadCSS and trailJS
  std::optional<Result<StoredParts>> parts;  // pages that are written
  size_t dropLead = 0, dropTrail = 0;         // cuts moved to the root page
  std::optional<Error> err;
  std::string srcHash;
  std::optional<store::Page> existing;
  std::string mode;  // "new", "foreign", "unchanged", "modified", "update", "skipped"
  std::string lang;  // the language the source states for the page, or ""
  bool written() const { return mode == "new" || mode == "update"; }
};

// ---- downloads ----

inline constexpr int64_t kMaxFilesPerRun = 20000;
inline constexpr size_t kMaxCSSChain = 9;

bool downloadable(const Importer& im, const URL& u);
// The media file a reference stands for, downloaded once per run; nothing
// for data:, "#" and addresses that may not be downloaded, and after a
// logged failure. With `uses` a file whose durability is pending is
// returned at once and noted there; without, the call waits until it is
// settled (text that is stored as it is rewritten, a stylesheet).
std::optional<store::File> mediaFile(Importer& im, std::string_view ref, std::string_view base, PendingUses* uses);
std::optional<store::Asset> jsAsset(Importer& im, std::string_view ref, std::string_view base,
                                    const PendingUses* uses);
std::optional<store::Asset> cssAsset(Importer& im, std::string_view ref, std::string_view base);
// `chain` (may be null: text inside a page) collects the stylesheets of one
// import; with a chain the caller holds cssMu. `uses` as for mediaFile.
std::string rewriteCSS(Importer& im, std::string_view css, std::string_view base, std::set<std::string>* chain,
                       PendingUses* uses);

std::string fileName(const URL& u, std::string_view ctype);
std::string assetName(const URL& u);
std::string cssQuote(std::string_view text);

// ---- references ----

std::string formatSrcset(const std::vector<SrcCand>& list);
std::string largest(const std::vector<SrcCand>& list);
// Sets the first attribute of that name without namespace, or appends one.
void setAttr(GumboNode* el, std::string_view name, std::string_view value);
// Appends an attribute, whether or not the element has one of that name.
void appendAttr(GumboNode* el, GumboAttributeNamespaceEnum ns, std::string_view name, std::string_view value);
// Removes every attribute of that name without namespace.
void removeAttr(GumboNode* el, std::string_view name);
// Replaces a text node's text.
void setText(GumboNode* text, std::string_view value);
// Rewrites the references of the page's document (all of them for a page
// that is written, else only stylesheet links and script sources); files
// still pending are used at once and their elements kept in p.provisional.
void rewriteRefs(Importer& im, SrcPage& p);
// Once every file of the run is settled: the elements that used a file
// which then failed are restored as parsed and rewritten again (the
// reference stays as it was, and the failure is logged).
void rewriteFailed(Importer& im, SrcPage& p);

bool isPlainStylesheet(const GumboNode* el);
bool isPlainScript(const GumboNode* el);

// Settles the page's rewritten elements (rewriteFailed), keeps its asset
// ids and stored text, and frees its tree. Every file the page used must
// have its outcome.
void finishPage(Importer& im, SrcPage& p);
// Whether every file the page's elements used has its outcome.
bool filesSettled(Importer& im, const SrcPage& p);

// ---- saving ----

struct SaveOutcome {
  int64_t ID = 0;
  std::string Action;
};
// The stored text of a page that is written, from its parts less the cuts
// moved to the root page.
Result<StoredText> pageText(const SrcPage& p);
// Writes the page through `st` (the run's store, or a transaction of it),
// one store call after another, so that a failed step keeps the earlier
// ones; `text` is the page's pageText (not read for a page not written).
Result<SaveOutcome> save(Importer& im, store::Store& st, SrcPage& p, Result<StoredText> text,
                         std::set<int64_t>& created, ImportResult& res);

// ---- the run ----

Result<void> process(Importer& im, SrcPage& p);
// The language a page states: the lang of its html element, a
// Content-Language meta or response header, the lang of the element that
// wraps its content, or a folder named like a language (/ja-JP/); "" when
// none does.
std::string pageLang(GumboNode* html, GumboNode* head, GumboNode* body, std::string_view header,
                     std::string_view srcKey);
void decide(Importer& im, SrcPage& p);
// The run's result and the error that ended it.
std::pair<ImportResult, std::optional<Error>> run(Importer& im);

inline constexpr size_t kMaxImportPages = 5000;
inline constexpr size_t kMaxDownloadHosts = 50;
inline constexpr int kImportWorkers = 4;
// Pages whose store calls share one commit while saving: at most this many,
// and no more once the transaction has held the store's connection for
// kSaveHold (each commit waits for the disk, 6 ms here; 32 pages a commit
// spent half the saving's time in 22 commits for 686 pages).
inline constexpr size_t kSaveGroup = 256;
inline constexpr std::chrono::milliseconds kSaveHold{40};

// Checks the options and starts a job of kind "import".
Result<std::shared_ptr<Job>> StartImport(Manager& m, ImportOptions opts);

}  // namespace kr::importer
