#include "authz/audit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "reqid/reqid.h"

namespace authz {
namespace {

std::vector<logging::Attr> Tail(const base::Context& ctx, const Principal* p) {
  std::vector<logging::Attr> out;
  if (p != nullptr && p->Delegated()) out.emplace_back("chain", p->delegation);
  if (std::string id = reqid::FromContext(ctx); !id.empty()) out.emplace_back("request_id", std::move(id));
  return out;
}

void Emit(logging::Level level, std::string_view msg, std::vector<logging::Attr> attrs,
          std::vector<logging::Attr> tail) {
  attrs.insert(attrs.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
  logging::Default().Log(base::Context(), level, msg, std::move(attrs));
}

// The record an audit event stands for, or nothing for any other log record.
std::optional<AuditRecord> Convert(const logging::Record& r) {
  AuditRecord rec;
  rec.timestamp = r.time.IsZero() ? base::Instant::Now() : r.time;
  bool audit = false;
  for (const auto& a : r.attrs) {
    const std::string& k = a.key;
    if (k == "audit") {
      const auto* s = std::get_if<std::string>(&a.value);
      audit = s != nullptr && *s == "authz";
      continue;
    }
    if (k == "chain") {
      const auto* list = std::get_if<std::vector<std::string>>(&a.value);
      rec.chain = list ? *list : std::vector<std::string>{};
      continue;
    }
    std::string* dst = k == "event"        ? &rec.event
                       : k == "decision"   ? &rec.decision
                       : k == "code"       ? &rec.code
                       : k == "principal"  ? &rec.principal
                       : k == "op"         ? &rec.op
                       : k == "channel"    ? &rec.channel
                       : k == "target"     ? &rec.target
                       : k == "reason"     ? &rec.reason
                       : k == "field"      ? &rec.field
                       : k == "request_id" ? &rec.request_id
                                           : nullptr;
    if (dst != nullptr) *dst = logging::ValueText(a.value);
  }
  if (!audit) return std::nullopt;
  return rec;
}

bool Matches(const AuditFilter& f, const AuditRecord& r) {
  return (f.principal.empty() || f.principal == r.principal) && (f.op.empty() || f.op == r.op) &&
         (f.decision.empty() || f.decision == r.decision) && (f.channel.empty() || f.channel == r.channel) &&
         (f.event.empty() || f.event == r.event);
}

}  // namespace

void WriteAuditRecord(base::json::Writer& w, const AuditRecord& r) {
  w.BeginObject();
  w.Key("timestamp").String(r.timestamp.Local().Format());
  w.Key("event").String(r.event);
  w.Key("decision").String(r.decision);
  w.Key("code").String(r.code);
  w.Key("principal").String(r.principal);
  w.Key("op").String(r.op);
  if (!r.channel.empty()) w.Key("channel").String(r.channel);
  if (!r.target.empty()) w.Key("target").String(r.target);
  if (!r.reason.empty()) w.Key("reason").String(r.reason);
  if (!r.field.empty()) w.Key("field").String(r.field);
  if (!r.chain.empty()) {
    w.Key("chain").BeginArray();
    for (const auto& c : r.chain) w.String(c);
    w.EndArray();
  }
  if (!r.request_id.empty()) w.Key("request_id").String(r.request_id);
  w.EndObject();
}

std::string MarshalAuditRecord(const AuditRecord& r) {
  base::json::Writer w(base::json::Escape::Html);
  WriteAuditRecord(w, r);
  return w.Take();
}

void LogVerifyFailed(const base::Context& ctx, std::string_view channel, std::string_view code,
                     const base::Error& err) {
  Emit(logging::Level::Warn, "authz: verify failed",
       {{"audit", "authz"},
        {"event", "verify_failed"},
        {"decision", "deny"},
        {"code", code},
        {"principal", "-"},
        {"op", "-"},
        {"channel", channel},
        {"reason", err.text()}},
       Tail(ctx, nullptr));
}

void LogPermissionDenied(const base::Context& ctx, std::string_view channel, std::string_view op,
                         const base::Error& err, const Principal& p) {
  Emit(logging::Level::Warn, "authz: permission denied",
       {{"audit", "authz"},
        {"event", "permission_denied"},
        {"decision", "deny"},
        {"code", "permission_denied"},
        {"principal", p.Actor()},
        {"op", op},
        {"channel", channel},
        {"reason", err.text()}},
       Tail(ctx, &p));
}

void LogCallerFieldRejected(const base::Context& ctx, std::string_view channel, std::string_view field,
                            const Principal& p) {
  Emit(logging::Level::Warn, "authz: caller field rejected",
       {{"audit", "authz"},
        {"event", "caller_field_rejected"},
        {"decision", "deny"},
        {"code", "caller_field_rejected"},
        {"principal", p.Actor()},
        {"op", "-"},
        {"channel", channel},
        {"reason", "caller supplied field " + std::string(field) + " that is derived from the tessel"},
        {"field", field}},
       Tail(ctx, &p));
}

void LogAllowed(const base::Context& ctx, std::string_view channel, std::string_view op, const Principal& p) {
  Emit(logging::Level::Info, "authz: allowed",
       {{"audit", "authz"},
        {"event", "allowed"},
        {"decision", "allow"},
        {"code", "ok"},
        {"principal", p.Actor()},
        {"op", op},
        {"channel", channel}},
       Tail(ctx, &p));
}

void LogMutation(const base::Context& ctx, std::string_view op, std::string_view target) {
  const PrincipalRef p = PrincipalFromContext(ctx);
  if (!p) return;
  Emit(logging::Level::Info, "authz: mutation",
       {{"audit", "authz"},
        {"event", "mutation"},
        {"decision", "ok"},
        {"code", "ok"},
        {"principal", p->Actor()},
        {"op", op},
        {"target", target}},
       Tail(ctx, p.get()));
}

base::Result<std::shared_ptr<AuditFile>> AuditFile::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Errorf("open %s: %s", path, std::strerror(errno)));
  return std::make_shared<AuditFile>(fd);
}

AuditFile::~AuditFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Error AuditFile::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("write audit log: %s", std::strerror(errno));
    if (n == 0) return base::Error::New("write audit log: short write");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

AuditSink::AuditSink(std::shared_ptr<AuditFile> file, std::size_t size) : file_(std::move(file)), ring_(size) {}

base::Error AuditSink::Handle(const base::Context&, const logging::Record& r) {
  std::optional<AuditRecord> rec = Convert(r);
  if (!rec) return {};
  std::lock_guard lock(mu_);
  base::Error werr;
  if (file_) {
    werr = file_->Write(MarshalAuditRecord(*rec) + "\n");
    if (werr) {
      ++write_errs_;
      const std::string line = base::Sprintf("zul-vell: AUDIT WRITE FAILED (record not persisted to JSONL; op=%s principal=%s): %v\n",
                                             rec->op, rec->principal, werr.text());
      std::fputs(line.c_str(), stderr);
    }
  }
  ring_[head_] = std::move(*rec);
  head_ = (head_ + 1) % ring_.size();
  if (n_ < ring_.size()) ++n_;
  return werr;
}

std::vector<AuditRecord> AuditSink::Query(const AuditFilter& f) const {
  std::lock_guard lock(mu_);
  std::vector<AuditRecord> out;
  const std::size_t size = ring_.size();
  for (std::size_t i = 0; i < n_; ++i) {
    const AuditRecord& r = ring_[(head_ + size - 1 - i) % size];
    if (!Matches(f, r)) continue;
    out.push_back(r);
    if (f.limit > 0 && out.size() >= static_cast<std::size_t>(f.limit)) break;
  }
  return out;
}

std::size_t AuditSink::Len() const {
  std::lock_guard lock(mu_);
  return n_;
}

std::uint64_t AuditSink::WriteErrors() const {
  std::lock_guard lock(mu_);
  return write_errs_;
}

void AuditSink::Reopen(std::shared_ptr<AuditFile> file) {
  std::shared_ptr<AuditFile> previous;
  std::lock_guard lock(mu_);
  previous = std::move(file_);
  file_ = std::move(file);
}

AuditSinkSetup newAuditSink() {
  const char* env = std::getenv("VELL_AUDIT_LOG");
  const std::string path = env ? env : "";
  auto ring_only = [] {
    return AuditSinkSetup{std::make_shared<AuditSink>(), [] {}, []() -> base::Error { return {}; }};
  };
  if (path.empty()) return ring_only();
  auto file = AuditFile::Open(path);
  if (!file) {
    logging::Default().Warn("audit log open failed \u2014 using in-memory ring only",
                            {{"path", path}, {"error", file.error()}});
    return ring_only();
  }
  auto sink = std::make_shared<AuditSink>(*file);
  AuditSinkSetup s;
  s.sink = sink;
  // The sink holds the only reference to its file: detaching it closes the file, after
  // any write under way has finished.
  s.close = [sink] { sink->Reopen(nullptr); };
  s.reopen = [sink, path]() -> base::Error {
    auto next = AuditFile::Open(path);
    if (!next) return base::Errorf("reopen audit log %q: %w", path, next.error());
    sink->Reopen(*next);
    return {};
  };
  return s;
}

}  // namespace authz
