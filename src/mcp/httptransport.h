// The MCP streamable HTTP transport in front of a Server: one endpoint taking one JSON-RPC
// message per POST, sessions issued at initialize in the "Mcp-Session-Id" header and ended by
// DELETE, and the guard against pages of other origins. The caller of every request is the
// principal the bearer middleware in front put into the request's context.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/http.h"
#include "mcp/protocol.h"

namespace mcp {

struct HTTPOptions {
  // Sessions kept at most (at least 1); opening one more first drops those idle too long,
  // then the least recently used.
  std::size_t max_sessions = 1024;
  // A session unused for longer than this is gone: its id is answered as unknown.
  std::chrono::nanoseconds idle_timeout = std::chrono::minutes(30);
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// An initialize request larger than this is refused: every session keeps its parameters.
inline constexpr std::size_t kMaxInitializeBytes = 64 * 1024;

// The handler of the endpoint.
//  - POST: one JSON-RPC message ("Content-Type: application/json", "Accept" naming both
//    application/json and text/event-stream). A request is answered 200 with its JSON-RPC
//    response as application/json; a notification or a response 202 without a body. An
//    initialize request without "Mcp-Session-Id" opens a session owned by the caller's actor
//    and answers with its id in that header; every other message must carry the id of a
//    live session of the same actor.
//  - DELETE with a session's id ends the session (200).
//  - Any other method, GET included (this server sends nothing unprompted, so it offers no
//    event stream): 405.
// Refusals are JSON-RPC error responses with a null id: 400 for a missing session id, a body
// that is not one JSON-RPC message, or an "MCP-Protocol-Version" this server does not speak;
// 404 for an unknown, expired, ended or foreign session id; 406 and 415 for the "Accept" and
// "Content-Type" rules.
class HTTPTransport {
 public:
  explicit HTTPTransport(std::shared_ptr<const Server> server, HTTPOptions opts = {});
  HTTPTransport(const HTTPTransport&) = delete;
  HTTPTransport& operator=(const HTTPTransport&) = delete;

  void Serve(http::Request& req, http::Response& res);
  // The live sessions (expired ones not yet dropped included).
  std::size_t Sessions() const;

 private:
  struct Entry {
    std::shared_ptr<Session> session;
    std::string owner;  // the actor that opened it
    std::chrono::steady_clock::time_point last_seen;
  };
  void post(http::Request& req, http::Response& res, const std::string& actor);
  void remove(http::Request& req, http::Response& res, const std::string& actor);
  // The session named by the request, or an answer given and null.
  std::shared_ptr<Session> sessionOf(const http::Request& req, http::Response& res, const std::string& actor);
  // A session for an initialize request, kept when the request succeeded; response is its answer.
  std::shared_ptr<Session> open(const http::Request& req, const Message& initialize, const std::string& actor,
                                std::string& response);

  const std::shared_ptr<const Server> server_;
  const HTTPOptions opts_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> sessions_;
};

// Refuses (403) a request whose "Origin" header is present and names none of allowed; a
// browser sends it, so a page of another site cannot reach the endpoint through the
// browser of someone on the service's network. Origins compare without regard to ASCII case.
http::Middleware OriginGuard(std::vector<std::string> allowed);

// The origins of the service itself: that of base_url, and for the listen address its own
// host (or, for every interface, 127.0.0.1, localhost and [::1]; for a loopback host, the
// other loopback names too) with its port; then each origin of extra, a comma-separated list.
std::vector<std::string> ServiceOrigins(std::string_view base_url, std::string_view listen_addr,
                                        std::string_view extra);

}  // namespace mcp
