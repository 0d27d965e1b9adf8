// The audit trail. Audit events are log records marked "audit"="authz" and sent through the
// default logger; the AuditSink, one member of the logging fan-out, keeps the newest 1000 in
// a ring for queries and appends each as a JSON line to the audit file when there is one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "authz/authz.h"
#include "base/json.h"
#include "log/log.h"

namespace authz {

struct AuditRecord {
  base::Instant timestamp;
  std::string event;
  std::string decision;
  std::string code;
  std::string principal;
  std::string op;
  std::string channel;     // omitted when empty
  std::string target;      // omitted when empty
  std::string reason;      // omitted when empty
  std::string field;       // omitted when empty
  std::vector<std::string> chain;  // omitted when empty
  std::string request_id;  // omitted when empty
};

// JSON form, keys in field order, with <, > and & escaped.
void WriteAuditRecord(base::json::Writer& w, const AuditRecord& r);
std::string MarshalAuditRecord(const AuditRecord& r);

// The audit events. Each logs through the default logger with its attributes in a fixed
// order; "chain" (delegated principals only) and "request_id" (when ctx carries one) come last.
void LogVerifyFailed(const base::Context& ctx, std::string_view channel, std::string_view code,
                     const base::Error& err);
void LogPermissionDenied(const base::Context& ctx, std::string_view channel, std::string_view op,
                         const base::Error& err, const Principal& p);
void LogCallerFieldRejected(const base::Context& ctx, std::string_view channel, std::string_view field,
                            const Principal& p);
void LogAllowed(const base::Context& ctx, std::string_view channel, std::string_view op, const Principal& p);
// Records a completed write for the principal ctx carries; nothing without one.
void LogMutation(const base::Context& ctx, std::string_view op, std::string_view target);

// An audit log file opened for appending; closed when its last holder lets go, so the sink
// never writes to a closed (or reused) descriptor.
class AuditFile {
 public:
  // Opens path for appending, creating it with mode 0600.
  static base::Result<std::shared_ptr<AuditFile>> Open(const std::string& path);
  explicit AuditFile(int fd) : fd_(fd) {}
  ~AuditFile();
  AuditFile(const AuditFile&) = delete;
  base::Error Write(std::string_view data);

 private:
  int fd_;
};

struct AuditFilter {
  std::string principal, op, decision, channel, event;  // empty: any
  int limit = 0;                                          // 0 or less: no cap
};

class AuditSink : public logging::Handler, public std::enable_shared_from_this<AuditSink> {
 public:
  explicit AuditSink(std::shared_ptr<AuditFile> file = nullptr, std::size_t size = 1000);

  bool Enabled(const base::Context&, logging::Level) const override { return true; }
  base::Error Handle(const base::Context& ctx, const logging::Record& r) override;
  // Bound attributes and groups never reach audit records.
  std::shared_ptr<Handler> WithAttrs(std::vector<logging::Attr>) override { return shared_from_this(); }
  std::shared_ptr<Handler> WithGroup(std::string) override { return shared_from_this(); }

  // Matching records, newest first.
  std::vector<AuditRecord> Query(const AuditFilter& f) const;
  std::size_t Len() const;
  std::uint64_t WriteErrors() const;
  // Writes to file (or to no file) from now on.
  void Reopen(std::shared_ptr<AuditFile> file);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<AuditFile> file_;
  std::vector<AuditRecord> ring_;
  std::size_t head_ = 0;
  std::size_t n_ = 0;
  std::uint64_t write_errs_ = 0;
};

// The service's sink from VELL_AUDIT_LOG: with a close action for the end of the process and
// a reopen action for log rotation. A file that cannot be opened leaves the ring alone.
struct AuditSinkSetup {
  std::shared_ptr<AuditSink> sink;
  std::function<void()> close;
  std::function<base::Error()> reopen;
};
AuditSinkSetup newAuditSink();

}  // namespace authz
