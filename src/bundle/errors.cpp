// The bundle module's catalogue of coded errors.
#include "bundle/errors.h"

namespace kr::bundle {

const ErrorCode kImportRunning{"bundle", "bundle.importRunning", "another bundle import is running", Kind::Conflict};
const ErrorCode kWebsiteImportRunning{"bundle", "bundle.websiteImportRunning",
                                      "a website import is running \u2013 wait until it has finished", Kind::Conflict};
// An upload that cannot fit is refused with the status that says so.
const ErrorCode kNoSpace{"bundle", "bundle.noSpace", "not enough free disk space", Kind::Unavailable, 507};
// The import's own check, once the bundle is read, fails the import as its
// other failures do.
const ErrorCode kNoSpaceImport{"bundle", "bundle.noSpace", "not enough free disk space", Kind::Internal};
const ErrorCode kNotZip{"bundle", "bundle.notZip", "not a ZIP file", Kind::Invalid};
const ErrorCode kEmptyUpload{"bundle", "bundle.emptyUpload", "not a ZIP file (0 bytes received)", Kind::Invalid};
const ErrorCode kBackupFailed{"bundle", "bundle.backupFailed", "backup before import failed", Kind::Internal};
const ErrorCode kUploadFailed{"bundle", "upload.failed", "upload failed: transfer interrupted", Kind::Invalid};
const ErrorCode kBodyTooLarge{"bundle", "common.bodyTooLarge", "body too large", Kind::TooLarge};
const ErrorCode kRowInvalid{"bundle", "bundle.rowInvalid", "a row of the bundle does not fit its table", Kind::Invalid};

const Error ErrImportRunning = Error::Of(kImportRunning);

}  // namespace kr::bundle
