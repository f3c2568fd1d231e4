// Block schemas: the check and normalisation of a snippet's schema before it
// is written, and the warnings that compare its slots with the slot tags of
// the snippet's template (they never stop a write).
//
// Reads through the store it is given (the write transaction's), only to see
// whether linked collections exist. Thread-safety: stateless.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "store/records_material.h"
#include "store/store_fwd.h"
#include "util/fields_fwd.h"

namespace kr::blocks {

// A finding about a schema that does not stop the write.
struct SchemaWarning {
  std::string Code;
  std::string Error;
  std::map<std::string, std::string> Params;  // omitted when empty

  static const FieldTable<SchemaWarning>& Fields();
};

// Normalises s.Schema in place and gives the warnings; a 400 block.* error
// for a schema the block trees cannot use. A snippet without schema passes.
Result<std::vector<SchemaWarning>> validateBlockSchema(store::Store& st, store::Snippet& s);

// The slot names that the template's slot tags name, in order of first use.
std::vector<std::string> TemplateSlots(std::string_view content);

}  // namespace kr::blocks
