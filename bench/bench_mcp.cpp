// MCP tool calls against the same operations called directly on the store, in one run:
//  - 1000 vell_append and 1000 vell_query calls through the official MCP client over stdio
//    (tests/e2e/bench_mcp.mjs driving `zul-vell serve-mcp`, token from VELL_MCP_TESSEL);
//  - 1000 Append and 1000 Query + Count calls (what one vell_query does) on a store opened
//    in this process.
// Both sides write a fresh file and run the same inputs after a short warm-up. The ratio
// (direct / MCP) is the cost of the protocol, the client, the pipeline and the audit trail.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common.h"
#include "quad/quad.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kCalls = 1000;
constexpr int kWarmup = 50;

quad::AppendInput Input(int i) { return bench::SensorReading(i, "tessel:agent:bench", "mcp"); }

quad::QueryInput Filter(int i) {
  quad::QueryInput f;
  f.subject = "sensor:temp-" + std::to_string(i % 500);
  f.limit = 100;
  return f;
}

template <class F>
double Rate(F&& call) {
  for (int i = 0; i < kWarmup; ++i) call(kCalls + i);
  const auto t0 = Clock::now();
  for (int i = 0; i < kCalls; ++i) call(i);
  return kCalls / std::chrono::duration<double>(Clock::now() - t0).count();
}

// Reads a number stored under "key": in a one-line JSON object.
double Field(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\":");
  return at == std::string::npos ? 0 : std::strtod(json.c_str() + at + key.size() + 3, nullptr);
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vell-bench-mcp-XXXXXX").string();
  const std::string dir = mkdtemp(tmpl.data());

  auto opened = store::Store::Open(dir + "/direct.db");
  if (!opened) {
    std::fprintf(stderr, "open store: %s\n", opened.error().text().c_str());
    return 1;
  }
  store::Store& st = **opened;
  bool ok = true;
  const double direct_append = Rate([&](int i) { ok = ok && st.Append({}, Input(i)).has_value(); });
  const double direct_query = Rate([&](int i) {
    const quad::QueryInput f = Filter(i);
    ok = ok && st.Query({}, f).has_value() && st.Count({}, f).has_value();
  });
  st.Close();
  if (!ok) {
    std::fprintf(stderr, "direct calls failed\n");
    return 1;
  }

  const std::string command = "cd '" VELL_E2E_DIR "' && ZUL_VELL_BIN='" ZUL_VELL_BIN "' node bench_mcp.mjs '" + dir + "'";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    if (pclose(p) != 0) out.clear();
  }
  std::filesystem::remove_all(dir);
  const double mcp_append = Field(out, "append_per_sec"), mcp_query = Field(out, "query_per_sec");
  if (mcp_append <= 0 || mcp_query <= 0) {
    std::fprintf(stderr, "the MCP client side failed (is tests/e2e/node_modules installed?)\n");
    return 1;
  }

  std::printf("%d calls each; MCP = official client over stdio to serve-mcp, direct = store in process\n", kCalls);
  std::printf("%-12s %12s %12s %16s\n", "", "MCP calls/s", "direct/s", "direct/MCP");
  std::printf("%-12s %12.0f %12.0f %15.1fx\n", "vell_append", mcp_append, direct_append, direct_append / mcp_append);
  std::printf("%-12s %12.0f %12.0f %15.1fx\n", "vell_query", mcp_query, direct_query, direct_query / mcp_query);
  return 0;
}
