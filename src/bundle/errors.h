// The bundle module's catalogue of coded errors that its routes and the
// transfers between instances answer, and the refusals of a bundle's
// contents (all 400).
#pragma once

#include "apierr/error.h"
#include "api/errors.h"
#include "apierr/common.h"

namespace kr::bundle {

extern const ErrorCode kImportRunning;         // bundle.importRunning, 409
extern const ErrorCode kWebsiteImportRunning;  // bundle.websiteImportRunning, 409
extern const ErrorCode kNoSpace;               // bundle.noSpace, 507
extern const ErrorCode kNotZip;                // bundle.notZip
extern const ErrorCode kEmptyUpload;           // bundle.emptyUpload, 400
extern const ErrorCode kBackupFailed;          // bundle.backupFailed
inline constexpr const ErrorCode& kUploadFailed = api::kUploadFailed;  // upload.failed, 400
inline const ErrorCode& kBodyTooLarge = CommonBodyTooLarge();          // common.bodyTooLarge, 413
// A row of a table entry that does not fit the local table (a value of the
// wrong type, a missing column, a reference to a row the bundle lacks):
// params table, row (its index in the entry, from 0), error.
extern const ErrorCode kRowInvalid;            // bundle.rowInvalid, 400
// The refusals of a bundle's contents, found as it is read (all 400).
extern const ErrorCode kDirectoryTooLarge;     // bundle.directoryTooLarge
extern const ErrorCode kEntryDuplicate;        // bundle.entryDuplicate
extern const ErrorCode kEntryOverlap;          // bundle.entryOverlap
extern const ErrorCode kEntryTooLarge;         // bundle.entryTooLarge
extern const ErrorCode kFormatNewer;           // bundle.formatNewer
extern const ErrorCode kFormatUnknown;         // bundle.formatUnknown
extern const ErrorCode kManifestInvalid;       // bundle.manifestInvalid
extern const ErrorCode kManifestMissing;       // bundle.manifestMissing
extern const ErrorCode kPathConflict;          // bundle.pathConflict
extern const ErrorCode kPathInvalid;           // bundle.pathInvalid
extern const ErrorCode kRatioTooHigh;          // bundle.ratioTooHigh
extern const ErrorCode kSchemaNewer;           // bundle.schemaNewer
extern const ErrorCode kTableInvalid;          // bundle.tableInvalid
extern const ErrorCode kTooLarge;              // bundle.tooLarge

extern const Error ErrImportRunning;

}  // namespace kr::bundle
