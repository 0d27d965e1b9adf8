// The life of the built `zul-vell serve` process as its supervisor sees it: systemd
// notifications, the reload and reopen signals, the stop signals and the exit status of a
// start that cannot succeed. Also checks the systemd unit file with systemd-analyze.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::JSONLines;
using e2e::Slurp;
using nlohmann::json;

std::string BinaryDir() {
  const char* dir = std::getenv("VELL_TEST_BINARY_DIR");
  return dir ? dir : "";
}

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Polls until pred holds or the wait ends.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds wait = 5s) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    if (pred()) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vell-lifecycle-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A loopback TCP socket bound to a port the kernel chose; listening when asked.
class BoundPort {
 public:
  explicit BoundPort(bool listen) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
      port_ = ntohs(sa.sin_port);
    if (listen) ::listen(fd_, 1);
  }
  ~BoundPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that was free a moment ago.
int FreePort() { return BoundPort(false).port(); }

// One HTTP/1.0 GET to the loopback port: the whole answer, or empty when nobody answers.
std::string HttpGet(int port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

// The status code of an HTTP answer, 0 when there is none.
int Status(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12) return 0;
  return std::atoi(answer.c_str() + 9);
}

// The value of a header in an HTTP answer (names compared without case), or empty.
std::string Header(const std::string& answer, std::string name) {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string head = lower(answer.substr(0, answer.find("\r\n\r\n")));
  const std::size_t at = head.find("\r\n" + lower(name) + ":");
  if (at == std::string::npos) return "";
  std::size_t from = at + 3 + name.size();
  while (from < head.size() && head[from] == ' ') ++from;
  return answer.substr(from, head.find("\r\n", from) - from);
}

// The systemd end of NOTIFY_SOCKET: a datagram socket bound to a path.
class NotifyListener {
 public:
  explicit NotifyListener(fs::path path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~NotifyListener() { ::close(fd_); }
  bool bound() const { return bound_; }
  const fs::path& path() const { return path_; }

  // The next datagram, or nothing when none arrives within the wait.
  std::optional<std::string> Next(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buf[256];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

using Env = std::map<std::string, std::string>;

// A `zul-vell serve` child with its standard output and error in files of dir. It is killed
// if it still runs when the object goes away.
class Service {
 public:
  Service(const TempDir& dir, Env env) : out_(dir / "stdout.log"), err_(dir / "stderr.log") {
    const std::string bin = BinaryDir() + "/zul-vell";
    if (!fs::exists(bin)) ADD_FAILURE() << "no " << bin << ": set VELL_TEST_BINARY_DIR to the build folder";
    std::vector<std::string> vars;
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& s : vars) envp.push_back(s.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(bin.c_str()), const_cast<char*>("serve"), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    started_ = Clock::now();
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Service() {
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  bool spawned() const { return pid_ > 0; }
  Clock::time_point started() const { return started_; }
  std::string out() const { return Slurp(out_); }
  std::string err() const { return Slurp(err_); }
  std::vector<json> logs() const { return JSONLines(out_); }
  // The log lines with this message.
  std::vector<json> logs(const std::string& msg) const {
    std::vector<json> out;
    for (json& j : logs())
      if (j.value("msg", "") == msg) out.push_back(std::move(j));
    return out;
  }
  // Both streams, for failure messages.
  std::string streams() const { return "stdout:\n" + out() + "stderr:\n" + err(); }

  void Signal(int sig) const {
    if (running()) ::kill(pid_, sig);
  }

  // Waits until count lines with msg were logged; false when the wait ends first or the
  // process exits without them.
  bool WaitLog(const std::string& msg, std::size_t count = 1, std::chrono::milliseconds wait = 10s) {
    return Eventually([&] { return logs(msg).size() >= count || !running(); }, wait) && logs(msg).size() >= count;
  }

  // Ready: "zul-vell ready" logged and /healthz answering on port.
  bool WaitReady(int port) {
    if (!WaitLog("zul-vell ready")) return false;
    return Eventually([&] { return Status(HttpGet(port, "/healthz")) == 200 || !running(); }, 10s) &&
           running();
  }

  // The exit status once the process ended within the wait; killed and nothing otherwise.
  std::optional<int> Wait(std::chrono::milliseconds wait = 10s) {
    if (!spawned()) return std::nullopt;
    const bool ended = Eventually([&] { return !running(); }, wait);
    if (!ended) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return std::nullopt;
    }
    return status_;
  }

 private:
  // Reaps the child when it has ended.
  bool running() const {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid_ = -1;
    return false;
  }

  fs::path out_, err_;
  mutable pid_t pid_ = -1;
  mutable std::optional<int> status_;
  Clock::time_point started_;
};

// The settings every test starts from: files in dir (a configuration path that does not
// exist, so no system file is read), the listen port, an instance name.
Env BaseEnv(const TempDir& dir, int port) {
  return {{"VELL_CONFIG", (dir / "absent.conf").string()},
          {"VELL_DB_PATH", (dir / "vell.db").string()},
          {"VELL_LISTEN_ADDR", "127.0.0.1:" + std::to_string(port)},
          {"VELL_INSTANCE", "lifecycle"}};
}

// Starts serve on a free port with env added to the base settings (and the keys of unset
// removed) and waits until it is ready. Another process may take the port between the probe
// and the bind: the start is then tried again on a new port.
std::unique_ptr<Service> StartReady(const TempDir& dir, const Env& env, int& port,
                                    const std::vector<std::string>& unset = {}) {
  std::unique_ptr<Service> svc;
  for (int attempt = 0; attempt < 3; attempt++) {
    port = FreePort();
    Env all = BaseEnv(dir, port);
    for (const auto& [k, v] : env) all[k] = v;
    for (const std::string& k : unset) all.erase(k);
    svc = std::make_unique<Service>(dir, all);
    if (svc->WaitReady(port)) return svc;
    if (svc->logs("server error").empty()) break;
  }
  ADD_FAILURE() << "serve did not get ready\n" << svc->streams();
  return nullptr;
}

// SIGTERM, then the exit status 0 and the "shutting down" line.
void ExpectCleanStop(Service& svc) {
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(), 0) << svc.streams();
  EXPECT_EQ(svc.logs("shutting down").size(), 1u) << svc.streams();
}

TEST(Lifecycle, NotifiesReadyWatchdogAndStopping) {
  TempDir dir;
  NotifyListener listener(dir / "notify.sock");
  ASSERT_TRUE(listener.bound());

  // Every datagram with the instant it arrived, taken as it comes.
  struct Note {
    std::string text;
    Clock::time_point at;
  };
  std::vector<Note> notes;
  std::atomic<bool> listening = true;
  std::mutex mu;
  std::thread collector([&] {
    while (listening) {
      if (auto d = listener.Next(50ms)) {
        std::lock_guard lock(mu);
        notes.push_back({*d, Clock::now()});
      }
    }
  });
  auto taken = [&] {
    std::lock_guard lock(mu);
    return notes;
  };

  int port = 0;
  auto svc = StartReady(dir, {{"NOTIFY_SOCKET", listener.path().string()}, {"WATCHDOG_USEC", "2000000"}}, port);
  if (!svc) {
    listening = false;
    collector.join();
    FAIL();
  }
  // The heartbeat is due every second: wait three and a half seconds past readiness.
  Eventually([&] { return !taken().empty(); }, 2s);
  const auto notes_so_far = taken();
  const Clock::time_point ready_at = notes_so_far.empty() ? Clock::now() : notes_so_far.front().at;
  std::this_thread::sleep_until(ready_at + 3500ms);
  const auto stop_after = Clock::now() - svc->started();
  ExpectCleanStop(*svc);
  std::this_thread::sleep_for(200ms);
  listening = false;
  collector.join();

  // Only this process's notes (a start retried on another port leaves an earlier one's).
  std::vector<Note> mine;
  for (const Note& n : notes)
    if (n.at >= svc->started()) mine.push_back(n);
  ASSERT_GE(mine.size(), 2u);
  EXPECT_EQ(mine.front().text, "READY=1");
  EXPECT_EQ(mine.back().text, "STOPPING=1");
  int watchdogs = 0;
  for (std::size_t i = 1; i + 1 < mine.size(); i++) {
    EXPECT_EQ(mine[i].text, "WATCHDOG=1") << i;
    EXPECT_GE(mine[i].at - svc->started(), 800ms) << "heartbeat " << i << " came too early";
    watchdogs++;
  }
  EXPECT_GE(watchdogs, 2);
  EXPECT_LE(watchdogs, std::chrono::duration_cast<std::chrono::seconds>(stop_after).count() + 1);
}

TEST(Lifecycle, SighupAppliesHotKeysAndReportsRestartKeysOnce) {
  TempDir dir;
  const fs::path conf = dir / "zul-vell.conf";
  const fs::path first = dir / "first.db", second = dir / "second.db";
  WriteFile(conf, "# settings\nVELL_LOG_LEVEL=info\nVELL_DB_PATH=" + first.string() + "\n");
  int port = 0;
  auto svc = StartReady(dir, {{"VELL_CONFIG", conf.string()}}, port, {"VELL_DB_PATH"});
  ASSERT_TRUE(svc);
  const auto loaded = svc->logs("config loaded");
  ASSERT_EQ(loaded.size(), 1u) << svc->streams();
  EXPECT_EQ(loaded[0]["path"], conf.string());
  EXPECT_EQ(loaded[0]["keys_from_file"], 2);
  EXPECT_TRUE(fs::exists(first));

  // A hot key: applied and listed.
  WriteFile(conf, "# settings\nVELL_LOG_LEVEL='debug'\nVELL_DB_PATH=" + first.string() + "\n");
  svc->Signal(SIGHUP);
  ASSERT_TRUE(svc->WaitLog("sighup: reloaded", 1)) << svc->streams();
  auto reloaded = svc->logs("sighup: config reloaded");
  ASSERT_EQ(reloaded.size(), 1u) << svc->streams();
  EXPECT_EQ(reloaded[0]["level"], "INFO");
  EXPECT_EQ(reloaded[0]["keys"], json::array({"VELL_LOG_LEVEL"}));
  auto done = svc->logs("sighup: reloaded");
  EXPECT_EQ(done[0]["log_level"], "DEBUG");
  EXPECT_EQ(done[0]["disk_min_free_pct"], 10);
  EXPECT_TRUE(svc->logs("sighup: config change needs a restart to take effect").empty());

  // A restart key: reported on the first signal only, and the database in use stays.
  WriteFile(conf, "# settings\nVELL_LOG_LEVEL='debug'\nVELL_DB_PATH=" + second.string() + "\n");
  svc->Signal(SIGHUP);
  ASSERT_TRUE(svc->WaitLog("sighup: reloaded", 2)) << svc->streams();
  svc->Signal(SIGHUP);
  ASSERT_TRUE(svc->WaitLog("sighup: reloaded", 3)) << svc->streams();
  const auto restart = svc->logs("sighup: config change needs a restart to take effect");
  ASSERT_EQ(restart.size(), 1u) << svc->streams();
  EXPECT_EQ(restart[0]["level"], "WARN");
  EXPECT_EQ(restart[0]["key"], "VELL_DB_PATH");
  EXPECT_EQ(svc->logs("sighup: config reloaded").size(), 1u);
  for (const json& line : svc->logs("sighup: reloaded")) EXPECT_EQ(line["log_level"], "DEBUG");
  EXPECT_FALSE(fs::exists(second));

  // A file that no longer parses: the failure is logged and the rest of the reload still runs.
  WriteFile(conf, "VELL_LOG_LEVEL=info\nnot a setting\n");
  svc->Signal(SIGHUP);
  ASSERT_TRUE(svc->WaitLog("sighup: reloaded", 4)) << svc->streams();
  const auto failed = svc->logs("sighup: config reload failed — keeping running config");
  ASSERT_EQ(failed.size(), 1u) << svc->streams();
  EXPECT_EQ(failed[0]["error"], "config line 2: missing '=': \"not a setting\"");
  EXPECT_EQ(svc->logs("sighup: reloaded").back()["log_level"], "DEBUG");
  EXPECT_EQ(Status(HttpGet(port, "/healthz")), 200);
  ExpectCleanStop(*svc);
}

TEST(Lifecycle, Sigusr1ReopensTheAuditLogAfterRotation) {
  TempDir dir;
  const fs::path audit = dir / "audit.jsonl", rotated = dir / "audit.jsonl.1";
  int port = 0;
  auto svc = StartReady(dir, {{"VELL_AUDIT_LOG", audit.string()}}, port);
  ASSERT_TRUE(svc);

  // A request to the detailed health report without a token is refused and audited.
  auto refused = [&] {
    const std::string answer = HttpGet(port, "/healthz/detailed");
    EXPECT_EQ(Status(answer), 401) << answer;
    return Header(answer, "X-Request-Id");
  };
  auto count = [](const fs::path& p, std::size_t n) { return Eventually([&] { return JSONLines(p).size() == n; }, 2s); };

  refused();
  ASSERT_TRUE(count(audit, 1)) << Slurp(audit);
  fs::rename(audit, rotated);
  refused();
  ASSERT_TRUE(count(rotated, 2)) << Slurp(rotated);  // the open file follows the rename
  EXPECT_FALSE(fs::exists(audit));

  svc->Signal(SIGUSR1);
  ASSERT_TRUE(svc->WaitLog("sigusr1: audit log reopened")) << svc->streams();
  struct stat st {};
  ASSERT_EQ(::stat(audit.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string id = refused();
  ASSERT_TRUE(count(audit, 1)) << Slurp(audit);
  const json record = JSONLines(audit)[0];
  EXPECT_EQ(record["event"], "verify_failed");
  EXPECT_EQ(record["channel"], "http");
  EXPECT_EQ(record["request_id"], id);
  EXPECT_EQ(JSONLines(rotated).size(), 2u);
  ExpectCleanStop(*svc);
}

TEST(Lifecycle, StopSignalsEndWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    int port = 0;
    auto svc = StartReady(dir, {}, port);
    ASSERT_TRUE(svc);
    svc->Signal(sig);
    EXPECT_EQ(svc->Wait(), 0) << svc->streams();
    const auto lines = svc->logs();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["msg"], "shutting down") << svc->streams();
    EXPECT_EQ(svc->err(), "");
    EXPECT_TRUE(HttpGet(port, "/healthz").empty());  // no longer listening
  }
}

TEST(Lifecycle, StartsThatCannotSucceedExitWithStatusOne) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&, Env&)> setup;
    std::function<void(const TempDir&, const Service&)> check;
  };
  std::unique_ptr<BoundPort> taken;
  const std::vector<Case> cases = {
      {"bad configuration file",
       [](const TempDir& dir, Env& env) {
         WriteFile(dir / "bad.conf", "# settings\n\nVELL_LOG_LEVEL debug\n");
         env["VELL_CONFIG"] = (dir / "bad.conf").string();
       },
       [](const TempDir& dir, const Service& svc) {
         const std::string err = svc.err();
         EXPECT_NE(err.find("serve failed"), std::string::npos) << err;
         EXPECT_NE(err.find("config " + (dir / "bad.conf").string() + ": config line 3: missing '=': "), std::string::npos)
             << err;
         EXPECT_EQ(svc.out(), "");
       }},
      {"listen address in use",
       [&taken](const TempDir&, Env& env) {
         taken = std::make_unique<BoundPort>(true);
         env["VELL_LISTEN_ADDR"] = "127.0.0.1:" + std::to_string(taken->port());
       },
       [](const TempDir&, const Service& svc) {
         const auto failed = svc.logs("server error");
         ASSERT_EQ(failed.size(), 1u) << svc.streams();
         EXPECT_EQ(failed[0]["level"], "ERROR");
         EXPECT_NE(failed[0].value("error", "").find("in use"), std::string::npos) << svc.streams();
       }},
      {"instance label that is no NATS scope",
       [](const TempDir&, Env& env) {
         env["VELL_NATS_URL"] = "nats://127.0.0.1:4222";
         env["VELL_INSTANCE"] = "Building";
       },
       [](const TempDir&, const Service& svc) {
         const auto failed = svc.logs("serve failed");
         ASSERT_EQ(failed.size(), 1u) << svc.streams();
         EXPECT_TRUE(failed[0].value("error", "").starts_with(
             "events publisher: events: subjects: invalid scope \"Building\" (must be kebab-case): "))
             << svc.streams();
         EXPECT_TRUE(svc.logs("zul-vell ready").empty());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Env env = BaseEnv(dir, FreePort());
    c.setup(dir, env);
    Service svc(dir, env);
    ASSERT_TRUE(svc.spawned());
    EXPECT_EQ(svc.Wait(), 1) << svc.streams();
    c.check(dir, svc);
    taken.reset();
  }
}

TEST(SystemdUnit, VerifiesWithTheBuiltBinary) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  const std::string unit = Slurp(fs::path(BinaryDir()) / "zul-vell.service");
  ASSERT_NE(unit, "") << "the configured unit is missing from the build folder";

  // The installed ExecStart names the install prefix; point it at the built binary.
  std::istringstream in(unit);
  std::string copy;
  int exec_starts = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ExecStart=")) {
      const std::size_t args = line.find(' ');
      ASSERT_NE(args, std::string::npos) << line;
      EXPECT_TRUE(line.substr(10, args - 10).ends_with("/zul-vell")) << line;
      EXPECT_EQ(line.substr(args), " serve");
      line = "ExecStart=" + BinaryDir() + "/zul-vell" + line.substr(args);
      exec_starts++;
    }
    copy += line + "\n";
  }
  ASSERT_EQ(exec_starts, 1);
  TempDir dir;
  WriteFile(dir / "zul-vell.service", copy);

  const fs::path report = dir / "verify.txt";
  const int rc = std::system(("systemd-analyze verify '" + (dir / "zul-vell.service").string() + "' >'" +
                              report.string() + "' 2>&1")
                                 .c_str());
  const std::string output = Slurp(report);
  EXPECT_EQ(rc, 0) << output;
  // Problems in the file itself; anything else (say, an account this machine lacks) is the
  // machine's business.
  for (const char* problem : {"Unknown key", "Unknown section", "Unknown lvalue", "Failed to parse", "Invalid",
                              "ignoring", "not executable", "Missing"}) {
    EXPECT_EQ(output.find(problem), std::string::npos) << output;
  }
}

}  // namespace
