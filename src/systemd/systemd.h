// systemd notification: tells the service manager when the service is ready and when it
// stops, and keeps its watchdog fed while the service is healthy. Outside systemd (no
// NOTIFY_SOCKET) every notification is silently skipped.
#pragma once

#include <functional>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace systemd {

// A connected datagram socket to the service manager, or none. Ready and Stopping come
// from the main thread while WatchdogLoop runs on its own: each message is one send call,
// so no lock is needed. Close only after the loop has returned.
class Notifier {
 public:
  Notifier() = default;  // no connection: every call accepted, nothing sent
  explicit Notifier(int fd) : fd_(fd) {}  // takes ownership of a connected socket
  Notifier(Notifier&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Notifier& operator=(Notifier&& o) noexcept;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier() { Close(); }

  bool Connected() const { return fd_ >= 0; }

  void Ready() const { send("READY=1"); }
  void Stopping() const { send("STOPPING=1"); }
  void Watchdog() const { send("WATCHDOG=1"); }

  // Closes the socket; the close error, or success when there was none to close.
  base::Error Close();

  // Every WATCHDOG_USEC / 2 microseconds until ctx ends (the first one interval after the
  // start) sends "WATCHDOG=1" when gate() says the service is healthy, and otherwise logs a
  // warning and sends nothing. Returns at once without a connection or without a positive
  // WATCHDOG_USEC.
  void WatchdogLoop(const base::Context& ctx, const std::function<bool()>& gate) const;

 private:
  // One datagram; a failure is ignored (the manager may be gone, the service goes on).
  void send(std::string_view text) const;

  int fd_ = -1;
};

// A notifier connected to NOTIFY_SOCKET ("@" at its start names the abstract namespace),
// or one without connection when the variable is unset or empty.
base::Result<Notifier> NewNotifier();

}  // namespace systemd
