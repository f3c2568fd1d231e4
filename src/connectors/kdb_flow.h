// The database service inside workflow runs: the node type `korvanedb`
// (one table's records read and written from node settings) and the script
// object `kdb` (the same reads and writes, and any endpoint, from scripts).
//
// Both run on the run's thread with the run's context, so the run's
// deadline ends an open call. They share only the connector's cache.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "apierr/error.h"
#include "connectors/kdb.h"
#include "util/json_tree.h"

namespace kr::workflows {
class Engine;
class Run;
struct Node;
}  // namespace kr::workflows

namespace kr::connectors {

// Registers `korvanedb` (label "KorvaneDB"; no trigger, one output) over `kdb`,
// which must outlive the engine.
void registerKDBNode(workflows::Engine& e, KDBClient& kdb);
// Installs the global `kdb` in the run's interpreter (none: nothing).
void setupKDB(workflows::Run& r, KDBClient& kdb);

// The node's checks, in order; the first problem as a "flowNode." error.
Result<void> validateKDBNode(const workflows::Engine& e, const workflows::Node& n);
// One execution of the node: the value for msg.payload.
Result<JSONValue> runKorvaneDB(KDBClient& kdb, const Context& ctx, const workflows::Node& n, const JSONObject& msg);
// The filter of a list node: none for no filter. `types` gives the column
// types and is called at most once, when a rule value needs converting.
Result<std::optional<JSONValue>> kdbWhere(const workflows::Node& n, const JSONObject& msg,
                                          const std::function<std::map<std::string, std::string>()>& types);

}  // namespace kr::connectors
