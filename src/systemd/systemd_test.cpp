#include "systemd/systemd.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "log/log.h"

namespace systemd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// NOTIFY_SOCKET and WATCHDOG_USEC as the test sets them, restored afterwards.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : {"NOTIFY_SOCKET", "WATCHDOG_USEC"}) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(n);
    }
  }
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) {
      if (v)
        ::setenv(n.c_str(), v->c_str(), 1);
      else
        ::unsetenv(n.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The service manager's end: a bound datagram socket, addressed as NOTIFY_SOCKET would be.
class Listener {
 public:
  // A filesystem path, or with abstract an "@name" in the Linux abstract namespace.
  explicit Listener(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    socklen_t len;
    if (abstract) {
      addr_ = "@vell-systemd-test-" + std::to_string(::getpid()) + "-" +
              std::to_string(reinterpret_cast<std::uintptr_t>(this));
      std::memcpy(sa.sun_path + 1, addr_.data() + 1, addr_.size() - 1);
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr_.size());
    } else {
      std::string tmpl = (fs::temp_directory_path() / "vell-systemd-XXXXXX").string();
      dir_ = ::mkdtemp(tmpl.data());
      addr_ = (dir_ / "notify").string();
      std::memcpy(sa.sun_path, addr_.c_str(), addr_.size() + 1);
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + addr_.size() + 1);
    }
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), len) == 0;
  }
  ~Listener() {
    ::close(fd_);
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool bound() const { return bound_; }
  const std::string& addr() const { return addr_; }

  // The next datagram, or nothing when none arrives within the wait.
  std::optional<std::string> Next(std::chrono::milliseconds wait = 2s) {
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // A datagram already waiting, without blocking.
  std::optional<std::string> Pending() {
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
  fs::path dir_;
  std::string addr_;
};

Notifier connect(const Listener& l) {
  ::setenv("NOTIFY_SOCKET", l.addr().c_str(), 1);
  auto n = NewNotifier();
  EXPECT_TRUE(n) << n.error().text();
  return n ? std::move(*n) : Notifier();
}

TEST(Notifier, SendsEachMessageAsOneDatagram) {
  for (const bool abstract : {false, true}) {
    EnvGuard env;
    Listener l(abstract);
    ASSERT_TRUE(l.bound()) << l.addr();
    Notifier n = connect(l);
    ASSERT_TRUE(n.Connected()) << l.addr();
    n.Ready();
    n.Watchdog();
    n.Stopping();
    EXPECT_EQ(l.Next(), "READY=1") << l.addr();
    EXPECT_EQ(l.Next(), "WATCHDOG=1") << l.addr();
    EXPECT_EQ(l.Next(), "STOPPING=1") << l.addr();
    EXPECT_TRUE(n.Close().ok());
    EXPECT_FALSE(n.Connected());
    n.Ready();  // closed: accepted, nothing sent
    EXPECT_EQ(l.Pending(), std::nullopt);
    EXPECT_TRUE(n.Close().ok());
  }
}

TEST(Notifier, WithoutSocketEverythingIsSkipped) {
  EnvGuard env;
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    if (value) ::setenv("NOTIFY_SOCKET", value, 1);
    auto n = NewNotifier();
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_FALSE(n->Connected());
    n->Ready();
    n->Stopping();
    n->Watchdog();
    ::setenv("WATCHDOG_USEC", "2000", 1);
    const base::Context ctx = base::Context::Background().WithTimeout(5s);
    n->WatchdogLoop(ctx, [] { return true; });
    EXPECT_FALSE(ctx.Done());  // returned at once
    EXPECT_TRUE(n->Close().ok());
  }
}

TEST(Notifier, UnreachableSocketIsAnError) {
  EnvGuard env;
  const std::string long_path = "/tmp/" + std::string(200, 'x');
  struct Case {
    std::string addr, err;
  };
  const Case cases[] = {
      {"/nonexistent/vell/notify", "dial unixgram /nonexistent/vell/notify: no such file or directory"},
      {"@vell-nobody-listens-here", "dial unixgram @vell-nobody-listens-here: connection refused"},
      {long_path, "dial unixgram " + long_path + ": invalid argument"},
  };
  for (const auto& c : cases) {
    ::setenv("NOTIFY_SOCKET", c.addr.c_str(), 1);
    const auto n = NewNotifier();
    ASSERT_FALSE(n) << c.addr;
    EXPECT_EQ(n.error().text(), c.err);
  }
}

// Collects the warnings the loop logs.
class Warnings : public logging::Handler {
 public:
  bool Enabled(const base::Context&, logging::Level) const override { return true; }
  base::Error Handle(const base::Context&, const logging::Record& r) override {
    std::lock_guard lock(mu_);
    if (r.level == logging::Level::Warn) messages_.push_back(r.message);
    return {};
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<logging::Attr>) override { return nullptr; }
  std::shared_ptr<Handler> WithGroup(std::string) override { return nullptr; }
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

TEST(WatchdogLoop, BadTimeoutStartsNoHeartbeat) {
  EnvGuard env;
  Listener l(false);
  Notifier n = connect(l);
  for (const char* usec :
       {static_cast<const char*>(nullptr), "", "0", "-5", "abc", "12ms", " 100", "1", "99999999999999999999"}) {
    if (usec)
      ::setenv("WATCHDOG_USEC", usec, 1);
    else
      ::unsetenv("WATCHDOG_USEC");
    std::atomic<int> calls = 0;
    const base::Context ctx = base::Context::Background().WithTimeout(5s);
    n.WatchdogLoop(ctx, [&] { return ++calls, true; });
    const std::string name = usec ? usec : "<unset>";
    EXPECT_FALSE(ctx.Done()) << name;  // returned at once
    EXPECT_EQ(calls, 0) << name;
    EXPECT_EQ(l.Pending(), std::nullopt) << name;
  }
}

TEST(WatchdogLoop, HealthyGateSendsHeartbeats) {
  EnvGuard env;
  Listener l(true);
  Notifier n = connect(l);
  ::setenv("WATCHDOG_USEC", "200000", 1);  // a heartbeat every 100 ms
  std::function<void()> cancel;
  const base::Context ctx = base::Context::Background().WithCancel(&cancel);
  std::thread loop([&] { n.WatchdogLoop(ctx, [] { return true; }); });
  n.Ready();  // from another thread while the loop runs, as the service does
  EXPECT_EQ(l.Next(), "READY=1");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(l.Next(), "WATCHDOG=1") << "heartbeat " << i;
  cancel();
  loop.join();
  n.Stopping();
  // A heartbeat may have been on its way when the loop ended; the last word is STOPPING=1.
  std::optional<std::string> last, got;
  while ((got = l.Next(100ms))) last = got;
  EXPECT_EQ(last, "STOPPING=1");
}

TEST(WatchdogLoop, FailingGateSkipsHeartbeatsAndWarns) {
  EnvGuard env;
  Listener l(false);
  Notifier n = connect(l);
  ::setenv("WATCHDOG_USEC", "100000", 1);  // a tick every 50 ms
  const logging::Logger previous = logging::Default();
  auto warnings = std::make_shared<Warnings>();
  logging::SetDefault(logging::Logger(warnings));

  std::function<void()> cancel;
  const base::Context ctx = base::Context::Background().WithCancel(&cancel);
  std::atomic<int> calls = 0;
  std::thread loop([&] {
    n.WatchdogLoop(ctx, [&] {
      if (++calls >= 3) cancel();
      return false;
    });
  });
  loop.join();  // the third failed check ends the loop
  logging::SetDefault(previous);

  EXPECT_EQ(calls, 3);
  EXPECT_EQ(warnings->Messages(), std::vector<std::string>(3, "watchdog: health check failed, skipping heartbeat"));
  EXPECT_EQ(l.Pending(), std::nullopt);
}

}  // namespace
}  // namespace systemd
