/*
 * Serves the store's operations as NATS request and reply. Start queue-subscribes once per write
 * op and once per read op, and each delivered message goes through onMessage to serveMessage,
 * which takes an admission slot, pulls a bearer token from the Authorization header, runs handle
 * and publishes the JSON envelope to the reply subject. handle verifies the token, authorizes the
 * op, parses and optionally schema-checks the body, runs the operation against the store and maps
 * errors to reply codes. Unsubscribed Sub objects move to retired_ and live until the Ingress
 * ends, and WaitIdle waits for the client's completion callbacks on them.
 */
#include "ingress/ingress.h"

#include <nats/nats.h>
#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "authz/audit.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_parse.h"
#include "base/utf8.h"
#include "jsoncmd/jsoncmd.h"
#include "log/log.h"
#include "metrics/collector.h"
#include "quad/quad.h"
#include "reqid/reqid.h"
#include "schemas/schemas.h"
#include "store/store.h"
#include "subjects/subjects.h"
#include "surface/surface.h"

namespace ingress {

// One subscription and the op it serves. Lives until the Ingress ends, so that a message
// callback still running after its unsubscription finds it; done once the client reports that
// no callback of the subscription will run again.
struct Ingress::Sub {
  Ingress* self = nullptr;
  std::string op;
  std::string subject;
  natsSubscription* sub = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  // Set by onComplete under mu; WaitIdle waits on cv until it is true.
  bool done = false;
};

namespace {

constexpr std::string_view kChannel = "nats";

// The operation name of a subject's op: "vell:" + op, append_batch being an append.
std::string permissionOf(std::string_view op) {
  // "append_batch" maps to "vell:append"; any other op keeps its own name, for example "x" gives
  // "vell:x".
  return "vell:" + std::string(op == "append_batch" ? "append" : op);
}

bool isWrite(std::string_view op) {
  return std::find(subjects::kWriteOps.begin(), subjects::kWriteOps.end(), op) != subjects::kWriteOps.end();
}

// Processors this process may run on.
std::size_t usableProcessors() {
  cpu_set_t set;
  // Counts the affinity mask, so a CPU restriction placed on the process is honoured. The fallback
  // is raised to 1 because hardware_concurrency may report 0.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

base::Error natsError(natsStatus s) { return base::Error::New(natsStatus_GetText(s)); }

// The closure is the Sub registered in Start. The message is destroyed once serveMessage returns,
// so nothing may keep pointers into it.
void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* sub = static_cast<Ingress::Sub*>(closure);
  sub->self->serveMessage(msg, sub->op);
  natsMsg_Destroy(msg);
}

// Flags the Sub under its mutex so that WaitIdle's predicate sees the change.
void onComplete(void* closure) {
  auto* sub = static_cast<Ingress::Sub*>(closure);
  std::lock_guard lock(sub->mu);
  sub->done = true;
  sub->cv.notify_all();
}

}  // namespace

// Trims the value and strips a case-insensitive "Bearer " prefix plus the spaces after it: "
// bearer  abc " gives "abc", and "abc" is returned unchanged. "Bearer" on its own is shorter than
// seven bytes and comes back as the token itself.
std::string parseTessel(std::optional<std::string_view> header) {
  if (!header) return "";
  std::string_view v = base::utf8::TrimSpace(*header);
  if (v.size() >= 7) {
    std::string head(v.substr(0, 7));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
    if (head == "bearer ") return std::string(base::utf8::TrimSpace(v.substr(7)));
  }
  return std::string(v);
}

std::string errReplyMsg(std::string_view code, std::string_view message) {
  base::json::Writer w;
  w.BeginObject().Key("ok").Bool(false).Key("data").Null().Key("error").BeginObject();
  w.Key("code").String(code).Key("message").String(message);
  w.EndObject().EndObject();
  std::string out = w.Take();
  // If the writer produced invalid JSON, the fixed fallback reply is sent instead.
  if (!base::json::Valid(out)) return std::string(kErrorReplyFallback);
  return out;
}

// The checks run in order: expired and unauthenticated both give "unauthenticated", and any error
// whose text contains "not found" gives "not_found". Whatever matches nothing is reported as
// "invalid_request".
std::string errorCode(const base::Error& err) {
  if (Is(err, authz::ErrTesselExpired) || Is(err, authz::ErrUnauthenticated)) return "unauthenticated";
  if (Is(err, authz::ErrPermissionDenied)) return "permission_denied";
  if (Is(err, store::ErrInternal)) return "internal";
  if (err.text().find("not found") != std::string::npos) return "not_found";
  return "invalid_request";
}

std::string errReply(const base::Error& err) { return errReplyMsg(errorCode(err), err.text()); }

// A blank result becomes "data":null, and valid JSON is embedded. Anything else turns into an
// internal error envelope, so the reply is never malformed JSON.
std::string okReply(std::string_view result) {
  std::string out = R"({"ok":true,"data":)";
  if (base::utf8::TrimSpace(result).empty()) {
    out += "null";
  } else if (base::json::Valid(result)) {
    // The operations render indented JSON; the envelope embeds it compact.
    base::json::AppendCompact(out, result, base::json::Escape::Plain);
  } else {
    return errReplyMsg("internal", "internal error rendering reply");
  }
  out += R"(,"error":null})";
  return out;
}

// A non-blocking counter: when all slots are taken, the caller is refused instead of waiting.
// Release never drops below zero.
bool Admission::TryAcquire() {
  std::lock_guard lock(mu_);
  if (used_ >= capacity_) return false;
  ++used_;
  return true;
}

void Admission::Release() {
  std::lock_guard lock(mu_);
  if (used_ > 0) --used_;
}

// The connection, store and verifier are required. Capacity is eight slots per usable processor
// with a floor of eight, so four processors give 32.
base::Result<std::unique_ptr<Ingress>> Ingress::New(natsConnection* nc, std::shared_ptr<store::Store> st,
                                                   std::shared_ptr<const authz::Verifier> verifier,
                                                   std::string_view instance) {
  if (nc == nullptr) return base::Fail(base::Error::New("ingress: nats connection is required"));
  if (st == nullptr) return base::Fail(base::Error::New("ingress: store is required"));
  if (verifier == nullptr) return base::Fail(base::Error::New("ingress: verifier is required"));
  base::Result<std::shared_ptr<const subjects::Builder>> subj = subjects::New(instance);
  if (!subj) return base::Fail(base::Errorf("ingress: %w", subj.error()));
  std::unique_ptr<Ingress> in(new Ingress());
  in->nc_ = nc;
  in->store_ = std::move(st);
  in->verifier_ = std::move(verifier);
  in->subj_ = std::move(*subj);
  in->scope_ = in->subj_->Scope();
  in->sem_ = std::make_unique<Admission>(std::max<std::size_t>(8, 8 * usableProcessors()));
  return in;
}

// Stops new deliveries, then waits up to 35 seconds for completion callbacks before the Sub
// objects are freed along with the Ingress.
Ingress::~Ingress() {
  unsubscribeAll();
  WaitIdle(std::chrono::seconds(35));
}

// Installs a fresh counter with n slots; n = 0 answers every message as busy.
void Ingress::SetCapacity(std::size_t n) { sem_ = std::make_unique<Admission>(n); }

base::Error Ingress::Start() {
  // Every subscription joins a queue group named after the scope, so instances that share a scope
  // split the messages, each one going to a single member.
  const std::string queue = "zul-vell-" + scope_;
  auto subscribe = [&](std::string_view op, std::string_view spec, std::string_view what) -> base::Error {
    base::Result<std::string> subject = subj_->gen(spec, {{"scope", scope_}, {"op", std::string(op)}});
    if (!subject) return base::Errorf("ingress: build %s subject %q: %w", what, op, subject.error());
    auto sub = std::make_unique<Sub>();
    sub->self = this;
    sub->op = std::string(op);
    sub->subject = *subject;
    natsStatus s = natsConnection_QueueSubscribe(&sub->sub, nc_, subject->c_str(), queue.c_str(), onMessage, sub.get());
    if (s == NATS_OK) s = natsSubscription_SetOnCompleteCB(sub->sub, onComplete, sub.get());
    if (s != NATS_OK) {
      // On failure a subscription that was created is closed at once. It is kept in retired_
      // because a message may already be headed for its callback.
      if (sub->sub != nullptr) {
        sub->done = true;  // no completion will be reported for it
        natsSubscription_Unsubscribe(sub->sub);
        natsSubscription_Destroy(sub->sub);
        sub->sub = nullptr;
        // Keep it: a message may still be on its way to the callback.
        std::lock_guard lock(subs_mu_);
        retired_.push_back(std::move(sub));
      }
      return base::Errorf("ingress: subscribe %q: %w", *subject, natsError(s));
    }
    std::lock_guard lock(subs_mu_);
    subs_.push_back(std::move(sub));
    return {};
  };
  // Write ops are built from "control.write" and read ops from "data.query". The first failure
  // undoes every subscription made so far and returns its error.
  for (std::string_view op : subjects::kWriteOps) {
    if (base::Error err = subscribe(op, "control.write", "write")) {
      unsubscribeAll();
      return err;
    }
  }
  for (std::string_view op : subjects::kReadOps) {
    if (base::Error err = subscribe(op, "data.query", "query")) {
      unsubscribeAll();
      return err;
    }
  }
  // The subscriptions reach the server before the surface counts as started.
  natsConnection_FlushTimeout(nc_, 2000);
  logging::Default().Info("ingress: NATS request surface started",
                          {{"scope", scope_},
                           {"subjects", "control.write." + scope_ + ".vell.* + data.query." + scope_ + ".vell.*"}});
  return {};
}

base::Error Ingress::Stop() {
  unsubscribeAll();
  return {};
}

// Each subscription is moved to retired_ rather than freed, since a callback may still be running
// on it.
void Ingress::unsubscribeAll() {
  std::lock_guard lock(subs_mu_);
  for (std::unique_ptr<Sub>& sub : subs_) {
    if (natsStatus s = natsSubscription_Unsubscribe(sub->sub); s != NATS_OK) {
      logging::Default().Warn("ingress: unsubscribe failed", {{"subject", sub->subject}, {"error", natsError(s)}});
    }
    natsSubscription_Destroy(sub->sub);
    sub->sub = nullptr;
    retired_.push_back(std::move(sub));
  }
  subs_.clear();
}

// One deadline is shared by all retired subscriptions. The wait returns false at the first one not
// done by then, and true when retired_ is empty.
bool Ingress::WaitIdle(std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::lock_guard lock(subs_mu_);
  for (std::unique_ptr<Sub>& sub : retired_) {
    std::unique_lock sl(sub->mu);
    if (!sub->cv.wait_until(sl, deadline, [&] { return sub->done; })) return false;
  }
  return true;
}

// With no free slot, only a message carrying a reply subject gets a "busy" answer. A message
// without one is still processed, but its result is dropped.
void Ingress::serveMessage(natsMsg* msg, std::string_view op) {
  const char* reply = natsMsg_GetReply(msg);
  const bool has_reply = reply != nullptr && reply[0] != '\0';
  if (!sem_->TryAcquire()) {
    if (has_reply) {
      const std::string busy = errReplyMsg("busy", "server busy: too many concurrent requests");
      natsConnection_Publish(nc_, reply, busy.data(), static_cast<int>(busy.size()));
    }
    return;
  }
  const base::Context ctx = base::Context().WithTimeout(timeout_);
  const char* header = nullptr;
  std::optional<std::string_view> auth;
  if (natsMsgHeader_Get(msg, "Authorization", &header) == NATS_OK && header != nullptr) auth = header;
  const std::string token = parseTessel(auth);
  const char* data = natsMsg_GetData(msg);
  // The payload is read by its stated length; a null data pointer is treated as an empty body.
  const std::string out = handle(ctx, op, token, std::string_view(data == nullptr ? "" : data, natsMsg_GetDataLength(msg)));
  if (has_reply) {
    if (natsStatus s = natsConnection_Publish(nc_, reply, out.data(), static_cast<int>(out.size())); s != NATS_OK) {
      logging::Default().Warn("ingress: respond failed",
                              {{"subject", std::string(natsMsg_GetSubject(msg))}, {"reply", std::string(reply)},
                               {"error", natsError(s)}});
    }
  }
  sem_->Release();
}

// Adds a request ID when the context has none, then checks the token in order: empty, failed
// verification, or success with a null principal. Each of these ends as unauthenticated. The reply
// shows only expired versus unauthenticated; the verifier's detail goes to the audit log.
std::string Ingress::handle(const base::Context& in_ctx, std::string_view op, const std::string& token,
                            std::string_view body) const {
  base::Context ctx = in_ctx;
  if (reqid::FromContext(ctx).empty()) ctx = reqid::WithID(ctx, quad::NewID());
  const std::string permission = permissionOf(op);

  if (token.empty()) {
    authz::LogVerifyFailed(ctx, kChannel, "missing_tessel", base::Error::New("no tessel in message header"));
    return errReply(base::Errorf("%w: missing tessel", authz::ErrUnauthenticated));
  }
  base::Result<authz::PrincipalRef> verified = verifier_->Verify(ctx, token);
  if (!verified || *verified == nullptr) {
    const base::Error err = verified ? authz::ErrUnauthenticated : verified.error();
    authz::LogVerifyFailed(ctx, kChannel, "verify_failed", err);
    // The verifier's own detail stays in the audit trail.
    return errReply(Is(err, authz::ErrTesselExpired) ? authz::ErrTesselExpired : authz::ErrUnauthenticated);
  }
  const authz::PrincipalRef principal = *verified;
  ctx = authz::WithPrincipal(ctx, principal);
  if (base::Error denied = surface::Authorize(ctx, kChannel, permission, *principal)) return errReply(denied);

  // A blank body or JSON null becomes an empty object. Any other non-object, a parse error, or a
  // number out of range is rejected with "invalid_request".
  nlohmann::json obj = nlohmann::json::object();
  if (!base::utf8::TrimSpace(body).empty()) {
    base::Result<base::json::Parsed> parsed = base::json::Parse(body);
    if (!parsed) return errReplyMsg("invalid_request", base::Sprintf("invalid JSON request body: %v", parsed.error()));
    if (parsed->number_overflow)
      return errReplyMsg("invalid_request", "invalid JSON request body: number out of range");
    if (parsed->value.is_object()) {
      obj = std::move(parsed->value);
    } else if (!parsed->value.is_null()) {
      return errReplyMsg("invalid_request",
                         base::Sprintf("invalid JSON request body: expected a JSON object, got %s", parsed->value.type_name()));
    }
  }

  // Runs only when a schema registry is set. The contract follows the op kind, and the
  // re-serialized object is what gets checked, so a blank body is validated as {}.
  if (reg_ != nullptr) {
    const std::string contract = isWrite(op) ? "control.write" : "data.query";
    base::json::Writer w;
    w.Value(obj);
    if (base::Error err = reg_->Validate(contract, w.str())) {
      reqid::Logger(ctx).Warn("ingress.payload.invalid", {{"schema_id", contract}, {"op", std::string(op)}, {"error", err}});
      if (metrics_ != nullptr) metrics_->IncValidationError(contract, "ingress");
      return errReplyMsg("invalid_payload", "request payload failed schema validation: " + err.text());
    }
  }

  // "append_batch" goes to its own handler, and every other op runs by permission name. Store
  // failures get their text from StoreErrorText, with the code taken from errorCode.
  const jsoncmd::Operations ops(*store_, jsoncmd::kNATS);
  base::Result<std::string> result = op == "append_batch" ? ops.handleAppendBatch(ctx, obj, *principal)
                                                          : ops.Run(ctx, permission, obj, *principal);
  if (!result) {
    return errReplyMsg(errorCode(result.error()), surface::StoreErrorText(ctx, result.error(), "ingress.store.internal"));
  }
  return okReply(*result);
}

}  // namespace ingress
