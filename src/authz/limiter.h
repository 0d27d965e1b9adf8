// Rate limiting: a token bucket per key, refilled continuously on a monotonic clock, with
// buckets idle for more than 300 seconds swept away. Local callers are never limited.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>


namespace http {
struct Request;
struct Response;
}  // namespace http

namespace authz {

class Limiter {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  Limiter(double rate_per_sec, double burst, Now now = Clock::now);

  bool Allow(const std::string& key);
  // Answers 429 {"error":"rate limited"} without calling next when the client's bucket is
  // empty. Part of the HTTP edge (authz/edge.h, library vell_authz_http).
  using Handler = std::function<void(http::Request&, http::Response&)>;
  Handler Wrap(Handler next);
  std::size_t Buckets() const;

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  void gcLocked(Clock::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  const double rate_;
  const double burst_;
  const Now now_;
  Clock::time_point last_sweep_;
  const std::chrono::seconds sweep_ttl_{300};
};

inline std::shared_ptr<Limiter> NewLimiter(double rate_per_sec, double burst) {
  return std::make_shared<Limiter>(rate_per_sec, burst);
}

// Keys never limited: empty, "localhost", and loopback addresses (IPv4-mapped ones included).
bool isLocalhost(std::string_view key);
// The host part of a peer address "host:port" ("[v6]:port" without brackets); the whole
// text when it does not split.
std::string clientIP(std::string_view remote_addr);

}  // namespace authz
