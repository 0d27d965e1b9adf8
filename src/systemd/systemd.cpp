#include "systemd/systemd.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/format.h"
#include "log/log.h"

namespace systemd {
namespace {

base::Error dialError(std::string_view addr, int e) { return base::Errorf("dial unixgram %s: %s", addr, base::ErrnoText(e)); }

// A base-10 signed 64-bit integer with an optional sign and nothing else.
bool parseInt64(std::string_view text, std::int64_t& out) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Notifier& Notifier::operator=(Notifier&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

base::Error Notifier::Close() {
  if (fd_ < 0) return {};
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? base::Error() : base::Errorf("close notify socket: %s", base::ErrnoText(errno));
}

void Notifier::send(std::string_view text) const {
  if (fd_ < 0) return;
  (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
}

base::Result<Notifier> NewNotifier() {
  const char* raw = std::getenv("NOTIFY_SOCKET");
  const std::string_view addr = raw != nullptr ? raw : "";
  if (addr.empty()) return Notifier();

  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // An abstract name needs no terminating NUL; a path does, and may hold none inside.
  const bool abstract = addr.front() == '@';
  if (addr.size() + (abstract ? 0 : 1) > sizeof sa.sun_path || (!abstract && addr.find('\0') != std::string_view::npos))
    return base::Fail(dialError(addr, EINVAL));
  std::memcpy(sa.sun_path, addr.data(), addr.size());
  if (abstract) sa.sun_path[0] = '\0';
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr.size() + (abstract ? 0 : 1));

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(dialError(addr, errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    const int e = errno;
    ::close(fd);
    return base::Fail(dialError(addr, e));
  }
  return Notifier(fd);
}

void Notifier::WatchdogLoop(const base::Context& ctx, const std::function<bool()>& gate) const {
  const char* raw = std::getenv("WATCHDOG_USEC");
  if (raw == nullptr || *raw == '\0' || !Connected()) return;
  std::int64_t usec = 0;
  if (!parseInt64(raw, usec) || usec <= 0) return;
  // A year bounds the interval so that deadlines stay within the clock's range; a timeout
  // of one microsecond leaves no interval to wait at all.
  constexpr std::int64_t kMaxIntervalUsec = std::int64_t{366} * 24 * 3600 * 1000000;
  const std::chrono::microseconds interval(std::min(usec / 2, kMaxIntervalUsec));
  if (interval.count() == 0) return;

  using Clock = std::chrono::steady_clock;
  auto next = Clock::now() + interval;
  for (;;) {
    if (ctx.WaitFor(next - Clock::now())) return;
    if (Clock::now() < next) continue;  // woken early: wait out the rest of the interval
    if (gate()) {
      Watchdog();
    } else {
      logging::Default().Warn("watchdog: health check failed, skipping heartbeat");
    }
    // Ticks missed while the gate ran are dropped, as a ticker would.
    next += interval;
    if (const auto now = Clock::now(); next <= now) next = now + interval;
  }
}

}  // namespace systemd
