// Crash safety of `zul-vell serve`: rounds of concurrent appends and 100-item batches over NATS,
// each round ended by SIGKILL at a random moment and the next one restarting on the same file.
// After every round the database, opened directly, must hold every write whose success reply
// arrived (same id), every batch whole or not at all, pass its integrity check and still refuse
// deletes. VELL_CRASH_ROUNDS sets the number of rounds (5 unless set).
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/process.h"
#include "bench/tokens.h"
#include "files.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using e2e::Slurp;
using nlohmann::json;

constexpr const char* kScope = "crash";
constexpr int kBatchSize = 100;
constexpr int kSingleRequesters = 4;
constexpr int kBatchRequesters = 2;
// A request left without a reply by the kill is given up when its connection is closed; this
// only bounds a request the live service never answers.
constexpr int64_t kRequestTimeoutMs = 10000;

int Rounds() {
  const char* env = std::getenv("VELL_CRASH_ROUNDS");
  const int n = env ? std::atoi(env) : 0;
  return n > 0 ? n : 5;
}

bool Logged(const fs::path& log, const std::string& msg) {
  for (const json& j : e2e::JSONLines(log))
    if (j.value("msg", "") == msg) return true;
  return false;
}

std::string NATSServerBin() {
  if (const char* env = std::getenv("NATS_SERVER_BIN"); env && *env) return env;
  std::error_code ec;
  return fs::exists("/usr/sbin/nats-server", ec) ? "/usr/sbin/nats-server" : "nats-server";
}

std::string Subject(const std::string& op) {
  const bool write = op == "append" || op == "append_batch";
  return std::string(write ? "control.write." : "data.query.") + kScope + ".vell." + op;
}

// One request carrying the token, waiting for its reply; the reply's text, or empty with
// status set.
std::string Request(natsConnection* nc, const std::string& subject, const std::string& body,
                    const std::string& auth, int64_t timeout_ms, natsStatus& status) {
  natsMsg* m = nullptr;
  status = natsMsg_Create(&m, subject.c_str(), nullptr, body.data(), static_cast<int>(body.size()));
  if (status == NATS_OK) status = natsMsgHeader_Set(m, "Authorization", auth.c_str());
  natsMsg* reply = nullptr;
  if (status == NATS_OK) status = natsConnection_RequestMsg(&reply, nc, m, timeout_ms);
  natsMsg_Destroy(m);
  if (status != NATS_OK) return "";
  std::string text(natsMsg_GetData(reply), static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  return text;
}

// A write whose success reply arrived: its marker subject and the ids the reply gave (one for
// an append, one per item for a batch).
struct Ack {
  std::string marker;
  std::vector<std::string> ids;
};

struct Tally {
  std::mutex mu;
  std::vector<Ack> acks;
  long refused = 0;  // replies with ok false, "busy" aside
  std::string first_refusal;
};

// Sends writes one after another on its own connection until stopped; batch requesters send
// kBatchSize items under one marker subject, the others single appends.
void Requester(natsConnection* nc, const std::string& auth, const std::string& prefix, bool batches,
               const std::atomic<bool>& stop, Tally& tally) {
  for (long seq = 0; !stop.load(); ++seq) {
    const std::string marker = prefix + (batches ? "-b" : "-s") + std::to_string(seq);
    json body;
    if (batches) {
      json items = json::array();
      for (int i = 0; i < kBatchSize; ++i)
        items.push_back({{"subject", marker}, {"predicate", "item"}, {"object", std::to_string(i)}, {"layer", "state"}});
      body = {{"items", std::move(items)}};
    } else {
      body = {{"subject", marker}, {"predicate", "item"}, {"object", "0"}, {"layer", "state"}};
    }
    natsStatus status;
    const std::string text =
        Request(nc, Subject(batches ? "append_batch" : "append"), body.dump(), auth, kRequestTimeoutMs, status);
    if (status != NATS_OK) {
      // No responder (the service is gone) or the connection closed: nothing to record.
      if (status == NATS_CONNECTION_CLOSED) return;
      std::this_thread::sleep_for(5ms);
      continue;
    }
    const json reply = json::parse(text, nullptr, false);
    if (!reply.is_object() || reply.value("ok", false) != true) {
      if (text.find(R"("code":"busy")") != std::string::npos) continue;
      std::lock_guard lock(tally.mu);
      if (tally.refused++ == 0) tally.first_refusal = text.substr(0, 300);
      continue;
    }
    Ack ack{marker, {}};
    const json& data = reply["data"];
    if (batches) {
      if (data.contains("quads") && data["quads"].is_array())
        for (const json& q : data["quads"]) ack.ids.push_back(q.value("id", ""));
    } else if (data.is_object()) {
      ack.ids.push_back(data.value("id", ""));
    }
    std::lock_guard lock(tally.mu);
    tally.acks.push_back(std::move(ack));
  }
}

// The database file as the service left it. The connection does not checkpoint on close, so
// the write-ahead log stays as the kill left it for the next start to recover.
class Database {
 public:
  explicit Database(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      error_ = db_ ? sqlite3_errmsg(db_) : "cannot open";
      return;
    }
    sqlite3_busy_timeout(db_, 5000);
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& error() const { return error_; }

  // The rows of a query, each as its columns' text; binds are text parameters.
  std::vector<std::vector<std::string>> Rows(const std::string& sql, const std::vector<std::string>& binds = {}) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    for (std::size_t i = 0; i < binds.size(); ++i)
      sqlite3_bind_text(st, static_cast<int>(i + 1), binds[i].c_str(), -1, SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string>& row = rows.emplace_back();
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const auto* text = sqlite3_column_text(st, c);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return rows;
  }

  // The error text of a statement, empty when it succeeded.
  std::string Exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    std::string text = rc == SQLITE_OK ? "" : (err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    return text;
  }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

// Every acknowledged write present under its ids, every write of the prefix present whole or
// not at all, the file intact and deletes still refused.
void CheckDatabase(const fs::path& path, const std::string& prefix, const std::vector<Ack>& acks) {
  Database db(path);
  ASSERT_EQ(db.error(), "");
  EXPECT_EQ(db.Rows("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));

  std::map<std::string, long> rows_per_marker;
  for (const auto& row : db.Rows("SELECT subject, count(*) FROM quads WHERE subject LIKE ? GROUP BY subject",
                                 {prefix + "%"}))
    rows_per_marker[row[0]] = std::stol(row[1]);
  for (const auto& [marker, count] : rows_per_marker) {
    const bool batch = marker.find("-b") != std::string::npos;
    EXPECT_EQ(count, batch ? kBatchSize : 1) << marker << " is not whole";
  }

  for (const Ack& ack : acks) {
    if (!ack.marker.starts_with(prefix)) continue;
    const bool batch = ack.marker.find("-b") != std::string::npos;
    EXPECT_EQ(ack.ids.size(), batch ? std::size_t{kBatchSize} : 1u) << ack.marker << ": reply without its ids";
    EXPECT_EQ(rows_per_marker[ack.marker], batch ? kBatchSize : 1) << ack.marker << " acknowledged but not stored";
    for (const std::string& id : ack.ids)
      EXPECT_EQ(db.Rows("SELECT subject FROM quads WHERE id = ?", {id}),
                (std::vector<std::vector<std::string>>{{ack.marker}}))
          << "acknowledged id " << id;
  }

  if (!db.Rows("SELECT id FROM quads LIMIT 1").empty()) {
    const std::string refusal = db.Exec("DELETE FROM quads WHERE rowid = (SELECT min(rowid) FROM quads)");
    EXPECT_NE(refusal.find("DELETE is forbidden"), std::string::npos) << "delete answered: " << refusal;
  }
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vell-crash-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    db_ = dir_ / "vell.db";
    const int port = bench::FreePort();
    url_ = "nats://127.0.0.1:" + std::to_string(port);
    nats_server_ = bench::Spawn({NATSServerBin(), "-a", "127.0.0.1", "-p", std::to_string(port)}, {},
                                (dir_ / "nats-server.log").string());
    ASSERT_GT(nats_server_, 0) << "cannot start nats-server";
    natsConnection* nc = nullptr;
    for (int i = 0; i < 250 && natsConnection_ConnectTo(&nc, url_.c_str()) != NATS_OK; ++i) {
      ASSERT_FALSE(bench::Exited(nats_server_)) << Slurp(dir_ / "nats-server.log");
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(nc, nullptr) << "nats-server did not accept a connection";
    probe_ = nc;

    auto key = tessel::SigningKey::Generate();
    ASSERT_TRUE(key.has_value());
    signer_.emplace(bench::Signer{*key});
    signer_->WriteBundle((dir_ / "bundle.json").string());
    auth_ = "Bearer " + signer_->Token({"vell:*"});
  }

  void TearDown() override {
    StopService();
    natsConnection_Destroy(probe_);
    if (nats_server_ > 0) ::kill(nats_server_, SIGTERM), bench::WaitExit(nats_server_);
    nats_Close();
    if (!HasFailure()) {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    } else {
      std::printf("files kept in %s\n", dir_.c_str());
    }
  }

  // Starts the service on a fresh port and waits until it logged "zul-vell ready" and its
  // NATS subjects answer. Another process may take the port between the probe and the bind:
  // the start is then tried again.
  bool StartService(int round) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      log_ = dir_ / ("serve-" + std::to_string(round) + "-" + std::to_string(attempt) + ".log");
      service_ = bench::Spawn({std::string(ZUL_VELL_BIN), "serve"},
                              {"VELL_CONFIG=" + (dir_ / "absent.conf").string(), "VELL_DB_PATH=" + db_.string(),
                               "VELL_LISTEN_ADDR=127.0.0.1:" + std::to_string(bench::FreePort()),
                               "VELL_NATS_URL=" + url_, std::string("VELL_INSTANCE=") + kScope,
                               "VELL_TESSEL_TRUST_BUNDLE=" + (dir_ / "bundle.json").string(),
                               "VELL_TESSEL_ISSUER=" + signer_->issuer, "VELL_TESSEL_AUDIENCE=" + signer_->audience},
                              log_.string());
      if (service_ < 0) return false;
      const auto deadline = Clock::now() + 30s;
      bool ready = false;
      while (!ready && Clock::now() < deadline && !bench::Exited(service_)) {
        if (Logged(log_, "zul-vell ready")) {
          natsStatus status;
          Request(probe_, Subject("get"), R"({"id":"none"})", auth_, 1000, status);
          ready = status == NATS_OK;
        }
        if (!ready) std::this_thread::sleep_for(20ms);
      }
      if (ready) return true;
      StopService();
      if (!Logged(log_, "server error")) return false;
    }
    return false;
  }

  void StopService() {
    if (service_ > 0 && !bench::Exited(service_)) ::kill(service_, SIGKILL), bench::WaitExit(service_);
    service_ = -1;
  }

  fs::path dir_, db_, log_;
  std::string url_, auth_;
  std::optional<bench::Signer> signer_;
  natsConnection* probe_ = nullptr;
  pid_t nats_server_ = -1, service_ = -1;
};

TEST_F(CrashTest, AcknowledgedWritesSurviveSIGKILL) {
  const int rounds = Rounds();
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_ms(50, 400);
  Tally tally;
  const auto t0 = Clock::now();

  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " of " + std::to_string(rounds) + ", seed " + std::to_string(seed));
    ASSERT_TRUE(StartService(round)) << "serve did not get ready:\n" << Slurp(log_);

    const std::string prefix = "crash:r" + std::to_string(round) + "-";
    std::atomic<bool> stop{false};
    std::vector<natsConnection*> conns;
    std::vector<std::thread> threads;
    bool connected = true;
    for (int t = 0; t < kSingleRequesters + kBatchRequesters && connected; ++t) {
      natsConnection* nc = nullptr;
      connected = natsConnection_ConnectTo(&nc, url_.c_str()) == NATS_OK;
      if (connected) conns.push_back(nc);
    }
    if (!connected) {
      for (natsConnection* nc : conns) natsConnection_Destroy(nc);
      FAIL() << "a requester cannot connect to nats-server";
    }
    for (int t = 0; t < static_cast<int>(conns.size()); ++t)
      threads.emplace_back(Requester, conns[t], std::cref(auth_), prefix + "t" + std::to_string(t),
                           t >= kSingleRequesters, std::cref(stop), std::ref(tally));

    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ::kill(service_, SIGKILL);
    bench::WaitExit(service_);
    service_ = -1;
    // Closing the connections ends the requests the kill left without a reply.
    stop = true;
    for (natsConnection* nc : conns) natsConnection_Close(nc);
    for (std::thread& t : threads) t.join();
    for (natsConnection* nc : conns) natsConnection_Destroy(nc);

    std::lock_guard lock(tally.mu);
    CheckDatabase(db_, prefix, tally.acks);
    if (HasFatalFailure()) return;
  }

  // Nothing acknowledged in an earlier round went missing in a later one.
  std::lock_guard lock(tally.mu);
  CheckDatabase(db_, "crash:", tally.acks);

  long singles = 0, batches = 0, ids = 0;
  for (const Ack& ack : tally.acks) {
    (ack.marker.find("-b") != std::string::npos ? batches : singles)++;
    ids += static_cast<long>(ack.ids.size());
  }
  EXPECT_GT(ids, 0) << "no write was acknowledged in any round";
  EXPECT_EQ(tally.refused, 0) << "first refusal: " << tally.first_refusal;
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%d rounds in %.1f s: %ld appends and %ld batches acknowledged, %ld ids checked\n", rounds, secs,
              singles, batches, ids);
}

}  // namespace
