// The flow document: a graph of nodes joined by wires, as stored in a
// workflow record and drawn by the editor.
//
//   {"nodes":[{"id","type","name","x","y","config":{...}}],
//    "wires":[{"from","out","to"}]}
//
// Parse reads it with strict types (a fractional or text `out` fails) and
// lenient keys (any letter case, unknown keys ignored); it checks nothing
// else: Engine::Validate does. ToJSON writes every key, lists as [] when
// empty. A node's settings are read through the lenient accessors Str, Num,
// Flag and List, which never fail.
//
// Thread-safety: a Graph is a plain value owned by whoever parsed it; a run
// keeps pointers to its nodes, so it must not change while a run is on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apierr/error.h"
#include "util/json_tree.h"
#include "workflows/values.h"

namespace kr::workflows {

struct Node {
  std::string ID;
  std::string Type;
  std::string Name;  // user label; replaces the type's label when not empty
  double X = 0, Y = 0;
  JSONObject Config;

  // A text setting: a JSON string unchanged, anything else through
  // ValueString; missing gives "".
  std::string Str(std::string_view key) const;
  // An integer setting: a number without its fraction, or a text (trimmed)
  // holding a base-10 integer; anything else, and numbers outside the 64-bit
  // range, give `def`.
  int64_t Num(std::string_view key, int64_t def) const;
  // True only for the JSON boolean true.
  bool Flag(std::string_view key) const;
  // The object elements of an array setting, in order (pointers into Config).
  std::vector<const JSONObject*> List(std::string_view key) const;
};

struct Wire {
  std::string From;
  int64_t Out = 0;  // 0-based output index of the sender
  std::string To;
};

struct Graph {
  std::vector<Node> Nodes;  // editor order, also the order of validation
  std::vector<Wire> Wires;  // editor order, also the order of delivery
};

// Empty input and "null" give an empty graph. Malformed JSON and values of
// the wrong kind fail with "workflow.flowInvalidJSON" (param `error`).
// Missing or null configs become {}.
Result<Graph> Parse(std::string_view data);

// The flow document of `g` (compact; config keys in ascending byte order).
std::string ToJSON(const Graph& g);

// What a node's run sends: one list of messages per output.
using OutputLists = std::vector<std::vector<Message>>;
// `m` alone on output 1.
OutputLists One(Message m);

}  // namespace kr::workflows
