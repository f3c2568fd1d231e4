// The blocks module's catalogue of coded errors: block schemas, block trees
// (every tree refusal names its path in the params), global blocks, page
// layouts and the entry field checks. Each row's kind decides its status.
#pragma once

#include "apierr/error.h"
#include "apierr/common.h"

namespace kr::blocks {

inline const ErrorCode& kNameRequired = CommonNameRequired();  // common.nameRequired
extern const ErrorCode kGlobalNowNotAllowed;   // block.globalNowNotAllowed (params: count)
extern const ErrorCode kGlobalInUse;           // block.globalInUse (params: count)
extern const ErrorCode kLayoutTooLong;         // snippet.layoutTooLong

// Block schemas of snippets (params: name, type, value).
extern const ErrorCode kParamNameInvalid;      // block.paramNameInvalid
extern const ErrorCode kParamTypeInvalid;      // block.paramTypeInvalid
extern const ErrorCode kParamLinkMissing;      // block.paramLinkMissing
extern const ErrorCode kParamColorOption;      // block.paramColorOption
extern const ErrorCode kParamDefaultInvalid;   // block.paramDefaultInvalid
extern const ErrorCode kSlotNameInvalid;       // block.slotNameInvalid

// Block trees.
extern const ErrorCode kTooDeep;               // block.tooDeep
extern const ErrorCode kTreeInvalid;           // block.treeInvalid
extern const ErrorCode kSlotMax;               // block.slotMax
extern const ErrorCode kTypeMissing;           // block.typeMissing
extern const ErrorCode kTypeUnknown;           // block.typeUnknown
extern const ErrorCode kNotABlock;             // block.notABlock
extern const ErrorCode kSlotNotAllowed;        // block.slotNotAllowed
extern const ErrorCode kSlotUnknown;           // block.slotUnknown
extern const ErrorCode kGlobalUnknown;         // block.globalUnknown
extern const ErrorCode kGlobalNotAllowed;      // block.globalNotAllowed
extern const ErrorCode kParamRequired;         // block.paramRequired
extern const ErrorCode kParamInvalid;          // block.paramInvalid
extern const ErrorCode kTreeTooLarge;          // block.tooLarge, answered 400 as every tree refusal
extern const ErrorCode kGlobalCycle;           // block.globalCycle

// Entry fields (params: field, value).
extern const ErrorCode kFieldRequired;         // item.fieldRequired
extern const ErrorCode kFieldNumber;           // item.fieldNumber
extern const ErrorCode kFieldBoolean;          // item.fieldBoolean
extern const ErrorCode kFieldColor;            // item.fieldColor
extern const ErrorCode kFieldForm;             // item.fieldForm
extern const ErrorCode kFieldBooking;          // item.fieldBooking
extern const ErrorCode kFieldReference;        // item.fieldReference
extern const ErrorCode kFieldReferences;       // item.fieldReferences
extern const ErrorCode kFieldBlocks;           // block.fieldInvalid
extern const ErrorCode kFieldOption;           // item.fieldOption

}  // namespace kr::blocks
