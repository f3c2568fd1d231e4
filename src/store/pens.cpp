// Pens (code pens): storing, listing and finding them by uuid.
#include "store/pens.h"
#include "store/records_material.h"
#include "store/internal/store.h"
#include "store/internal/writes.h"
#include "util/crypto.h"
#include "util/fields.h"

namespace kr::store {

// ---- Field tables ----

const FieldTable<PenScript>& PenScript::Fields() {
  static const FieldTable<PenScript> t{
      {"url", &PenScript::URL},
      {"module", &PenScript::Module},
  };
  return t;
}

const FieldTable<PenImport>& PenImport::Fields() {
  static const FieldTable<PenImport> t{
      {"name", &PenImport::Name},
      {"url", &PenImport::URL},
  };
  return t;
}

const FieldTable<PenResources>& PenResources::Fields() {
  static const FieldTable<PenResources> t{
      {"css", &PenResources::CSS},
      {"js", &PenResources::JS},
      {"imports", &PenResources::Imports},
      {"lang", &PenResources::Lang},
      {"jsx_import_source", &PenResources::JSXImportSource},
  };
  return t;
}

namespace {
// The resources column holds the JSON of the resources, or '' when only
// defaults apply; a text that does not decode reads as the defaults.
std::string resourcesText(const PenResources& res) { return res.Empty() ? std::string() : ToJSON(res); }
}  // namespace

// One table drives both directions: penColumns takes its SELECT list from it, and CreatePen and
// UpdatePen build their statements from it, so a column added here must also exist in the pens
// table.
const FieldTable<Pen>& Pen::Fields() {
  static const FieldTable<Pen> t{
      {"id", &Pen::ID, kNoWrite},  // the database's; pens are named by uuid
      {"uuid", &Pen::UUID, kKey},
      {"title", &Pen::Title},
      {"html", &Pen::HTML},
      {"css", &Pen::CSS},
      {"js", &Pen::JS},
      {"public", &Pen::Public},
      {"show_code", &Pen::ShowCode},
      {"resources", &Pen::Resources, FieldOpt::None, resourcesText},
      {"created_at", &Pen::CreatedAt, kNoUpdate},
      {"updated_at", &Pen::UpdatedAt},
  };
  return t;
}

namespace {

// Built once, at the first read, and shared by ListPens and GetPen.
const std::string& penColumns() {
  static const std::string cols = Pen::Fields().ColumnList();
  return cols;
}

// Normalizes the resources after the read as CreatePen and UpdatePen do before the write, so that
// callers get the same form from a row however it was stored.
Pen scanPen(const Row& r) {
  Pen p = ScanRow<Pen>(r);
  p.Resources.normalize();
  return p;
}

// A random (version 4, RFC 4122 variant) UUID in its canonical lower-case form.
Result<std::string> newUUID() {
  auto raw = RandomBytes(16);
  if (!raw) return Fail(raw.error());
  std::string& b = *raw;
  // Keeps the low four bits and sets the high four to the version: 0xAB becomes 0x4B, so the third
  // group of the text starts with 4.
  b[6] = static_cast<char>((static_cast<unsigned char>(b[6]) & 0x0F) | 0x40);
  // Keeps the low six bits and sets the top two to binary 10: 0xFF becomes 0xBF, so the fourth
  // group starts with 8, 9, a or b.
  b[8] = static_cast<char>((static_cast<unsigned char>(b[8]) & 0x3F) | 0x80);
  std::string hex = HexLower(b);
  // The 16 bytes give 32 hex digits, cut into groups of 8, 4, 4, 4 and 12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace

Result<std::vector<Pen>> ListPens(Store& st) {
  std::vector<Pen> out;
  auto r = db(st).Query("SELECT " + penColumns() + " FROM pens ORDER BY updated_at DESC, id DESC", {},
                        [&](const Row& row) { out.push_back(scanPen(row)); });
  if (!r) return Fail(r.error());
  return out;
}

Result<Pen> GetPen(Store& st, std::string_view uuid) {
  Pen p;
  auto r = db(st).QueryRow("SELECT " + penColumns() + " FROM pens WHERE uuid = ?", {uuid},
                           [&](const Row& row) { p = scanPen(row); });
  // Without a row the callback never fills p, so the error is returned rather than a blank pen.
  if (!r) return Fail(notFound(r.error()));
  return p;
}

// Fills in the caller's record as it goes: if the insert fails, p already has its new UUID and
// times, but its ID is unchanged.
Result<void> CreatePen(Store& st, Pen& p) {
  static const auto insert = RecordWrite<Pen>::Insert("pens");
  auto uuid = newUUID();
  if (!uuid) return Fail(uuid.error());
  p.UUID = std::move(*uuid);
  p.Resources.normalize();
  // A single clock reading for both, so that a new pen's two times are equal.
  p.CreatedAt = p.UpdatedAt = now();
  auto r = insert.Exec(db(st), p);
  if (!r) return Fail(r.error());
  // The table keeps id out of the insert, so the record learns it only from the result.
  p.ID = r->lastInsertId;
  return {};
}

// Writes the whole record, not just what changed, so p should start from a complete pen such as
// GetPen returns; created_at is left out of the update.
Result<void> UpdatePen(Store& st, Pen& p) {
  static const auto update = RecordWrite<Pen>::Update("pens");
  p.Resources.normalize();
  p.UpdatedAt = now();
  return affected(update.Exec(db(st), p));
}

Result<void> DeletePen(Store& st, std::string_view uuid) {
  return affected(db(st).Exec("DELETE FROM pens WHERE uuid = ?", {uuid}));
}

}  // namespace kr::store
