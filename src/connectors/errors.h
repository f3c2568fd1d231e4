// The connectors' catalogue of coded errors: the KorvaneDB and KorvaneForms
// settings, and what a service's answer (or its absence) fails with.
#pragma once

#include "apierr/error.h"
#include "flowhost/errors.h"

namespace kr::connectors {

extern const ErrorCode kFormsNotJSON;        // korvaneforms.notJSON, 502
extern const ErrorCode kFormsUnreachable;    // korvaneforms.unreachable, 502
extern const ErrorCode kFormsUnauthorized;   // korvaneforms.unauthorized, 502
extern const ErrorCode kFormsFailed;         // korvaneforms.failed, 502
extern const ErrorCode kFormsNoConnection;   // korvaneforms.noConnection, 404
extern const ErrorCode kFormsNoBookings;     // korvaneforms.noBookings, 502
extern const ErrorCode kFormsURLInvalid;     // korvaneforms.urlInvalid, 400
extern const ErrorCode kFormsHTTPSRequired;  // korvaneforms.httpsRequired, 400

extern const ErrorCode kDBNoConnection;       // korvanedb.noConnection, 404
extern const ErrorCode kDBConnectionUnknown;  // korvanedb.connectionUnknown, 404
extern const ErrorCode kDBResponseTooLarge;           // korvanedb.responseTooLarge, 502
extern const ErrorCode kDBUnreachable;                // korvanedb.unreachable, 502
extern const ErrorCode kDBNotJSON;                    // korvanedb.notJSON, 502
extern const ErrorCode kDBTableRequired;              // korvanedb.tableRequired, 502
extern const ErrorCode kDBTableAmbiguous;             // korvanedb.tableAmbiguous, 502
extern const ErrorCode kDBNameInvalid;                // korvanedb.nameInvalid, 400
extern const ErrorCode kDBNameDuplicate;              // korvanedb.nameDuplicate, 400
extern const ErrorCode kDBURLInvalid;                 // korvanedb.urlInvalid, 400
extern const ErrorCode kDBTokenNeedsHTTPS;            // korvanedb.tokenNeedsHTTPS, 400

// A node's own check of its settings ("flowNode.<what>", made by
// Engine::NodeError with the node's label), 400 each.
inline constexpr const ErrorCode& kNodeActionUnknown = flowhost::kNodeActionUnknown;      // flowNode.actionUnknown
extern const ErrorCode kNodeConnectionMissing;  // flowNode.connectionMissing
extern const ErrorCode kNodeTableMissing;       // flowNode.tableMissing
extern const ErrorCode kNodeOperatorUnknown;    // flowNode.operatorUnknown
extern const ErrorCode kNodeAggregateUnknown;   // flowNode.aggregateUnknown
extern const ErrorCode kNodeFilterInvalidJSON;  // flowNode.filterInvalidJSON
extern const ErrorCode kNodeOutputUnknown;      // flowNode.outputUnknown

}  // namespace kr::connectors
