// Imported stylesheets, scripts and files: each address fetched at most once
// per run, stored with its source address and a hash of what was fetched,
// so that a later run reuses what did not change and keeps what people
// edited in the CMS.
#include <re2/re2.h>

#include "importer/css_refs.h"
#include "importer/importer.h"
#include "importer/internal/css.h"
#include "importer/internal/fetch.h"
#include "importer/internal/run.h"
#include "media/media.h"
#include "render/renderer.h"
#include "storage/storage.h"
#include "store/assets.h"
#include "store/files.h"
#include "store/imports.h"
#include "store/revisions.h"
#include "store/store.h"
#include "util/format.h"
#include "util/strings.h"
#include "util/url.h"
#include "util/utf8.h"

namespace kr::importer {

namespace {

// fileName looks types up here after lower-casing them and cutting off parameters, so entries must
// be lower case and bare.
constexpr std::pair<std::string_view, std::string_view> kMimeExtensions[] = {
    {"image/jpeg", ".jpg"},       {"image/png", ".png"},
    {"image/gif", ".gif"},        {"image/webp", ".webp"},
    {"image/svg+xml", ".svg"},    {"image/avif", ".avif"},
    {"image/x-icon", ".ico"},     {"image/vnd.microsoft.icon", ".ico"},
    {"font/woff2", ".woff2"},     {"font/woff", ".woff"},
    {"font/ttf", ".ttf"},         {"font/otf", ".otf"},
    {"application/pdf", ".pdf"},  {"video/mp4", ".mp4"},
    {"video/webm", ".webm"},      {"audio/mpeg", ".mp3"},
    {"application/json", ".json"}, {"application/manifest+json", ".webmanifest"},
};

// Runs `fn` once per key for the whole run; later and concurrent callers
// get the first outcome, failures included.
template <class T, class Fn>
Result<T> cached(Importer& im, std::map<std::string, std::shared_future<Result<T>>, std::less<>>& m,
                 const std::string& key, Fn fn) {
  // The lock covers only the look-up and the placing of the future; fn runs without it. That lets
  // other keys proceed and lets fn call cached again, as downloadFile does for the contents map.
  // An fn that asked for its own key would wait for itself for ever.
  std::unique_lock lock(im.onceMu);
  if (auto it = m.find(key); it != m.end()) {
    auto f = it->second;
    // Waiting with the lock held would block a running fn that needs the same mutex, and neither
    // would go on.
    lock.unlock();
    return f.get();
  }
  std::promise<Result<T>> done;
  m.emplace(key, done.get_future().share());
  lock.unlock();
  // This failure is what waiting and later callers get if fn throws; without a value they would
  // meet a broken promise instead. Only the caller that ran fn sees the exception.
  Result<T> out = Fail(Error::Plain("download failed"));
  try {
    out = fn();
  } catch (...) {
    done.set_value(out);
    throw;
  }
  done.set_value(out);
  return out;
}

// The last path segment as the name functions read it: "." for an empty
// path, "/" for a path of slashes only.
std::string lastSegment(const URL& u) {
  // Slashes at the end are ignored: "/a/b/" gives "b".
  std::string_view p = u.Path;
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return "/";
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string withoutFragment(std::string_view text) { return std::string(text.substr(0, text.find('#'))); }

Result<FileRef> downloadFile(Importer& im, const URL& u) {
  // fetch_add returns the count before the addition, so adding one gives this call's own number
  // and exactly kMaxFilesPerRun calls pass. Downloads that fail later count too.
  if (im.fileCount.fetch_add(1) + 1 > kMaxFilesPerRun)
    return Fail(Error::Plain(Format("too many files in one import (at most {})", kMaxFilesPerRun)));
  store::Store& st = *im.m.Config().Store;
  std::optional<store::File> found;
  // Only "not found" means a new file. Any other store error ends the download, as going on could
  // store a second copy of a known file.
  if (auto f = store::FindFileBySource(st, u.Text)) found = std::move(*f);
  else if (!f.error().Is(store::ErrNotFound)) return Fail(f.error());
  // The stored ETag makes the request conditional, so an unchanged file need not be sent again;
  // for a new address it is empty.
  auto got = getIf(im.m, im.ctx, u.Text, kMediaCap, found ? std::string_view(found->SourceETag) : "");
  if (!got) return Fail(got.error());
  if (got->NotModified && found) {
    im.count([](ImportResult& r) { ++r.FilesReused; });
    // The null second field says that no row is pending: the file is already in the store and
    // mediaFile can use it at once.
    return FileRef{*found, nullptr};
  }
  // Servers often answer a missing file with a page, which must not be stored as an image or a
  // font. An address that itself ends in .html may return one.
  if (got->CType.find("text/html") != std::string::npos && !LowerASCII(u.Path).ends_with(".html"))
    return Fail(Error::Plain("returns an HTML page instead of a file"));
  const std::string hash = store::Hash({got->Body});
  media::Media& md = *im.m.Config().Media;
  if (found) {
    if (found->SourceHash == hash) {
      // The bytes are the same but the server now names them by another ETag. Keeping the new one
      // lets the next run's conditional request succeed; if saving it fails, the cost is only
      // another download.
      if (got->ETag != found->SourceETag) {
        (void)store::SetFileETag(st, found->ID, got->ETag);
        found->SourceETag = got->ETag;
      }
      im.count([](ImportResult& r) { ++r.FilesReused; });
      return FileRef{*found, nullptr};
    }
    // The row receives the new hash and ETag only after the bytes were replaced. If the
    // replacement fails, this function writes neither, so a later run still sees a difference and
    // tries again.
    if (auto r = md.ReplaceLater(im.ctx, *found, got->Body); !r) return Fail(r.error());
    found->SourceHash = hash;
    found->SourceETag = got->ETag;
    if (auto r = store::UpdateFileContent(st, *found); !r) return Fail(r.error());
    md.QueueVariants(found->ID);
    im.count([](ImportResult& r) { ++r.FilesUpdated; });
    return FileRef{*found, nullptr, true};
  }
  // The same bytes under another address become the same file: one this
  // run stored already, or one of the run's folder.
  bool stored = false;
  // The key is the hash, so concurrent downloads of equal bytes store one file. The flag stays
  // false for a caller served from the cache, which is how the line after this call counts it as
  // reused; the function itself counts a file it finds in the folder.
  auto ref = cached(im, im.contents, hash, [&]() -> Result<FileRef> {
    stored = true;
    if (auto same = store::FindFileByContent(st, im.folderID, hash)) {
      im.count([](ImportResult& r) { ++r.FilesReused; });
      return FileRef{std::move(*same), nullptr};
    } else if (!same.error().Is(store::ErrNotFound)) {
      return Fail(same.error());
    }
    // Durability and the row are left to the run's file rows, which do
    // them for many files at once; the variants are made after the row.
    storage::BytesReader body(got->Body);
    storage::SyncBatch sync;
    auto f = md.SaveFileLater(im.ctx, fileName(u, got->CType), body, sync);
    if (!f) return Fail(f.error());
    // The file must be noted before its row is queued. If that fails its bytes are removed here,
    // since no row will ever name them.
    if (auto noted = im.journal.Note(*f); !noted) {
      md.Remove(im.ctx, *f);
      return Fail(noted.error());
    }
    // The source fields must be set before the row is queued: a later run finds the file by
    // SourceURL and compares SourceHash and SourceETag.
    f->FolderID = im.folderID;
    f->SourceURL = u.Text;
    f->SourceHash = hash;
    f->SourceETag = got->ETag;
    auto pending = im.fileRows.add(*f, sync);
    return FileRef{std::move(*f), std::move(pending), true};
  });
  if (ref && !stored) im.count([](ImportResult& r) { ++r.FilesReused; });
  return ref;
}

using ContentFn = std::function<std::string()>;

// An asset as the run keeps it for its references, which need its ID and
// version only: every reference to a stylesheet copied its whole text.
store::Asset withoutContent(store::Asset a) {
  a.Content = std::string();
  return a;
}

// Stores a stylesheet or script under its source address, or takes the one already there. The hash
// is that of the fetched text, not of the rewritten one, so it can be compared before content is
// called. An unchanged stylesheet is therefore not rewritten, and the files it names are not
// fetched on its account.
Result<store::Asset> saveAsset(Importer& im, const std::string& source, std::string_view kind, const std::string& name,
                               const std::string& hash, const ContentFn& content) {
  store::Store& st = *im.m.Config().Store;
  std::optional<store::Asset> found;
  if (auto a = store::FindAssetBySource(st, source)) found = std::move(*a);
  else if (!a.error().Is(store::ErrNotFound)) return Fail(a.error());
  // An asset of another kind under the same address is not touched; a new one is created beside
  // it.
  if (found && found->Kind == kind) {
    if (found->SourceHash == hash) {
      im.count([](ImportResult& r) { ++r.AssetsReused; });
      return *found;
    }
    // Edits made in the CMS win unless the run is told to overwrite. The stored hash is left
    // alone, so the next run finds the same difference and warns again.
    if (found->LocallyModified() && !im.opts.OverwriteModified) {
      const std::string k = UpperASCII(kind);
      im.j.logc("warn", source, "import.assetKeptLocal",
                Format("{} file \u201c{}\u201d was changed in the source but also edited in the CMS \u2013 keeping the "
                       "CMS version.",
                       k, found->Name),
                {{"kind", ParamText(k)}, {"name", ParamText(found->Name)}});
      im.count([](ImportResult& r) { ++r.AssetsKept; });
      return *found;
    }
    (void)store::SaveRevision(st, "asset", found->ID, "Import", true);
    // The revision is saved before this text reaches the store; SaveRevision gets only the ID, so
    // after the update the earlier text would be gone.
    found->Content = content();
    if (auto r = store::UpdateAsset(st, *found); !r) return Fail(r.error());
    if (auto r = store::SetAssetSource(st, found->ID, source, hash, found->Content); !r) return Fail(r.error());
    im.count([](ImportResult& r) { ++r.AssetsUpdated; });
    return *found;
  }
  store::Asset a;
  a.Name = name;
  a.Kind = kind;
  a.Content = content();
  // The content is made outside the transaction (it may download files);
  // the look-up is made again inside it, so that of two runs storing the
  // same new stylesheet or script at once the second takes the first one's.
  std::optional<store::Asset> other;
  // The asset and its source address are written in one transaction, so no asset is left that
  // later runs could not find by address. The background context keeps a cancelled run from
  // breaking it off halfway.
  auto tx = st.WithTx(Context::Background(), [&](store::Store& tx) -> Result<void> {
    if (auto f = store::FindAssetBySource(tx, source); f && f->Kind == kind) {
      other = std::move(*f);
      return Ok();
    } else if (!f && !f.error().Is(store::ErrNotFound)) {
      return Fail(f.error());
    }
    if (auto r = store::CreateAsset(tx, a); !r) return r;
    return store::SetAssetSource(tx, a.ID, source, hash, a.Content);
  });
  if (!tx) return Fail(tx.error());
  // Another run was first. Its asset is returned and the content made here is dropped.
  if (other) {
    im.count([](ImportResult& r) { ++r.AssetsReused; });
    return *other;
  }
  im.j.update([](JobState& s) { ++s.Assets; });
  return a;
}

// The caller must hold cssMu, which guards im.css through the whole recursion: saveAsset calls
// rewriteCSS, which comes back here for each import. Outcomes are kept by address without
// fragment, failures as an empty value, so a broken stylesheet is fetched once.
std::optional<store::Asset> cssAssetLocked(Importer& im, const URL& u, std::set<std::string>& chain) {
  const std::string key = withoutFragment(u.Text);
  if (auto it = im.css.find(key); it != im.css.end()) return it->second;
  // If a imports b and b imports a, the inner request finds a in chain and returns nothing, so b
  // keeps its rule as written. Keys are never taken out, so the cap counts every stylesheet begun
  // from one start, not only the depth. This refusal is not kept in im.css, and a later start may
  // still fetch the address.
  if (chain.contains(key) || chain.size() >= kMaxCSSChain) return std::nullopt;
  chain.insert(key);
  auto got = getIf(im.m, im.ctx, key, kSourceCap, "");
  if (!got) {
    im.j.logc("warn", key, "import.cssNotImported", "CSS not imported: " + got.error().Message(),
              errParams(got.error()));
    im.css[key] = std::nullopt;
    return std::nullopt;
  }
  // Relative references are resolved against the address the download reports, while the requested
  // address stays the key and the source.
  const std::string base = got->URL.empty() ? key : got->URL;
  // Passing no PendingUses makes mediaFile wait for each file's row, so the stored stylesheet
  // names only files whose rows were written.
  auto a = saveAsset(im, key, "css", assetName(u), store::Hash({got->Body}),
                     [&] { return rewriteCSS(im, got->Body, base, &chain, nullptr); });
  if (!a) {
    im.j.logc("error", key, "import.cssSaveFailed", "CSS could not be saved: " + a.error().Message(),
              errParams(a.error()));
    im.css[key] = std::nullopt;
    return std::nullopt;
  }
  im.css[key] = withoutContent(std::move(*a));
  return im.css[key];
}

// One pattern's matches replaced through `edit`, which is given the
// match's reference and the whole match (nothing: the match stays).
template <class Edit>
std::string replaceMatches(std::string_view text, const RE2& re, Edit edit) {
  std::string out;
  re2::StringPiece in(text.data(), text.size());
  re2::StringPiece m[4];
  size_t done = 0;
  while (done <= text.size() && re.Match(in, done, text.size(), RE2::UNANCHORED, m, 4)) {
    const auto at = static_cast<size_t>(m[0].data() - text.data());
    out.append(text.substr(done, at - done));
    const re2::StringPiece& got = m[1].data() ? m[1] : m[2].data() ? m[2] : m[3];
    std::optional<std::string> rep = edit(unescapeCSS(std::string_view(got.data() ? got.data() : "", got.size())),
                                          std::string_view(m[0].data(), m[0].size()));
    out += rep ? *rep : std::string(m[0].data(), m[0].size());
    done = at + m[0].size();
    // An empty match would be found again at the same place, so one character is copied and the
    // search moves past it.
    if (m[0].empty()) {
      if (done < text.size()) out += text[done];
      ++done;
    }
  }
  if (done < text.size()) out.append(text.substr(done));
  return out;
}

// The file as the run's pages name it: with the variants being made (a
// srcset), as they would be had they been made during the run.
store::File withPlanned(const FileRef& ref, store::File f) {
  if (ref.variantsLater && f.Variants.empty()) f.Variants = media::Media::PlannedVariants(f);
  return f;
}

}  // namespace

// Only the imported site and the hosts listed for the run are fetched from; references to other
// places stay as they are. Hosts are looked up in lower case.
bool downloadable(const Importer& im, const URL& u) {
  if (u.Scheme != "http" && u.Scheme != "https") return false;
  return im.s.same(u) || im.hosts.contains(LowerASCII(u.Host));
}

// Turns one reference into a stored file, downloading it once per run. Nothing is returned for a
// reference to leave as it is: empty, inline data, a fragment of the same document, another host
// or a failed download.
std::optional<store::File> mediaFile(Importer& im, std::string_view ref, std::string_view base, PendingUses* uses) {
  const std::string_view t = TrimSpace(ref);
  if (t.empty() || StartsWithFoldASCII(t, "data:") || t.front() == '#') return std::nullopt;
  auto u = resolveURL(base, t);
  if (!u || !downloadable(im, *u)) return std::nullopt;
  const URL addr = *u;
  auto got = cached(im, im.files, addr.Text, [&] { return downloadFile(im, addr); });
  Result<store::File> f = got ? Result<store::File>(got->file) : Fail(got.error());
  if (got && got->pending) {
    // The file may still be waiting for its row, which is written together with others. A caller
    // with PendingUses gets the file at once and the pending row is noted in uses to be settled
    // later; otherwise, and when relog is set, this call waits for the outcome.
    auto known = im.fileRows.outcome(*got->pending);
    if (!known && uses && !uses->relog) {
      uses->files.push_back(got->pending);
      return withPlanned(*got, got->file);
    }
    if (!known) known = im.fileRows.wait(got->pending);
    if (*known) f = got->pending->row();
    else f = Fail(known->error());
  }
  if (!f) {
    // While relog is set, only the addresses it lists are logged, so that going over the same text
    // again does not repeat the other warnings.
    if (!uses || !uses->relog || uses->relog->contains(addr.Text))
      im.j.logc("warn", addr.Text, "import.fileNotImported", "file not imported: " + f.error().Message(),
                errParams(f.error()));
    return std::nullopt;
  }
  return withPlanned(*got, std::move(*f));
}

// Scripts are stored as fetched, without rewriting. The cached result covers both fetching and
// saving, so a failure of either is returned for every further reference in this run.
std::optional<store::Asset> jsAsset(Importer& im, std::string_view ref, std::string_view base, const PendingUses* uses) {
  auto u = resolveURL(base, TrimSpace(ref));
  if (!u || !downloadable(im, *u)) return std::nullopt;
  const URL addr = *u;
  auto a = cached(im, im.js, addr.Text, [&]() -> Result<store::Asset> {
    auto got = getIf(im.m, im.ctx, addr.Text, kSourceCap, "");
    if (!got) return Fail(got.error());
    auto a = saveAsset(im, addr.Text, "js", assetName(addr), store::Hash({got->Body}), [&] { return got->Body; });
    if (a) *a = withoutContent(std::move(*a));
    return a;
  });
  if (!a) {
    if (uses && uses->relog) return std::nullopt;  // logged the first time
    im.j.logc("warn", addr.Text, "import.jsNotImported", "JavaScript not imported: " + a.error().Message(),
              errParams(a.error()));
    return std::nullopt;
  }
  return *a;
}

std::optional<store::Asset> cssAsset(Importer& im, std::string_view ref, std::string_view base) {
  auto u = resolveURL(base, TrimSpace(ref));
  if (!u || !downloadable(im, *u)) return std::nullopt;
  // Held across the downloads, so stylesheets are imported one at a time. The rewriting below this
  // call is given chain and so does not lock again.
  std::lock_guard lock(im.cssMu);
  std::set<std::string> chain;
  return cssAssetLocked(im, *u, chain);
}

// With a chain the caller must already hold cssMu; without one it must not, because the lock is
// taken here for each import rule.
std::string rewriteCSS(Importer& im, std::string_view css, std::string_view base, std::set<std::string>* chain,
                       PendingUses* uses) {
  // Every @import rule, new or left as it was, stands behind a placeholder
  // until the url() pass is over, so that pass does not see it: a rule left
  // unchanged (a cycle, the chain's cap) would otherwise have its url()
  // taken for a file.
  std::vector<std::string> rules;
  auto hold = [&](std::string rule) {
    std::string ph;
    // The number stands between two private-use characters, so the placeholder for rule 1 is not
    // found inside the one for rule 10.
    AppendUTF8(ph, 0xE100);
    ph += std::to_string(rules.size());
    AppendUTF8(ph, 0xE101);
    rules.push_back(std::move(rule));
    return ph;
  };
  std::string out = replaceMatches(css, cssImportRule(), [&](const std::string& ref, std::string_view rule) {
    auto u = resolveURL(base, ref);
    // A rule that cannot be resolved or points to another host is put back word for word.
    if (!u || !downloadable(im, *u)) return std::optional(hold(std::string(rule)));
    std::optional<store::Asset> a;
    if (chain) {
      a = cssAssetLocked(im, *u, *chain);
    } else {
      std::lock_guard lock(im.cssMu);
      std::set<std::string> own;
      a = cssAssetLocked(im, *u, own);
    }
    // The match ends before a media query or the semicolon, so these stay in the text behind the
    // new url().
    return std::optional(hold(a ? "@import url(\"" + render::AssetURL(*a) + "\")" : std::string(rule)));
  });
  out = replaceMatches(out, cssURLRef(), [&](const std::string& ref, std::string_view) -> std::optional<std::string> {
    auto f = mediaFile(im, ref, base, uses);
    // Without a stored file the whole url() stays as written, which also leaves inline data and
    // fragments intact.
    if (!f) return std::nullopt;
    return cssQuote(media::Media::URL(f->Path));
  });
  for (size_t i = 0; i < rules.size(); ++i) {
    std::string ph;
    AppendUTF8(ph, 0xE100);
    ph += std::to_string(i);
    AppendUTF8(ph, 0xE101);
    if (size_t at = out.find(ph); at != std::string::npos) out.replace(at, ph.size(), rules[i]);
  }
  return out;
}

// Takes the decoded last segment and adds an extension by content type only if the name has no
// dot: "/img/logo" sent as "image/png; q=1" becomes "logo.png". An unknown type adds nothing, and
// a path without a usable segment is named "datei".
std::string fileName(const URL& u, std::string_view ctype) {
  std::string name = lastSegment(u);
  auto dec = PathUnescape(name);
  name = (!dec || *dec == "/" || *dec == "." || dec->empty()) ? "datei" : *dec;
  if (name.find('.') != std::string::npos) return name;
  const std::string type = LowerASCII(TrimSpace(ctype.substr(0, ctype.find(';'))));
  for (auto [t, ext] : kMimeExtensions)
    if (t == type) return name + std::string(ext);
  return name;
}

// Shortens the address to a readable name that stays alike when a build hash changes:
// "app-3f2a1b9c.min.css" loses its extension, then ".min", then the run of hex digits, and becomes
// "app". Runs under six digits stay, so "style-2024.css" gives "style-2024".
std::string assetName(const URL& u) {
  static const RE2 hashy("([.-][0-9a-f]{6,})+$");
  static const RE2 other("[^a-zA-Z0-9._-]+");
  std::string n = PathUnescape(lastSegment(u)).value_or("");
  if (size_t dot = n.rfind('.'); dot != std::string::npos) n.resize(dot);
  if (n.ends_with(".min")) n.resize(n.size() - 4);
  RE2::Replace(&n, hashy, "");
  RE2::GlobalReplace(&n, other, "-");
  const size_t a = n.find_first_not_of("-.");
  n = a == std::string::npos ? "" : n.substr(a, n.find_last_not_of("-.") - a + 1);
  // If nothing usable is left, as for an address without a path, the host names the asset.
  if (n.empty()) n = stripWWW(LowerASCII(u.Host));
  return std::string(CutUTF8(n, 60));
}

// Builds a complete url() with a quoted string. The space after "\a" ends the escape; without it a
// following letter such as "b" would be read as another hex digit.
std::string cssQuote(std::string_view text) {
  std::string out = "url(\"";
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\a ";
    else out += c;
  }
  return out + "\")";
}

}  // namespace kr::importer
