// A socket-level HTTP client and server fixture for tests: plain blocking sockets, so tests
// control exactly which bytes go out and when.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/http.h"
#include "http/server.h"

namespace http::testing {

// Upper bound for any single wait in these tests, only there to turn a hang into a failure.
constexpr int kWaitMs = 10000;

// Lower-cases byte by byte; each char is cast to unsigned char first because std::tolower on a
// negative char value is undefined. Read stores header names through this, so lookups in Reply
// must use lower-case names.
inline std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // Returns the first value whose name matches exactly, or an empty string when there is none, so
  // a missing header and an empty one look the same here.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k == name) return v;
    return "";
  }
  // Every value of a repeated header, in the order the response carried them.
  std::vector<std::string> Headers(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers)
      if (k == name) out.push_back(v);
    return out;
  }
};

class Client {
 public:
  explicit Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) error_ = errno;
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;

  bool connected() const { return error_ == 0; }
  int error() const { return error_; }

  // The ephemeral port the kernel picked for this side of the connection, useful for telling
  // connections apart on the server side.
  int LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  // Loops because send may write only part of the data. MSG_NOSIGNAL keeps a peer that already
  // closed from raising SIGPIPE; on any error it stops silently and the failure shows up in the
  // next Read.
  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // One response; HEAD answers have no body whatever their "Content-Length" says.
  std::optional<Reply> Read(bool head = false) {
    // Buffers until the blank line that ends the head, then parses it. Bytes beyond this response
    // stay in buf_ for the next Read, so pipelined answers are read one by one. Returns nullopt if
    // the connection closes or stalls for kWaitMs first.
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Reply r;
    std::string_view head_text(buf_.data(), end);
    auto line_end = head_text.find("\r\n");
    std::string_view status_line = head_text.substr(0, line_end);
    // The code sits at offset 9 of the status line: "HTTP/1.1 200 OK" gives "200".
    r.status = std::stoi(std::string(status_line.substr(9, 3)));
    std::size_t pos = line_end == std::string_view::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      auto eol = head_text.find("\r\n", pos);
      if (eol == std::string_view::npos) eol = head_text.size();
      std::string_view line = head_text.substr(pos, eol - pos);
      auto colon = line.find(':');
      std::string value(line.substr(colon + 1));
      value.erase(0, value.find_first_not_of(' '));
      r.headers.emplace_back(lower(std::string(line.substr(0, colon))), value);
      pos = eol + 2;
    }
    // Prefixing "0" makes a missing header parse as 0, while "12" becomes "012", still 12.
    std::size_t len = head ? 0 : std::stoul("0" + r.Header("content-length"));
    while (buf_.size() < end + 4 + len)
      if (!fill()) return std::nullopt;
    r.body = buf_.substr(end + 4, len);
    buf_.erase(0, end + 4 + len);
    return r;
  }

  // True when the server closes the connection; bytes that arrive first are kept in pending().
  bool WaitClosed() {
    // Returns false if nothing arrives within kWaitMs; a recv of zero (orderly close) or an error
    // counts as closed.
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, kWaitMs) != 1) return false;
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return true;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }
  const std::string& pending() const { return buf_; }

 private:
  // One poll and one recv; false on timeout, end of stream or error, which makes Read give up.
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) != 1) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  int error_ = 0;
  std::string buf_;
};

// Builds a request with a fixed Host header. Content-Length is added for a non-empty body and for
// every POST, so a POST with no body sends "Content-Length: 0".
inline std::string request(std::string_view method, std::string_view target, std::string_view body = "") {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

// One request on a fresh connection.
inline std::optional<Reply> Fetch(int port, std::string_view method, std::string_view target) {
  Client c(port);
  if (!c.connected()) return std::nullopt;
  c.Send(request(method, target));
  return c.Read(method == "HEAD");
}

// Forces a loopback address with port 0 so each test gets a free port, read back through Port(). A
// Start failure is only recorded through EXPECT_TRUE; the server is still returned.
inline std::unique_ptr<Server> StartServer(Handler h, ServerConfig cfg = {}) {
  cfg.addr = "127.0.0.1:0";
  auto s = std::make_unique<Server>(std::move(cfg), std::move(h));
  base::Error err = s->Start();
  EXPECT_TRUE(err.ok()) << err.text();
  return s;
}

}  // namespace http::testing
