// The bundle module's catalogue of coded errors that its routes and the
// transfers between instances answer. The refusals of a bundle's contents
// ("bundle.<what>", reader.cpp) are made where they are found.
#pragma once

#include "apierr/error.h"

namespace kr::bundle {

extern const ErrorCode kImportRunning;         // bundle.importRunning, 409
extern const ErrorCode kWebsiteImportRunning;  // bundle.websiteImportRunning, 409
extern const ErrorCode kNoSpace;               // bundle.noSpace, 507 (the upload's check)
extern const ErrorCode kNoSpaceImport;         // bundle.noSpace, 500 (found by the import itself)
extern const ErrorCode kNotZip;                // bundle.notZip
extern const ErrorCode kEmptyUpload;           // bundle.emptyUpload, 400
extern const ErrorCode kBackupFailed;          // bundle.backupFailed
extern const ErrorCode kUploadFailed;          // upload.failed, 400
extern const ErrorCode kBodyTooLarge;          // common.bodyTooLarge, 413
// A row of a table entry that does not fit the local table (a value of the
// wrong type, a missing column, a reference to a row the bundle lacks):
// params table, row (its index in the entry, from 0), error.
extern const ErrorCode kRowInvalid;            // bundle.rowInvalid, 400

extern const Error ErrImportRunning;

}  // namespace kr::bundle
