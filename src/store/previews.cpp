// Preview links: tokens that show a page, drafts included, until they expire.
#include "store/previews.h"
#include "store/records_content.h"
#include "store/internal/store.h"
#include "store/internal/writes.h"
#include "util/crypto.h"
#include "util/fields.h"

namespace kr::store {

const FieldTable<PreviewLink>& PreviewLink::Fields() {
  static const FieldTable<PreviewLink> t{
      {"id", &PreviewLink::ID, kRowID},
      {"page_id", &PreviewLink::PageID},
      {"token", &PreviewLink::Token},
      {"author", &PreviewLink::Author},
      {"created_at", &PreviewLink::CreatedAt},
      {"expires_at", &PreviewLink::ExpiresAt},
  };
  return t;
}

namespace {
constexpr std::string_view kPreviewColumns = "id, page_id, token, author, created_at, expires_at";

// A link is bound to a page id, and page ids can be handed out again after a
// delete: a link older than the page that now holds its id belongs to a page
// that is gone.
constexpr std::string_view kLinkOfLivePage =
    "EXISTS (SELECT 1 FROM pages p WHERE p.id = preview_links.page_id AND p.created_at <= preview_links.created_at)";
}  // namespace

Result<PreviewLink> CreatePreviewLink(Store& st, int64_t pageID, std::string_view author, int64_t lifetimeSeconds) {
  PreviewLink l;
  l.PageID = pageID;
  auto raw = RandomBytes(18);
  if (!raw) return Fail(raw.error());
  l.Token = HexLower(*raw);
  l.Author = std::string(author);
  l.CreatedAt = now();
  l.ExpiresAt = l.CreatedAt + lifetimeSeconds;
  static const auto insert = RecordWrite<PreviewLink>::Insert("preview_links");
  auto r = insert.Exec(db(st), l);
  if (!r) return Fail(r.error());
  l.ID = r->lastInsertId;
  return l;
}

Result<std::vector<PreviewLink>> PreviewLinks(Store& st, int64_t pageID) {
  const int64_t t = now();
  // Clean-up is best effort: the listing runs whatever it reports.
  (void)db(st).Exec("DELETE FROM preview_links WHERE expires_at <= ? OR NOT " + std::string(kLinkOfLivePage), {t});
  std::vector<PreviewLink> out;
  auto r = db(st).Query("SELECT " + std::string(kPreviewColumns) +
                            " FROM preview_links WHERE page_id = ? ORDER BY created_at DESC, id DESC",
                        {pageID}, [&](const Row& row) { out.push_back(ScanRow<PreviewLink>(row)); });
  if (!r) return Fail(r.error());
  return out;
}

Result<PreviewLink> PreviewLinkByToken(Store& st, std::string_view token) {
  return PreviewLinkByToken(st, token, now());
}

Result<PreviewLink> PreviewLinkByToken(Store& st, std::string_view token, int64_t at) {
  PreviewLink l;
  auto r =
      db(st).QueryRow("SELECT " + std::string(kPreviewColumns) +
                          " FROM preview_links WHERE token = ? AND expires_at > ? AND " + std::string(kLinkOfLivePage),
                      {token, at}, [&](const Row& row) { ScanRow(row, l); });
  if (!r) return Fail(notFound(r.error()));
  return l;
}

Result<void> DeletePreviewLink(Store& st, int64_t id) {
  return affected(db(st).Exec("DELETE FROM preview_links WHERE id = ?", {id}));
}

}  // namespace kr::store
