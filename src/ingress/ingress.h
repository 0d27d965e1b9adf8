// The NATS request surface: peers read and write facts by request/reply on one subject per
// operation (four writes, five reads) under the instance's scope, shared by every instance of
// that scope through a queue group. Each request carries its token in the "Authorization"
// header and a JSON object in its body, and gets one {ok, data, error} envelope back.
// Requests in flight are bounded: one over the bound is answered "busy" at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "authz/authz.h"
#include "base/context.h"
#include "base/error.h"

typedef struct __natsConnection natsConnection;
typedef struct __natsSubscription natsSubscription;
typedef struct __natsMsg natsMsg;

namespace metrics {
class Collector;
}
namespace schemas {
class Registry;
}
namespace store {
class Store;
}
namespace subjects {
class Builder;
}

namespace ingress {

// The token of an "Authorization" header value (absent: no header): trimmed, and without a
// leading "bearer " in any letter case.
std::string parseTessel(std::optional<std::string_view> header);

// The reply sent when even an error reply cannot be rendered (92 bytes).
inline constexpr std::string_view kErrorReplyFallback =
    R"({"ok":false,"data":null,"error":{"code":"internal","message":"error rendering error reply"}})";

// The reply envelopes, compact JSON.
std::string okReply(std::string_view result);  // empty result: "data": null
std::string errReply(const base::Error& err);  // code from errorCode, the error's text
std::string errReplyMsg(std::string_view code, std::string_view message);
// "unauthenticated", "permission_denied", "internal", "not_found" or "invalid_request".
std::string errorCode(const base::Error& err);

// A counting admission gate that never waits.
class Admission {
 public:
  explicit Admission(std::size_t capacity) : capacity_(capacity) {}
  bool TryAcquire();
  void Release();
  std::size_t Capacity() const { return capacity_; }

 private:
  std::mutex mu_;
  std::size_t capacity_;
  std::size_t used_ = 0;
};

class Ingress {
 public:
  // Errors: "ingress: nats connection is required", "ingress: store is required",
  // "ingress: verifier is required", "ingress: " + the scope's refusal.
  static base::Result<std::unique_ptr<Ingress>> New(natsConnection* nc, std::shared_ptr<store::Store> st,
                                                     std::shared_ptr<const authz::Verifier> verifier,
                                                     std::string_view instance);
  ~Ingress();

  // Set before Start.
  void SetRegistry(std::shared_ptr<const schemas::Registry> reg) { reg_ = std::move(reg); }
  void SetMetrics(std::shared_ptr<metrics::Collector> m) { metrics_ = std::move(m); }
  // The bound of requests in flight (tests); set before Start.
  void SetCapacity(std::size_t n);

  // Subscribes the nine subjects in the queue group "zul-vell-" + scope; on failure nothing
  // stays subscribed.
  base::Error Start();
  base::Error Stop();
  void unsubscribeAll();
  // Waits until no message callback of an unsubscribed subscription can still be running
  // (requests already inside a handler finish first); false when bound passed before.
  bool WaitIdle(std::chrono::milliseconds bound);

  // Serves one delivered message inside the client's callback: a slot without waiting (else
  // "busy"), a fresh deadline, the token, handle, the reply when the message asks for one.
  void serveMessage(natsMsg* msg, std::string_view op);

  // One request, op being one of the nine names: authentication, permission, body, contract,
  // the operation; always the reply bytes.
  std::string handle(const base::Context& ctx, std::string_view op, const std::string& token,
                     std::string_view body) const;

  const std::string& Scope() const { return scope_; }

  struct Sub;  // one subscription and the op it serves

 private:
  Ingress() = default;

  natsConnection* nc_ = nullptr;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<const authz::Verifier> verifier_;
  std::string scope_;
  std::shared_ptr<const subjects::Builder> subj_;
  std::shared_ptr<const schemas::Registry> reg_;
  std::shared_ptr<metrics::Collector> metrics_;
  std::unique_ptr<Admission> sem_;
  std::chrono::seconds timeout_{30};
  std::mutex subs_mu_;
  std::vector<std::unique_ptr<Sub>> subs_;
  std::vector<std::unique_ptr<Sub>> retired_;  // unsubscribed; kept for callbacks still running
};

}  // namespace ingress
