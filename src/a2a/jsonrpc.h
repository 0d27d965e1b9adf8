// The A2A JSON-RPC endpoint: JSON-RPC 2.0 over HTTP POST, answering "message/send",
// "tasks/get" and "tasks/cancel" from an in-memory task store and an Executor. Streaming,
// push notifications and the authenticated extended card are not offered, and say so with
// the protocol's own error codes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "a2a/executor.h"
#include "a2a/tasks.h"
#include "base/context.h"
#include "http/http.h"

namespace a2a {

// JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// A2A error codes.
inline constexpr int kTaskNotFound = -32001;
inline constexpr int kTaskNotCancelable = -32002;
inline constexpr int kPushNotificationNotSupported = -32003;
inline constexpr int kUnsupportedOperation = -32004;
inline constexpr int kContentTypeNotSupported = -32005;
inline constexpr int kInvalidAgentResponse = -32006;
inline constexpr int kAuthenticatedExtendedCardNotConfigured = -32007;

struct JSONRPCOptions {
  // The owner of the tasks a request creates and the only one who may read or cancel them.
  // Empty: every caller is the same owner.
  std::function<std::string(const base::Context&)> owner;
  TaskStoreOptions tasks;
};

// The endpoint, to be mounted with its prefix stripped: it serves POST on "/" only (other
// paths 404, other methods 405). Every JSON-RPC answer, errors included, has HTTP status 200;
// a body that is not declared "application/json" is refused with 415. The executor is called
// on the request's thread with the request's context. executor must not be null.
http::Handler NewJSONRPCHandler(std::shared_ptr<Executor> executor, JSONRPCOptions opts = {});

}  // namespace a2a
