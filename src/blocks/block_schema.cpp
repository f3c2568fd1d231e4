// The block-schema check.
#include "blocks/block_schema.h"
#include "blocks/errors.h"

#include <algorithm>
#include <set>

#include "api/apply.h"
#include "blocks/blocks_clean.h"
#include "blocks/field_values.h"
#include "store/collections.h"
#include "util/fields.h"
#include "util/strings.h"

namespace kr::blocks {

// Normalises a snippet's schema in place, then compares its slots with the slot tags in the
// template text. Parameters are checked first and slots second; the first broken rule ends the
// check with an error, and entries before it have then already been rewritten. Only a schema that
// passes both loops is compared with the template, and what differs there comes back as warnings
// instead of an error.
const FieldTable<SchemaWarning>& SchemaWarning::Fields() {
  static const FieldTable<SchemaWarning> t{
      {"code", &SchemaWarning::Code},
      {"error", &SchemaWarning::Error},
      {"params", &SchemaWarning::Params, kOmitEmpty},
  };
  return t;
}

namespace {

// ASCII letters, digits and underscores, with no digit in front: "hero_2" passes, "2hero" and
// "hero-2" do not.
bool nameValid(std::string_view n) {
  if (n.empty()) return false;
  auto start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!start(n[0])) return false;
  for (char c : n)
    if (!start(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// White space as the slot tag pattern's \s reads it.
bool tagSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

Error schemaErr(const ErrorCode& row, std::string msg, Params p) { return Error::Of(row, std::move(msg), std::move(p)); }

}  // namespace

// Scans by hand for each "{%" and gives up on a tag at the first part that does not fit; the
// search then goes on just behind that "{%", so a broken tag does not hide a later one. For
// example {% slot "a" %}{%- slot -%}{% slot 'a' %} gives "a" and "default".
std::vector<std::string> TemplateSlots(std::string_view c) {
  std::vector<std::string> out;
  for (size_t at = c.find("{%"); at != std::string_view::npos; at = c.find("{%", at + 2)) {
    size_t i = at + 2;
    if (i < c.size() && c[i] == '-') ++i;
    while (i < c.size() && tagSpace(c[i])) ++i;
    // Each step forward is bounded by the text's size, so i is at most that size here. This
    // matters because compare throws when its start lies beyond the end.
    if (c.compare(i, 4, "slot") != 0) continue;
    i += 4;
    while (i < c.size() && tagSpace(c[i])) ++i;
    std::string name;
    if (i < c.size() && (c[i] == '"' || c[i] == '\'')) {
      size_t end = c.find(c[i], i + 1);
      if (end == std::string_view::npos) continue;
      name = std::string(c.substr(i + 1, end - i - 1));
      i = end + 1;
      while (i < c.size() && tagSpace(c[i])) ++i;
    }
    if (i < c.size() && c[i] == '-') ++i;
    // This also turns away longer words: in {% slots %} the "s" after "slot" is neither a quote
    // nor the end of the tag.
    if (c.compare(i, 2, "%}") != 0) continue;
    if (name.empty()) name = "default";
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

Result<std::vector<SchemaWarning>> validateBlockSchema(store::Store& st, store::Snippet& s) {
  std::vector<SchemaWarning> warnings;
  if (!s.Schema) return warnings;
  store::BlockSchema& sc = *s.Schema;
  for (std::string* t : {&sc.Label, &sc.Description, &sc.Icon, &sc.Category}) *t = std::string(TrimSpace(*t));

  std::set<std::string, std::less<>> names;
  for (store::BlockParam& p : sc.Params) {
    store::Field& f = p.Field;
    f.Name = std::string(TrimSpace(f.Name));
    // Names are compared after trimming, so " a" and "a" are duplicates. The names block, slots
    // and id are reserved.
    if (!nameValid(f.Name) || names.contains(f.Name) || f.Name == "block" || f.Name == "slots" || f.Name == "id")
      return Fail(schemaErr(kParamNameInvalid, "invalid or duplicate parameter name " + Quote(f.Name),
                            {{"name", ParamText(f.Name)}}));
    names.insert(f.Name);
    if (!store::FieldTypes().contains(f.Type) || f.Type == "blocks")
      return Fail(schemaErr(kParamTypeInvalid,
                            "parameter " + Quote(f.Name) + ": type " + Quote(f.Type) + " is not allowed",
                            {{"name", ParamText(f.Name)}, {"type", ParamText(f.Type)}}));
    if (f.IsReference()) {
      if (f.Collection == 0 || !store::GetCollection(st, f.Collection))
        return Fail(schemaErr(kParamLinkMissing,
                              "parameter " + Quote(f.Name) + ": linked collection missing or deleted",
                              {{"name", ParamText(f.Name)}}));
    } else {
      // Drops a link that the type has no use for, so that it is not saved with the schema.
      f.Collection = 0;
    }
    if (f.Type == "color") {
      auto c = cleanColorOptions(f.Options);
      if (!c.OK)
        return Fail(schemaErr(kParamColorOption,
                              "parameter " + Quote(f.Name) + ": " + Quote(c.Bad) + " is not a color like #1e40af",
                              {{"name", ParamText(f.Name)}, {"value", ParamText(c.Bad)}}));
      f.Options = std::move(c.Clean);
    } else if (f.Type != "select") {
      f.Options.clear();
    }
    if (f.Label.empty()) f.Label = f.Name;
    std::optional<boost::json::value> def;
    if (!p.Default.empty()) def = ParseJSON(p.Default);
    if (def && def->is_string() && def->get_string().empty()) def.reset();
    // Cleared first, so that a missing, null, empty-string or unparsable default ends as no
    // default. Only a value that passes CleanParamValue is written back, in canonical form. That
    // check gets the whole parameter, so it must follow the clean-up of link and options above.
    p.Default.clear();
    if (def && !def->is_null()) {
      auto c = CleanParamValue(p, *def);
      if (!c)
        return Fail(schemaErr(kParamDefaultInvalid, "parameter " + Quote(f.Name) + ": invalid default value",
                              {{"name", ParamText(f.Name)}}));
      if (!c->is_null()) p.Default = CanonicalJSON(*c);
    }
  }

  std::set<std::string, std::less<>> slotNames;
  for (store::BlockSlot& sl : sc.Slots) {
    sl.Name = std::string(TrimSpace(sl.Name));
    if (sl.Name.empty()) sl.Name = "default";
    if (!nameValid(sl.Name) || slotNames.contains(sl.Name))
      return Fail(schemaErr(kSlotNameInvalid, "invalid or duplicate slot name " + Quote(sl.Name),
                            {{"name", ParamText(sl.Name)}}));
    slotNames.insert(sl.Name);
    if (sl.Label.empty()) sl.Label = sl.Name;
    if (sl.Max < 0) sl.Max = 0;
    // Blanks and repeats go while the order stays: " text", "", "text" becomes just "text".
    std::vector<std::string> allow;
    for (const std::string& a : sl.Allow) {
      std::string t(TrimSpace(a));
      if (!t.empty() && std::find(allow.begin(), allow.end(), t) == allow.end()) allow.push_back(std::move(t));
    }
    sl.Allow = std::move(allow);
  }

  const std::vector<std::string> used = TemplateSlots(s.Content);
  for (const store::BlockSlot& sl : sc.Slots)
    if (std::find(used.begin(), used.end(), sl.Name) == used.end())
      warnings.push_back({"block.slotNotInContent",
                          "slot " + Quote(sl.Name) + " is not used in the snippet ({% slot " + Quote(sl.Name) + " %})",
                          {{"slot", sl.Name}}});
  // A tag without a schema slot is reported only for snippets flagged as blocks, while the
  // opposite case above is reported for every schema.
  if (sc.Block)
    for (const std::string& name : used)
      if (!slotNames.contains(name))
        warnings.push_back({"block.slotNotInSchema",
                            "the snippet uses slot " + Quote(name) + ", but the schema does not define it",
                            {{"slot", name}}});
  return warnings;
}

}  // namespace kr::blocks
