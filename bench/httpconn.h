// A small HTTP/1.1 client for the benchmarks: one keep-alive connection to a loopback port,
// Content-Length framing, blocking sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace bench {

class Conn {
 public:
  explicit Conn(int port) : port_(port) {}
  ~Conn() { Drop(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends request (complete, with its headers) and reads one answer; false on any socket or
  // framing failure (the connection is dropped and made again on the next call).
  bool RoundTrip(const std::string& request, int& status, std::string& body) {
    if (fd_ < 0 && !Dial()) return false;
    if (!SendAll(request) || !ReadAnswer(status, body)) {
      Drop();
      return false;
    }
    if (close_after_) Drop();
    return true;
  }
  int redials() const { return dials_ > 0 ? dials_ - 1 : 0; }
  // A header of the last answer (the first of its name), or the empty text.
  std::string Header(std::string_view name) const {
    const std::string head = Lower(head_), want = "\r\n" + Lower(name) + ":";
    const auto at = head.find(want);
    if (at == std::string::npos) return "";
    std::size_t from = at + want.size(), to = head_.find("\r\n", from);
    while (from < to && head_[from] == ' ') ++from;
    return head_.substr(from, to - from);
  }

 private:
  bool Dial() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      Drop();
      return false;
    }
    ++dials_;
    buf_.clear();
    return true;
  }
  void Drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool Fill() {
    char chunk[16384];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  static std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  bool ReadAnswer(int& status, std::string& body) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill()) return false;
    head_ = std::string_view(buf_).substr(0, end + 2);
    const std::string head = Lower(head_);
    if (head.rfind("http/1.1 ", 0) != 0) return false;
    status = std::atoi(head.c_str() + 9);
    const auto cl = head.find("\r\ncontent-length:");
    const std::size_t length = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 17, nullptr, 10);
    close_after_ = head.find("\r\nconnection: close") != std::string::npos;
    while (buf_.size() < end + 4 + length)
      if (!Fill()) return false;
    body.assign(buf_, end + 4, length);
    buf_.erase(0, end + 4 + length);
    return true;
  }

  int port_;
  int fd_ = -1;
  int dials_ = 0;
  bool close_after_ = false;
  std::string buf_;
  std::string head_;  // status line and headers of the last answer
};

}  // namespace bench
