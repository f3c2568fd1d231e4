// The media library's catalogue of coded errors: uploads, files and
// folders, the clean-up scans and the storage settings and migration. Each
// row's kind decides its status.
#pragma once

#include "apierr/error.h"
#include "api/errors.h"
#include "apierr/common.h"

namespace kr::medialib {

inline const ErrorCode& kNameRequired = CommonNameRequired();  // common.nameRequired
extern const ErrorCode kCanceled;              // common.canceled
extern const ErrorCode kFolderInvalid;         // file.folderInvalid
extern const Error ErrFolderInvalid;
extern const ErrorCode kTooManyIDs;            // file.tooManyIDs (params: max)
extern const ErrorCode kReplaceTypeMismatch;   // file.replaceTypeMismatch (params: ext)

// Uploads.
extern const ErrorCode kBodyTooLarge;          // upload.bodyTooLarge (params: max, in MB)
extern const ErrorCode kMalformed;             // upload.malformed
extern const ErrorCode kFileInUse;            // file.inUse, 409 with the references that hold it
inline constexpr const ErrorCode& kUploadFailed = api::kUploadFailed;  // upload.failed; a storage failure, 500
extern const ErrorCode kAltTooLong;            // upload.altTooLong (params: max)
inline constexpr const ErrorCode& kNoFile = api::kFileFieldMissing;               // upload.noFile
inline constexpr const ErrorCode& kMultipartExpected = api::kMultipartExpected;    // upload.multipartExpected
// Uploads and replacements of a server made without the media service.
inline const ErrorCode& kNoMedia = CommonNotImplemented();               // common.notImplemented

// Storage settings and migration.
extern const ErrorCode kMigrationRunning;      // storage.migrationRunning
extern const ErrorCode kMigrationNotRunning;   // storage.migrationNotRunning
extern const ErrorCode kMigrationTooLate;      // storage.migrationTooLate
extern const ErrorCode kMigrationRequired;     // storage.migrationRequired
extern const ErrorCode kCacheSizeInvalid;      // storage.cacheSizeInvalid
extern const ErrorCode kSameTarget;            // storage.sameTarget
extern const ErrorCode kTargetInvalid;         // storage.targetInvalid
// A backend's failures, by the failure's identity (params: error).
extern const ErrorCode kS3ConfigInvalid;       // storage.s3ConfigInvalid
extern const ErrorCode kUnreachable;           // storage.unreachable
extern const ErrorCode kAuthFailed;            // storage.authFailed
extern const ErrorCode kNoBucket;              // storage.noBucket
extern const ErrorCode kAccessDenied;          // storage.accessDenied
extern const ErrorCode kCheckFailed;           // storage.checkFailed
extern const ErrorCode kReadFailed;            // storage.readFailed
extern const ErrorCode kWriteFailed;           // storage.writeFailed (params: error, key)
extern const ErrorCode kEncryptFailed;         // storage.encryptFailed, shown with its code (500)
extern const ErrorCode kVerifyMissing;         // storage.verifyMissing (params: key)
extern const ErrorCode kVerifySize;            // storage.verifySize (params: key)

}  // namespace kr::medialib
