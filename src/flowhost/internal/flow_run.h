// FlowRun: the server's object of one workflow run, handed to the engine as
// the run's App, through which the server's node types and the script
// object `kr` reach the server. One per run, used on the run's thread only.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "store/records_accounts.h"
#include "util/context.h"
#include "workflows/graph.h"
#include "workflows/run.h"

namespace kr::flowhost {

class WorkflowsAPI;

struct FlowRun {
  WorkflowsAPI* S = nullptr;
  store::Workflow WF;
  workflows::Run* R = nullptr;  // set by the run's setup hook
  Context Ctx = Context::Background();

  // One call of this server's API ("/api/v1" + path) in-process, JSON in and
  // out; a status of 400 or more is the error "METHOD path: status detail".
  Result<boost::json::value> api(std::string_view method, std::string_view path,
                                 const std::optional<boost::json::value>& body);
  // Installs the global `kr` in the run's interpreter.
  void setupVM(workflows::Run& r);
  // The `collection` node: the value for msg.payload.
  Result<boost::json::value> runCollection(const workflows::Node& n, const workflows::Message& msg);
};

// The run's FlowRun, or nullptr for a run the server did not start.
FlowRun* flowRunOf(workflows::Run& r);

// The server's node types `event` and `collection`.
void registerServerNodes(workflows::Engine& e);

// The server's wrapper of the built-in HTTP request node: a URL that is one
// placeholder and fills in as a path of this server is refused, so that
// message data never chooses what the flow calls in-process.
void guardHTTPRequestNode(workflows::Engine& e);

// `s` escaped as one URL path segment.
std::string pathSegment(std::string_view s);

// An answer body as JSON: empty is null, text that is not JSON is a string.
boost::json::value decodeAnswer(std::string_view body);

}  // namespace kr::flowhost
