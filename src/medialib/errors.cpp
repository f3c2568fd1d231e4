// The media library's catalogue of coded errors.
#include "medialib/errors.h"

namespace kr::medialib {

// Raised through ScanError when a scan finds its request cancelled between passes;
// Kind::Unavailable is what turns it into a 503.
const ErrorCode kCanceled{"medialib", "common.canceled", "request canceled", Kind::Unavailable};
const ErrorCode kFolderInvalid{"medialib", "file.folderInvalid", "invalid folder", Kind::Invalid};
// Built from the row above. Objects in one source file are initialized in order of definition, so
// this line has to stay below kFolderInvalid.
const Error ErrFolderInvalid = Error::Of(kFolderInvalid);
// The 200 is spelled out in this text while the header lists a `max` param, so a changed limit has
// to reach both.
const ErrorCode kTooManyIDs{"medialib", "file.tooManyIDs", "at most 200 files per request", Kind::Invalid};
// replaceFile compares the extensions without regard to ASCII case and sends the expected one as
// `ext`.
const ErrorCode kReplaceTypeMismatch{"medialib", "file.replaceTypeMismatch", "the new file must have the same file extension",
                                     Kind::Invalid};

// A default text without a number; bodyTooLarge in files_api.cpp supplies one that names the limit
// in MB.
const ErrorCode kBodyTooLarge{"medialib", "upload.bodyTooLarge", "request body too large", Kind::TooLarge};
const ErrorCode kMalformed{"medialib", "upload.malformed", "malformed multipart/form-data body", Kind::Invalid};
// The storage's own text stays in the log; the answer names the failure.
const ErrorCode kFileInUse{"medialib", "file.inUse", "the file is still in use", Kind::Conflict};
// Counts bytes, not characters: 65536 is 64 << 10, the value of kMaxUploadAltBytes in
// files_api.cpp, and the two must change together.
const ErrorCode kAltTooLong{"medialib", "upload.altTooLong", "alt: at most 65536 bytes", Kind::Invalid};

const ErrorCode kMigrationRunning{"medialib", "storage.migrationRunning", "a storage migration is running", Kind::Conflict};
const ErrorCode kMigrationNotRunning{"medialib", "storage.migrationNotRunning", "no storage migration is running",
                                     Kind::Conflict};
const ErrorCode kMigrationTooLate{"medialib", "storage.migrationTooLate",
                                  "the storage is being switched \u2013 the migration can no longer be canceled",
                                  Kind::Conflict};
const ErrorCode kMigrationRequired{"medialib", "storage.migrationRequired",
                                   "bucket and prefix can only be changed with a migration", Kind::Conflict};
// The upper bound is 2^20 MB, which is 1 TiB; both ends of the range are allowed.
const ErrorCode kCacheSizeInvalid{"medialib", "storage.cacheSizeInvalid", "cache size must be between 0 and 1048576 MB",
                                  Kind::Invalid};
const ErrorCode kSameTarget{"medialib", "storage.sameTarget", "the media already use this storage", Kind::Conflict};
const ErrorCode kTargetInvalid{"medialib", "storage.targetInvalid", "target must be local or s3", Kind::Invalid};

// Invalid because the settings themselves are at fault; the backend failures after it are
// Upstream, since there the remote storage failed.
const ErrorCode kS3ConfigInvalid{"medialib", "storage.s3ConfigInvalid", "invalid S3 configuration", Kind::Invalid};
const ErrorCode kUnreachable{"medialib", "storage.unreachable", "the storage cannot be reached", Kind::Upstream};
const ErrorCode kAuthFailed{"medialib", "storage.authFailed", "the storage refused the credentials", Kind::Upstream};
const ErrorCode kNoBucket{"medialib", "storage.noBucket", "the bucket does not exist", Kind::Upstream};
const ErrorCode kAccessDenied{"medialib", "storage.accessDenied", "the storage denied access", Kind::Upstream};
const ErrorCode kCheckFailed{"medialib", "storage.checkFailed", "the storage test failed", Kind::Upstream};
const ErrorCode kReadFailed{"medialib", "storage.readFailed", "reading from the storage failed", Kind::Upstream};
const ErrorCode kWriteFailed{"medialib", "storage.writeFailed", "writing to the storage failed", Kind::Upstream};
// The one row here that passes a status of its own, so that this Internal error is shown with its
// code as a 500.
const ErrorCode kEncryptFailed{"medialib", "storage.encryptFailed", "the secret could not be sealed", Kind::Internal, 500};
const ErrorCode kVerifyMissing{"medialib", "storage.verifyMissing", "object missing at the target", Kind::Upstream};
const ErrorCode kVerifySize{"medialib", "storage.verifySize", "object has a different size at the target", Kind::Upstream};

}  // namespace kr::medialib
