// The connectors' catalogue of coded errors.
#include "connectors/errors.h"

namespace kr::connectors {

// Covers three cases in formsDo: a body that does not parse, JSON of the wrong shape, and an
// answer cut at the size limit. The extern declaration in the included header gives this const
// external linkage; without it the definition would be local to this file and its users would not
// link.
const ErrorCode kFormsNotJSON{"connectors", "korvaneforms.notJSON",
                              "KorvaneForms: response is not JSON \u2013 is the address correct?", Kind::Upstream};
// formsDo puts the client's cause behind this text and repeats it as the parameter "error".
const ErrorCode kFormsUnreachable{"connectors", "korvaneforms.unreachable", "KorvaneForms not reachable",
                                  Kind::Upstream};
// Stands for both 401 and 403. For the booking list cachedList replaces it with kFormsNoBookings.
const ErrorCode kFormsUnauthorized{
    "connectors", "korvaneforms.unauthorized",
    "KorvaneForms rejected the token \u2013 create an API token there (read access is enough)", Kind::Upstream};
// Any other status from 400 up; formsDo then writes the number into the text and into the
// parameter "status".
const ErrorCode kFormsFailed{"connectors", "korvaneforms.failed", "KorvaneForms answered with an error status",
                             Kind::Upstream};
// Raised by cachedList before any request is made, when the stored address is empty.
const ErrorCode kFormsNoConnection{"connectors", "korvaneforms.noConnection",
                                   "no KorvaneForms connection \u2013 set it up under Settings \u2192 KorvaneForms",
                                   Kind::NotFound};
// Stands in for kFormsUnauthorized and kFormsFailed on the booking list only. An unreachable
// service or an answer that is not JSON keeps its own code there.
const ErrorCode kFormsNoBookings{"connectors", "korvaneforms.noBookings",
                                 "KorvaneForms offers no appointment bookings \u2013 update it to a version with "
                                 "appointment booking (or check the token)",
                                 Kind::Upstream};
const ErrorCode kFormsURLInvalid{"connectors", "korvaneforms.urlInvalid",
                                 "the address must start with http:// or https://", Kind::Invalid};
const ErrorCode kFormsHTTPSRequired{"connectors", "korvaneforms.httpsRequired",
                                    "the address must start with https:// (plain http:// only for this machine)",
                                    Kind::Invalid};

// For a blank name that matches no stored connection; a name that was given but not found gets
// kDBConnectionUnknown.
const ErrorCode kDBNoConnection{"connectors", "korvanedb.noConnection", "KorvaneDB: no connection selected",
                                Kind::NotFound};
// kdbConn adds the trimmed name to the text and as the parameter "name".
const ErrorCode kDBConnectionUnknown{"connectors", "korvanedb.connectionUnknown", "KorvaneDB: no such connection",
                                     Kind::NotFound};
// The figure in this text is fixed, so it has to change together with kMaxAnswer and the "max"
// parameter in kdbDo.
const ErrorCode kDBResponseTooLarge{"connectors", "korvanedb.responseTooLarge", "KorvaneDB: response larger than 10 MB",
                                    Kind::Upstream};
// kdbDo names the connection and the cause in the text it sends.
const ErrorCode kDBUnreachable{"connectors", "korvanedb.unreachable", "KorvaneDB not reachable", Kind::Upstream};
// Used for answers with a status below 400 only; an error status with an unreadable body becomes a
// kdbError without a code.
const ErrorCode kDBNotJSON{"connectors", "korvanedb.notJSON", "KorvaneDB: response is not JSON", Kind::Upstream};
// A table the routes cannot resolve is answered as the service's failures
// are, 502.
const ErrorCode kDBTableRequired{"connectors", "korvanedb.tableRequired", "KorvaneDB: no table specified",
                                 Kind::Upstream};
const ErrorCode kDBTableAmbiguous{"connectors", "korvanedb.tableAmbiguous",
                                  "KorvaneDB: the table exists in several data sources", Kind::Upstream};
const ErrorCode kDBNameInvalid{"connectors", "korvanedb.nameInvalid", "invalid connection name", Kind::Invalid};
const ErrorCode kDBNameDuplicate{"connectors", "korvanedb.nameDuplicate", "duplicate connection name", Kind::Invalid};
const ErrorCode kDBURLInvalid{"connectors", "korvanedb.urlInvalid", "the address must start with http:// or https://",
                              Kind::Invalid};
const ErrorCode kDBTokenNeedsHTTPS{"connectors", "korvanedb.tokenNeedsHTTPS",
                                   "a token is sent only over https:// (plain http:// only to this machine)",
                                   Kind::Invalid};

// Nodes' checks of their settings.
const ErrorCode kNodeConnectionMissing{"connectors", "flowNode.connectionMissing", "connection missing", Kind::Invalid};
const ErrorCode kNodeTableMissing{"connectors", "flowNode.tableMissing", "table missing", Kind::Invalid};
const ErrorCode kNodeOperatorUnknown{"connectors", "flowNode.operatorUnknown", "operator unknown", Kind::Invalid};
const ErrorCode kNodeAggregateUnknown{"connectors", "flowNode.aggregateUnknown", "aggregate unknown", Kind::Invalid};
const ErrorCode kNodeFilterInvalidJSON{"connectors", "flowNode.filterInvalidJSON", "filter invalid JSON",
                                       Kind::Invalid};
const ErrorCode kNodeOutputUnknown{"connectors", "flowNode.outputUnknown", "output unknown", Kind::Invalid};

}  // namespace kr::connectors
