#include "authz/limiter.h"

#include <arpa/inet.h>

#include <cstring>

namespace authz {

Limiter::Limiter(double rate_per_sec, double burst, Now now)
    : rate_(rate_per_sec), burst_(burst), now_(std::move(now)), last_sweep_(now_()) {}

void Limiter::gcLocked(Clock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (now - it->second.last > sweep_ttl_) it = buckets_.erase(it);
    else ++it;
  }
  last_sweep_ = now;
}

bool Limiter::Allow(const std::string& key) {
  if (isLocalhost(key)) return true;
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  if (now - last_sweep_ > sweep_ttl_) gcLocked(now);
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{burst_, now});
  Bucket& b = it->second;
  b.tokens += std::chrono::duration<double>(now - b.last).count() * rate_;
  if (b.tokens > burst_) b.tokens = burst_;
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

std::size_t Limiter::Buckets() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

bool isLocalhost(std::string_view key) {
  if (key.empty() || key == "localhost") return true;
  const std::string s(key);
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string clientIP(std::string_view addr) {
  // "[host]:port" or "host:port" with exactly one colon; anything else is used whole.
  if (!addr.empty() && addr.front() == '[') {
    const auto close = addr.find(']');
    if (close != std::string_view::npos && close + 1 < addr.size() && addr[close + 1] == ':' &&
        addr.find(':', close + 2) == std::string_view::npos)
      return std::string(addr.substr(1, close - 1));
    return std::string(addr);
  }
  const auto colon = addr.find(':');
  if (colon == std::string_view::npos || addr.find(':', colon + 1) != std::string_view::npos)
    return std::string(addr);
  return std::string(addr.substr(0, colon));
}

}  // namespace authz
