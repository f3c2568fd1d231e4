// The statistics module's catalogue of coded errors: the visit figures and
// the country data with its update and upload. Each row's kind decides its
// status.
#pragma once

#include "apierr/error.h"

namespace kr::stats {

extern const ErrorCode kRootIDRequired;        // site.rootIDRequired
extern const ErrorCode kGeoUpdateRunning;      // geo.updateRunning (ErrGeoUpdateRunning)
extern const ErrorCode kGeoFileInvalid;        // geo.fileInvalid (params: file, error)
extern const ErrorCode kMultipartExpected;     // upload.multipartExpected
extern const ErrorCode kNoFile;                // upload.noFile

}  // namespace kr::stats
