// The blocks module's catalogue of coded errors.
#include "blocks/errors.h"

namespace kr::blocks {

// Defines the constant rows that checks pass to Error::Of, each tying a code string to a message
// text and a kind. A check may pass a row alone, as validPageLayout does, or add its own text and
// params, as cleanItemData does through fieldErr. The include of errors.h is needed for linkage: a
// const at namespace scope is private to its source file unless an extern declaration comes first.
const ErrorCode kGlobalNowNotAllowed{"blocks", "block.globalNowNotAllowed",
                                     "the change would make the global block disallowed in restricted slots", Kind::Invalid};
// The one row of kind Conflict: the request itself may be well formed, but the present use of the
// block stands against it.
const ErrorCode kGlobalInUse{"blocks", "block.globalInUse", "the global block is still used", Kind::Conflict};
// The limits 200 and 2000 repeat those in validPageLayout, which counts bytes after trimming.
// Change both places together.
const ErrorCode kLayoutTooLong{"blocks", "snippet.layoutTooLong",
                               "page_layout: label (200) or description (2000) too long", Kind::Invalid};

const ErrorCode kParamNameInvalid{"blocks", "block.paramNameInvalid", "invalid or duplicate parameter name", Kind::Invalid};
const ErrorCode kParamTypeInvalid{"blocks", "block.paramTypeInvalid", "parameter type is not allowed", Kind::Invalid};
const ErrorCode kParamLinkMissing{"blocks", "block.paramLinkMissing", "linked collection missing or deleted", Kind::Invalid};
const ErrorCode kParamColorOption{"blocks", "block.paramColorOption", "not a color like #1e40af", Kind::Invalid};
const ErrorCode kParamDefaultInvalid{"blocks", "block.paramDefaultInvalid", "invalid default value", Kind::Invalid};
const ErrorCode kSlotNameInvalid{"blocks", "block.slotNameInvalid", "invalid or duplicate slot name", Kind::Invalid};

// cleanItemData tests for this row by identity and hands the error to FieldTreeErr; other failures
// of blocksInput become kFieldBlocks.
const ErrorCode kTooDeep{"blocks", "block.tooDeep", "blocks nested too deep", Kind::Invalid};
const ErrorCode kTreeInvalid{"blocks", "block.treeInvalid", "blocks must be a list of blocks", Kind::Invalid};
const ErrorCode kSlotMax{"blocks", "block.slotMax", "too many blocks in the slot", Kind::Invalid};
const ErrorCode kTypeMissing{"blocks", "block.typeMissing", "type missing", Kind::Invalid};
const ErrorCode kTypeUnknown{"blocks", "block.typeUnknown", "block type does not exist", Kind::Invalid};
const ErrorCode kNotABlock{"blocks", "block.notABlock", "snippet is not a block", Kind::Invalid};
const ErrorCode kSlotNotAllowed{"blocks", "block.slotNotAllowed", "block is not allowed in the slot", Kind::Invalid};
const ErrorCode kSlotUnknown{"blocks", "block.slotUnknown", "block has no such slot", Kind::Invalid};
const ErrorCode kGlobalUnknown{"blocks", "block.globalUnknown", "global block does not exist", Kind::Invalid};
const ErrorCode kGlobalNotAllowed{"blocks", "block.globalNotAllowed", "global block holds a block the slot does not allow",
                                  Kind::Invalid};
const ErrorCode kParamRequired{"blocks", "block.paramRequired", "parameter is required", Kind::Invalid};
const ErrorCode kParamInvalid{"blocks", "block.paramInvalid", "invalid parameter value", Kind::Invalid};
const ErrorCode kTreeTooLarge{"blocks", "block.tooLarge", "block tree too large", Kind::Invalid};
const ErrorCode kGlobalCycle{"blocks", "block.globalCycle", "global block would contain itself", Kind::Invalid};

// Also used when a reference list or block list is present but turns out empty.
const ErrorCode kFieldRequired{"blocks", "item.fieldRequired", "field is required", Kind::Invalid};
// Covers image and file fields too, since cleanItemData checks them as numbers.
const ErrorCode kFieldNumber{"blocks", "item.fieldNumber", "field must be a number", Kind::Invalid};
const ErrorCode kFieldBoolean{"blocks", "item.fieldBoolean", "field must be true or false", Kind::Invalid};
const ErrorCode kFieldColor{"blocks", "item.fieldColor", "field must be a color", Kind::Invalid};
const ErrorCode kFieldForm{"blocks", "item.fieldForm", "field must be a form", Kind::Invalid};
const ErrorCode kFieldBooking{"blocks", "item.fieldBooking", "field must be a booking", Kind::Invalid};
const ErrorCode kFieldReference{"blocks", "item.fieldReference", "field must be an item ID", Kind::Invalid};
const ErrorCode kFieldReferences{"blocks", "item.fieldReferences", "field must be a list of item IDs", Kind::Invalid};
// The code starts with "block." although the row belongs to the entry field checks, so don't
// derive codes from constant names.
const ErrorCode kFieldBlocks{"blocks", "block.fieldInvalid", "field must be a list of blocks", Kind::Invalid};
const ErrorCode kFieldOption{"blocks", "item.fieldOption", "not an allowed option", Kind::Invalid};

}  // namespace kr::blocks
