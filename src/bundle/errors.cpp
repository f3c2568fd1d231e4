// The bundle module's catalogue of coded errors.
#include "bundle/errors.h"

namespace kr::bundle {

// Each code pairs a dotted key with a fallback text and a Kind. A const object at namespace scope
// is private to its file by default, so the extern declarations in the included header are what
// let other files link to these.
const ErrorCode kImportRunning{"bundle", "bundle.importRunning", "another bundle import is running", Kind::Conflict};
const ErrorCode kWebsiteImportRunning{"bundle", "bundle.websiteImportRunning",
                                      "a website import is running \u2013 wait until it has finished", Kind::Conflict};
// An upload that cannot fit is refused with the status that says so.
const ErrorCode kNoSpace{"bundle", "bundle.noSpace", "not enough free disk space", Kind::Unavailable, 507};
const ErrorCode kNotZip{"bundle", "bundle.notZip", "not a ZIP file", Kind::Invalid};
const ErrorCode kEmptyUpload{"bundle", "bundle.emptyUpload", "not a ZIP file (0 bytes received)", Kind::Invalid};
const ErrorCode kBackupFailed{"bundle", "bundle.backupFailed", "backup before import failed", Kind::Internal};
// The import raises this from three places: the check of a row against its table's columns before
// binding, a constraint the database reports on insert, and the foreign key check before the
// commit. Local rows put back by the import carry no index and so fail with the database's own
// error instead.
const ErrorCode kRowInvalid{"bundle", "bundle.rowInvalid", "a row of the bundle does not fit its table", Kind::Invalid};
// The refusals of a bundle's contents; the error each is made with says
// which entry, path or limit.
const ErrorCode kDirectoryTooLarge{"bundle", "bundle.directoryTooLarge", "the bundle's archive lists more entries than allowed", Kind::Invalid};
const ErrorCode kEntryDuplicate{"bundle", "bundle.entryDuplicate", "an entry of the bundle appears more than once", Kind::Invalid};
const ErrorCode kEntryOverlap{"bundle", "bundle.entryOverlap", "two entries of the bundle share bytes of the archive", Kind::Invalid};
const ErrorCode kEntryTooLarge{"bundle", "bundle.entryTooLarge", "an entry of the bundle unpacks to more than it may", Kind::Invalid};
const ErrorCode kFormatNewer{"bundle", "bundle.formatNewer", "the bundle format is newer than this server", Kind::Invalid};
const ErrorCode kFormatUnknown{"bundle", "bundle.formatUnknown", "the bundle has an unknown format", Kind::Invalid};
const ErrorCode kManifestInvalid{"bundle", "bundle.manifestInvalid", "the bundle's manifest.json cannot be read", Kind::Invalid};
const ErrorCode kManifestMissing{"bundle", "bundle.manifestMissing", "the bundle has no manifest.json", Kind::Invalid};
// A key may not be a folder of another key: with "a" stored as a file, a bundle holding "a/b.png"
// is refused, and so is the reverse. The import checks this before staging, because the final
// renames run after the commit, when the rows can no longer be rolled back.
const ErrorCode kPathConflict{"bundle", "bundle.pathConflict", "a file path of the bundle conflicts with another", Kind::Invalid};
const ErrorCode kPathInvalid{"bundle", "bundle.pathInvalid", "a file path of the bundle is not allowed", Kind::Invalid};
const ErrorCode kRatioTooHigh{"bundle", "bundle.ratioTooHigh", "the bundle unpacks to too many times its size", Kind::Invalid};
const ErrorCode kSchemaNewer{"bundle", "bundle.schemaNewer", "the bundle comes from a newer server version", Kind::Invalid};
const ErrorCode kTableInvalid{"bundle", "bundle.tableInvalid", "a table of the bundle cannot be read", Kind::Invalid};
const ErrorCode kTooLarge{"bundle", "bundle.tooLarge", "the bundle is too large unpacked", Kind::Invalid};

// Built from kImportRunning, so it must stay below it: objects in one file are initialised in the
// order they are defined.
const Error ErrImportRunning = Error::Of(kImportRunning);

}  // namespace kr::bundle
