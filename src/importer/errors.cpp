// The importer's catalogue of coded errors.
#include "importer/errors.h"

#include "importer/html5.h"
#include "importer/internal/dom.h"

namespace kr::importer {

const ErrorCode kInvalidURL{"importer", "import.invalidURL", "invalid URL", Kind::Invalid};
const ErrorCode kNoPages{"importer", "import.noPages", "no pages selected", Kind::Invalid};
// Too many for one job: a refusal of the request, not a rate.
const ErrorCode kTooMany{"importer", "import.tooMany", "too many pages or hosts", Kind::Invalid};
// A target page that does not exist is refused with the start's other
// refusals of the request, 400.
const ErrorCode kSiteTitleRequired{"importer", "import.siteTitleRequired", "new_site.title required", Kind::Invalid};
const ErrorCode kPageNotImported{"importer", "import.pageNotImported", "page was not imported", Kind::Invalid};
const ErrorCode kSourceURLInvalid{"importer", "import.sourceURLInvalid", "invalid source_url", Kind::Invalid};
const ErrorCode kNoPagesOfSource{"importer", "import.noPagesOfSource", "none of the pages belongs to the source",
                                 Kind::Invalid};
const ErrorCode kStartUnreachable{"importer", "import.startUnreachable", "start page not reachable", Kind::Upstream};
const ErrorCode kTooManyElements{"importer", "html.tooManyElements", "HTML has too many elements", Kind::TooLarge};
const ErrorCode kTooDeep{"importer", "html.tooDeep", "HTML nested too deeply", Kind::TooLarge};

const Error ErrTooManyElements = Error::Of(kTooManyElements);
const Error ErrTooDeep = Error::Of(kTooDeep);

}  // namespace kr::importer
