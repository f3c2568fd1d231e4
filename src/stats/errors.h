// The statistics module's catalogue of coded errors: the visit figures and
// the country data with its update and upload. Each row's kind decides its
// status.
#pragma once

#include "apierr/error.h"
#include "api/errors.h"

namespace kr::stats {

inline constexpr const ErrorCode& kRootIDRequired = api::kRootIDRequired;        // site.rootIDRequired
extern const ErrorCode kGeoUpdateRunning;      // geo.updateRunning (ErrGeoUpdateRunning)
extern const ErrorCode kGeoFileInvalid;        // geo.fileInvalid (params: file, error)
inline constexpr const ErrorCode& kMultipartExpected = api::kMultipartExpected;     // upload.multipartExpected
inline constexpr const ErrorCode& kNoFile = api::kFileFieldMissing;                // upload.noFile

}  // namespace kr::stats
