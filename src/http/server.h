// The HTTP/1.1 server of the service: serves one handler (usually middleware around a Router)
// with per-connection time limits and a graceful shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/http.h"

namespace http {

// The result of Start on a server that has been shut down.
extern const base::Error ErrServerClosed;  // "http: Server closed"

struct ServerConfig {
  // "host:port", ":port" (every interface) or "[v6]:port"; port 0 picks a free one.
  std::string addr = ":8080";
  // The whole request, headers and body, must arrive within this time. For the first request
  // of a connection it counts from the accept, for later ones from their first byte.
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(5);
  // Writing one response must finish within this time.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
  // A kept-alive connection may wait this long for its next request.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);
  std::size_t max_header_bytes = 1 << 20;  // more: 431
  std::size_t max_body_bytes = 8 << 20;    // more: 413
  int io_threads = 2;
  int handler_threads = 16;
  // Told about failures no caller sees: a handler that threw, a failing accept. May be empty;
  // called from server threads.
  std::function<void(const base::Error&)> error_log;
};

class Server {
 public:
  Server(ServerConfig config, Handler handler);
  // Stops at once if Shutdown did not complete: open connections are closed, queued requests
  // dropped; waits for handlers still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens, then serves on the server's own threads. A listen failure (address in
  // use, bad address) is returned. ErrServerClosed after Shutdown.
  base::Error Start();

  // The bound address as "ip:port" and its port, once started.
  std::string Addr() const;
  int Port() const;

  // Stops accepting, closes idle connections, lets requests in progress finish (their
  // connections close after the answer) and waits for them until ctx ends. Returns ctx's
  // error (ErrDeadlineExceeded) when they did not finish in time; the request contexts are
  // then canceled. Must not be called from a handler.
  base::Error Shutdown(const base::Context& ctx);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
