#include "cmd/health.h"

#include <algorithm>
#include <cstdio>

#include "authz/audit.h"
#include "base/format.h"
#include "base/instant.h"
#include "base/json.h"
#include "diskspace/diskspace.h"
#include "store/store.h"

namespace cmd {
namespace {

// The value with this many decimals, as printf's %.Nf writes it.
std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

void writeMinimal(base::json::Writer& w, const healthSnapshot& s) {
  w.BeginObject().Key("status").String(s.status).EndObject();
}

void writeDetailed(base::json::Writer& w, const healthSnapshot& s) {
  w.BeginObject().Key("status").String(s.status);
  w.Key("timestamp").String(base::Instant::Now().FormatSeconds());
  w.Key("components").BeginObject();
  for (const auto& [name, c] : s.components) {
    w.Key(name).BeginObject().Key("status").String(c.status);
    if (!c.url.empty()) w.Key("url").String(c.url);
    if (!c.error.empty()) w.Key("error").String(c.error);
    w.EndObject();
  }
  w.EndObject().EndObject();
}

template <class Write>
http::Handler handler(store::Store& s, std::shared_ptr<const healthInputs> in, Write write) {
  return [&s, in = std::move(in), write](http::Request& req, http::Response& res) {
    const healthSnapshot snap = componentSnapshot(req.ctx, s, *in);
    base::json::Writer w;
    write(w, snap);
    http::ReplyJSON(res, snap.http_status, w.Take() + "\n");
  };
}

}  // namespace

healthSnapshot componentSnapshot(const base::Context& ctx, store::Store& s, const healthInputs& in) {
  healthSnapshot snap;
  auto& c = snap.components;
  c["db"] = s.Ping(ctx) ? componentStatus{"error", "", "database unreachable"} : componentStatus{"ok"};

  if (in.natsPub == nullptr) c["nats"] = {"disabled"};
  else if (in.natsPub->Connected()) c["nats"] = {"ok", in.natsPub->URL()};
  else c["nats"] = {"error", "", "nats disconnected"};

  if (in.auditSink != nullptr) {
    const std::uint64_t n = in.auditSink->WriteErrors();
    c["audit"] = n == 0 ? componentStatus{"ok"}
                        : componentStatus{"error", "",
                                          base::Sprintf("%d audit write failure(s) — audit trail has a gap; "
                                                        "investigate then restart",
                                                        n)};
  }

  if (!in.diskPaths.empty()) {
    const double threshold = in.minFreePct != nullptr ? in.minFreePct->Load() : 10;
    const diskspace::CheckResult r = diskspace::Check(in.diskPaths, threshold);
    if (r.low) {
      c["disk"] = {"error", "",
                   base::Sprintf("low free space: %s%% on %s (threshold %s%%)", fixed(r.pct, 1), r.path,
                                 fixed(threshold, 0))};
    } else if (r.err && r.path.empty()) {
      c["disk"] = {"unknown", "", "cannot stat watched filesystems"};
    } else {
      c["disk"] = {"ok"};
    }
  }

  snap.status = "ok";
  if (c["db"].status == "error") {
    snap.status = "down";
    snap.http_status = 503;
    return snap;
  }
  for (const auto& [name, status] : c)
    if (status.status == "error") snap.status = "degraded";
  return snap;
}

http::Handler healthMinimalHandler(store::Store& s, std::shared_ptr<const healthInputs> in) {
  return handler(s, std::move(in), writeMinimal);
}

http::Handler healthDetailedHandler(store::Store& s, std::shared_ptr<const healthInputs> in) {
  return handler(s, std::move(in), writeDetailed);
}

std::vector<std::string> uniqueNonEmpty(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths)
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  return out;
}

}  // namespace cmd
