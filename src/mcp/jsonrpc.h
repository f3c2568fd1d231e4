// JSON-RPC 2.0 messages as the MCP endpoint reads and writes them: one
// message per POST body (no batches), classified as a request, a
// notification or a client's response, with the refusal codes of the
// protocol for everything else.
//
// ParseMessage reads outside input: it never throws, bounds nesting through
// the JSON reader, and answers every malformed body with a coded refusal.
//
// Thread-safety: pure functions; a Message owns its document.
#pragma once

#include <expected>
#include <memory>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_reader.h"

namespace kr::mcp {

// The error codes of JSON-RPC 2.0.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct Message {
  enum class Kind { Request, Notification, Response };
  Kind kind = Kind::Request;
  std::string id;  // the id as compact JSON text ("1", "\"a\""); empty for a notification
  std::string method;
  // The parsed body; params point into it (nullopt: no params or null).
  std::shared_ptr<const JSONDoc> doc;
  std::optional<JSONView> params;
};

// A refusal: the JSON-RPC error and the id to answer it under ("null" when
// the id could not be read).
struct RPCError {
  int code = kInvalidRequest;
  std::string message;
  std::string id = "null";
};

// Reads one message; a refusal says why.
std::expected<Message, RPCError> ParseMessage(std::string_view body);

// {"jsonrpc":"2.0","id":<id>,"result":<resultJSON>}
std::string ResultJSON(std::string_view id, std::string_view resultJSON);
// {"jsonrpc":"2.0","id":<id>,"error":{"code":..,"message":..}}
std::string ErrorJSON(const RPCError& e);

}  // namespace kr::mcp
