// The statistics module's catalogue of coded errors.
#include "stats/errors.h"

#include "stats/country_data.h"

namespace kr::stats {

const ErrorCode kGeoUpdateRunning{"stats", "geo.updateRunning", "update already running", Kind::Conflict};
const Error ErrGeoUpdateRunning = Error::Of(kGeoUpdateRunning);
const ErrorCode kGeoFileInvalid{"stats", "geo.fileInvalid", "the country data file is invalid", Kind::Invalid};

}  // namespace kr::stats
