// The exports module's catalogue of coded errors.
#include "exports/errors.h"

namespace kr::exports {

// Raised by processHTML, where it ends the whole archive. The codes below come from fetch, and add
// turns each of them into a skipped part instead of passing it on.
const ErrorCode kMHTMLParse{"exports", "mhtml.parse", "the page could not be parsed", Kind::Internal};
const ErrorCode kMHTMLURL{"exports", "mhtml.url", "invalid URL", Kind::Invalid};
const ErrorCode kMHTMLNotAFile{"exports", "mhtml.notAFile", "not a file of the site", Kind::NotFound};
const ErrorCode kMHTMLTooLarge{"exports", "mhtml.tooLarge", "part too large", Kind::TooLarge};
const ErrorCode kMHTMLNoClient{"exports", "mhtml.noClient", "no outbound client", Kind::Unavailable};
const ErrorCode kMHTMLStatus{"exports", "mhtml.status", "the part's server did not answer 200", Kind::Upstream};

}  // namespace kr::exports
