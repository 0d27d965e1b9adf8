// The Model Context Protocol as this server speaks it: JSON-RPC 2.0 messages, the initialize
// handshake with version negotiation, ping, tool listing, and tool calls whose arguments are
// checked against the tool's published input schema before its handler sees them. The
// message handling is shared by the transports: newline-delimited messages on a pair of file
// descriptors (Run, here) and the streamable HTTP transport (mcp/httptransport.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace mcp {

// Protocol versions this server speaks, newest first. A client asking for one of them gets
// it; any other request is answered with the newest.
inline constexpr std::array<std::string_view, 4> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                      "2024-11-05"};

// JSON-RPC 2.0 error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// The version to answer an initialize request that asked for requested.
std::string_view NegotiateVersion(std::string_view requested);

// Where the caller of a session's tool calls comes from.
enum class Credentials {
  // The session's initialize request, verified once for the session (stdio).
  Initialize,
  // Each request's own, verified by the transport before the message is handled: the call's
  // context carries the principal (HTTP, behind the bearer middleware).
  PerRequest,
};

// One client session: the peer of one connection, from its first message on.
class Session {
 public:
  // id is the transport's session identifier; the stdio transport has none (empty).
  explicit Session(std::string id = "", Credentials credentials = Credentials::Initialize);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Unique within the process and never reused: a key for per-session caches.
  std::uint64_t Key() const { return key_; }
  const std::string& ID() const { return id_; }
  Credentials CredentialsFrom() const { return credentials_; }

  // The parameters of the session's initialize request; null before it arrived.
  std::shared_ptr<const nlohmann::json> InitializeParams() const;
  void SetInitializeParams(nlohmann::json params);
  // Records the parameters unless the session has some already (then false): a session is
  // initialized once, whatever arrives at the same time.
  bool Initialize(nlohmann::json params);
  bool Initialized() const { return InitializeParams() != nullptr; }

 private:
  const std::uint64_t key_;
  const std::string id_;
  const Credentials credentials_;
  mutable std::mutex mu_;
  std::shared_ptr<const nlohmann::json> init_params_;
};

// One message as a transport read it, decoded and sorted.
struct Message {
  enum class Kind {
    Invalid,       // no JSON-RPC message this server takes; error holds the answer, if any
    Request,       // a method and an id: answered
    Notification,  // a method without an id: never answered
    Response,      // a result or error without a method: nothing of ours to match it with
  };
  Kind kind = Kind::Invalid;
  std::string error;    // Invalid: the error response to send (empty: nothing to send)
  std::string id;       // Request: the id as JSON text
  std::string method;   // Request, and Notification when its method is a string
  nlohmann::json body;  // Request: the whole message object
};

// Decodes one message with base::json::Parse: a text longer than base::json::kMaxMessageBytes,
// nested too deeply, not JSON, not an object (a batch included) or not JSON-RPC 2.0 is Invalid.
Message DecodeMessage(std::string_view text);

// The JSON-RPC error response for id (JSON text; empty for null).
std::string ErrorResponse(std::string_view id, int code, std::string_view message);

struct TextContent {
  std::string text;
};

// The answer of a tool call. Only text content blocks exist here.
struct ToolResult {
  std::vector<TextContent> content;
  bool is_error = false;
  // Set by the protocol layer from the handler's structured output.
  std::optional<nlohmann::json> structured_content;
};

// What a tool handler is called with.
struct CallRequest {
  std::shared_ptr<Session> session;  // never null for calls that came through a Server
  std::string name;                  // the tool name
  nlohmann::json arguments;          // an object that passed the tool's input schema
};

// What a tool handler returns: a result (or none), a structured output value (or none), and
// an error. An error becomes an error result whose text is the error's text; a structured
// output becomes the result's structured content, the text content staying in place.
struct CallOutcome {
  std::optional<ToolResult> result;
  std::optional<nlohmann::json> structured;
  base::Error err;
};

using ToolHandler = std::function<CallOutcome(const base::Context& ctx, const CallRequest& req)>;

struct Tool {
  std::string name;
  std::string description;
  std::string input_schema;  // a JSON Schema object, as JSON text published as is
  ToolHandler handler;
};

struct Implementation {
  std::string name;
  std::string version;
};

// The server: a registry of tools and the handling of JSON-RPC messages.
class Server {
 public:
  explicit Server(Implementation impl);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a tool, listed after those added before it. Fails when the schema is not a JSON
  // Schema object or the name is taken.
  base::Error AddTool(Tool tool);

  // Serves one session reading messages from in and writing them to out, until in ends
  // (success, once every call under way has answered), ctx ends (its error, after the calls
  // under way have finished) or out can no longer be written (that error). A line longer
  // than base::json::kMaxMessageBytes is refused and skipped without being held. Tool calls
  // run on a few worker threads, so several may be under way at once; every message goes
  // out as one whole line.
  base::Error Run(const base::Context& ctx, int in, int out) const;

  // The message handling every transport shares, in two steps so that a transport may run
  // tool calls elsewhere: Begin answers a request at once, in arrival order, except a tool
  // call, which it hands back for Finish. Requests other than ping before the session's one
  // initialize succeeded, and a second initialize, are refused.
  struct ToolCall {
    std::string id;  // the request's id as JSON text
    std::string tool;
    nlohmann::json arguments;  // null when the request had none
  };
  struct Answer {
    std::string response;  // empty when call is set
    std::optional<ToolCall> call;
  };
  Answer Begin(Session& session, const Message& request) const;
  // The response to a tool call handed back by Begin.
  std::string Finish(const base::Context& ctx, std::shared_ptr<Session> session, ToolCall call) const;
  // Both steps on the caller's thread: the response to a request.
  std::string Respond(const base::Context& ctx, const std::shared_ptr<Session>& session, const Message& request) const;

  // Validates arguments against the named tool's schema: success, or the validator's message.
  base::Error ValidateArguments(std::string_view tool, const nlohmann::json& arguments) const;

  // One tool call as tools/call makes it: arguments (null meaning none) that fail the schema
  // give an error result, others go to the handler. An error for an unknown tool.
  base::Result<ToolResult> CallTool(const base::Context& ctx, std::shared_ptr<Session> session,
                                    std::string_view name, nlohmann::json arguments) const;

 private:
  struct Registered;
  struct Connection;
  void handleLine(Connection& c, std::string_view line) const;
  Answer begin(Session& session, const Message& request) const;
  const Registered* find(std::string_view name) const;

  const Implementation impl_;
  std::vector<std::unique_ptr<Registered>> tools_;
};

}  // namespace mcp
