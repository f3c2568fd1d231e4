// The statistics module's catalogue of coded errors.
#include "stats/errors.h"

#include "stats/country_data.h"

namespace kr::stats {

const ErrorCode kRootIDRequired{"stats", "site.rootIDRequired", "root_id required", Kind::Invalid};
const ErrorCode kGeoUpdateRunning{"stats", "geo.updateRunning", "update already running", Kind::Conflict};
const Error ErrGeoUpdateRunning = Error::Of(kGeoUpdateRunning);
const ErrorCode kGeoFileInvalid{"stats", "geo.fileInvalid", "the country data file is invalid", Kind::Invalid};
const ErrorCode kMultipartExpected{"stats", "upload.multipartExpected", "multipart/form-data expected", Kind::Invalid};
const ErrorCode kNoFile{"stats", "upload.noFile", "no file", Kind::Invalid};

}  // namespace kr::stats
