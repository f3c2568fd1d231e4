// Record types of the template material: snippets with their block-type and
// page-layout marks, snippet asset links, global blocks and pens, shared by
// snippets.h, blocks.h and pens.h. Plain values; the store fills and reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/records_library.h"
#include "util/fields_fwd.h"

namespace kr::store {

// Every record here has one field table (util/fields.h) that drives its JSON
// form and, where it is a row, its row mapping.

// A snippet's link to a CSS/JS asset; Name and Kind come from the asset.
struct SnippetAsset {
  int64_t AssetID = 0;
  std::string Name;  // omitted when empty
  std::string Kind;  // omitted when empty

  static const FieldTable<SnippetAsset>& Fields();
};

// A parameter of a page-builder block type: a whole collection field (its
// keys first, in its order) followed by its own default and design mark.
struct BlockParam {
  ::kr::store::Field Field;
  // The value used when a block leaves the parameter unset, as raw JSON
  // text; empty (and omitted) when there is none.
  std::string Default;
  bool Design = false;  // omitted when false

  // A "reference" or "references" parameter.
  bool IsReference() const { return Field.IsReference(); }

  static const FieldTable<BlockParam>& Fields();
};

// A named place for child blocks inside a block.
struct BlockSlot {
  std::string Name;  // "default" names the default slot
  std::string Label;
  std::vector<std::string> Allow;  // block types allowed; empty allows all (omitted when empty)
  int64_t Max = 0;                 // 0 for no limit (omitted when 0)

  static const FieldTable<BlockSlot>& Fields();
};

// The block-type definition stored with a snippet. A schema with Block false
// stays stored but makes no block type.
struct BlockSchema {
  bool Block = false;
  std::string Label;
  std::string Description;
  std::string Icon;
  std::string Category;
  std::vector<BlockParam> Params;
  std::vector<BlockSlot> Slots;

  // The first slot named exactly `name` (case-sensitive); nullptr when none.
  const BlockSlot* Slot(std::string_view name) const;

  static const FieldTable<BlockSchema>& Fields();
};

// The mark that offers a snippet as a layout for new pages.
struct PageLayout {
  std::string Label;
  std::string Description;
  bool Default = false;  // preselected for a new page

  static const FieldTable<PageLayout>& Fields();
};

// A named template. Assets is absent only where an operation says so
// (GetSnippetByName); otherwise it is the list of links in loading order.
struct Snippet {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  std::string Folder;
  std::string Content;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;
  std::optional<std::vector<SnippetAsset>> Assets;
  std::optional<BlockSchema> Schema;                     // null in JSON when absent
  std::optional<::kr::store::PageLayout> PageLayout;     // null in JSON when absent

  // Whether the snippet is a block type: it has a schema marked as a block.
  bool IsBlock() const { return Schema && Schema->Block; }

  static const FieldTable<Snippet>& Fields();
};

// IsBlock of a possibly absent snippet.
inline bool IsBlock(const Snippet* s) { return s != nullptr && s->IsBlock(); }
// Slot of a possibly absent schema.
inline const BlockSlot* Slot(const BlockSchema* schema, std::string_view name) {
  return schema ? schema->Slot(name) : nullptr;
}

// A reusable block tree that other trees reference by id.
struct GlobalBlock {
  int64_t ID = 0;
  std::string Name;
  std::string Folder;
  std::string Description;
  std::string Blocks = "[]";  // raw JSON, emitted as stored; "[]" for a blank stored text
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static const FieldTable<GlobalBlock>& Fields();
};

// An outside script of a pen.
struct PenScript {
  std::string URL;
  bool Module = false;  // load as a module script

  static const FieldTable<PenScript>& Fields();
};

// An entry of a pen's import map.
struct PenImport {
  std::string Name;  // module specifier
  std::string URL;

  static const FieldTable<PenImport>& Fields();
};

// The outside resources of a pen. After every store read and write Lang is
// not empty ("js" when nothing else was given).
struct PenResources {
  std::vector<std::string> CSS;
  std::vector<PenScript> JS;
  std::vector<PenImport> Imports;
  std::string Lang = "js";  // "js", "jsx" or "tsx"
  std::string JSXImportSource;

  // Only defaults: nothing listed, Lang empty or "js", no import source.
  bool Empty() const {
    return CSS.empty() && JS.empty() && Imports.empty() && (Lang.empty() || Lang == "js") &&
           JSXImportSource.empty();
  }
  void normalize() {
    if (Lang.empty()) Lang = "js";
  }

  static const FieldTable<PenResources>& Fields();
};

// A code pen, addressed by its random UUID (never by ID).
struct Pen {
  int64_t ID = 0;
  std::string UUID;
  std::string Title;
  std::string HTML;
  std::string CSS;
  std::string JS;
  bool Public = false;
  bool ShowCode = false;
  PenResources Resources;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static const FieldTable<Pen>& Fields();
};

}  // namespace kr::store
