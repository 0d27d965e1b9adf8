#include "events/events.h"

#include <nats/nats.h>

#include <condition_variable>
#include <mutex>

#include "base/format.h"
#include "base/json.h"
#include "log/log.h"
#include "metrics/collector.h"
#include "quad/quad.h"
#include "schemas/schemas.h"
#include "subjects/subjects.h"

namespace events {

// What the client's own threads touch: the closed state, signalled when the connection ends.
struct NATSPublisher::Impl {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  bool closing = false;
};

namespace {

std::string lastError(natsConnection* nc) {
  const char* text = nullptr;
  natsConnection_GetLastError(nc, &text);
  return text == nullptr ? std::string() : std::string(text);
}

void onDisconnected(natsConnection* nc, void*) {
  logging::Default().Warn("NATS disconnected", {{"error", base::Error::New(lastError(nc))}});
}

void onReconnected(natsConnection*, void*) { logging::Default().Info("NATS reconnected"); }

// The client reports the end of the connection once, on a thread of its own, possibly after
// the publisher is gone: the closure is a reference of its own to the state, released here.
void onClosed(natsConnection*, void* closure) {
  auto* ref = static_cast<std::shared_ptr<NATSPublisher::Impl>*>(closure);
  {
    std::lock_guard lock((*ref)->mu);
    (*ref)->closed = true;
    (*ref)->cv.notify_all();
  }
  delete ref;
}

// Connected asynchronously after the first attempt failed: nothing to do, the state is read
// from the connection itself.
void onConnected(natsConnection*, void*) {}

base::Error natsError(natsStatus s) { return base::Error::New(natsStatus_GetText(s)); }

// The contract id of a message type: the type without its trailing ".v<digits>".
std::string_view contractOf(std::string_view type) {
  std::size_t i = type.size();
  while (i > 0 && type[i - 1] >= '0' && type[i - 1] <= '9') --i;
  if (i < type.size() && i >= 2 && type[i - 1] == 'v' && type[i - 2] == '.') return type.substr(0, i - 2);
  return type;
}

}  // namespace

std::string redactURL(std::string_view url) {
  std::string out;
  std::size_t start = 0;
  // A list of servers is separated by commas; each may carry its own credentials.
  while (start <= url.size()) {
    std::size_t end = url.find(',', start);
    if (end == std::string_view::npos) end = url.size();
    std::string_view one = url.substr(start, end - start);
    std::size_t scheme = one.find("://");
    std::size_t host_at = scheme == std::string_view::npos ? 0 : scheme + 3;
    std::size_t path = one.find('/', host_at);
    std::size_t at = one.rfind('@', path == std::string_view::npos ? one.size() : path);
    if (!out.empty() || start > 0) out += ',';
    if (at != std::string_view::npos && at >= host_at) {
      out.append(one.substr(0, host_at));
      out.append(one.substr(at + 1));
    } else {
      out.append(one);
    }
    if (end == url.size()) break;
    start = end + 1;
  }
  return out;
}

std::string envelope(std::string_view id, const base::Instant& now, std::string_view type, std::string_view data) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("id").String(id);
  w.Key("specversion").String("1.0");
  w.Key("time").String(now.UTC().FormatSeconds());
  w.Key("source").String("zul-vell");
  w.Key("type").String(type);
  w.Key("data").Raw(data);
  w.EndObject();
  return w.Take();
}

NATSPublisher::NATSPublisher(natsConnection* nc, std::shared_ptr<const subjects::Builder> subj,
                             std::shared_ptr<Impl> impl)
    : nc_(nc), subj_(std::move(subj)), impl_(std::move(impl)) {}

NATSPublisher::~NATSPublisher() {
  natsConnection_Close(nc_);
  natsConnection_Destroy(nc_);
}

base::Result<std::shared_ptr<Publisher>> NewNATSPublisher(std::string_view url, std::string_view instance) {
  const logging::Logger log = logging::Default();
  if (url.empty()) {
    log.Info("NATS not configured, running in offline mode");
    return std::make_shared<Noop>();
  }
  base::Result<std::shared_ptr<const subjects::Builder>> subj = subjects::New(instance);
  if (!subj) return base::Fail(base::Errorf("events: %w", subj.error()));

  auto impl = std::make_shared<NATSPublisher::Impl>();
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  const std::string url_text(url);
  const std::string name = instance.empty() ? std::string("zul-vell") : "zul-vell-" + std::string(instance);
  if (s == NATS_OK) s = natsOptions_SetURL(opts, url_text.c_str());
  if (s == NATS_OK) s = natsOptions_SetName(opts, name.c_str());
  if (s == NATS_OK) s = natsOptions_SetRetryOnFailedConnect(opts, true, onConnected, nullptr);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 2000);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, onDisconnected, nullptr);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, onReconnected, nullptr);
  auto* closed_ref = new std::shared_ptr<NATSPublisher::Impl>(impl);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, onClosed, closed_ref);
  // Replies and events leave at once instead of waiting for the client's flusher (about a
  // millisecond): the request surface's round trip would otherwise be bound by it.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
  natsConnection* nc = nullptr;
  if (s == NATS_OK) {
    s = natsConnection_Connect(&nc, opts);
    // No server yet: the connection exists and keeps trying in the background.
    if (s == NATS_NOT_YET_CONNECTED) s = NATS_OK;
  }
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    if (nc != nullptr) {
      natsConnection_Destroy(nc);  // its closed callback releases closed_ref
    } else {
      delete closed_ref;  // no connection: no callback
    }
    return base::Fail(base::Errorf("events: connect to NATS: %w", natsError(s)));
  }
  log.Info("NATS connected", {{"url", redactURL(url)}, {"scope", (*subj)->Scope()}});
  return std::shared_ptr<Publisher>(new NATSPublisher(nc, std::move(*subj), std::move(impl)));
}

void NATSPublisher::validateOutbound(const std::string& subject, std::string_view type, std::string_view data) {
  if (reg_ == nullptr) return;
  const std::string id(contractOf(type));
  if (base::Error err = reg_->Validate(id, data)) {
    logging::Default().Warn("events: outbound payload failed schema validation (publishing anyway)",
                            {{"schema_id", id}, {"subject", subject}, {"error", err}});
    if (metrics_ != nullptr) metrics_->IncValidationError(id, "publish");
  }
}

void NATSPublisher::publish(const std::string& subject, std::string_view type, std::string data) {
  validateOutbound(subject, type, data);
  const std::string msg = envelope(quad::NewID(), base::Instant::Now(), type, data);
  natsStatus s = natsConnection_Publish(nc_, subject.c_str(), msg.data(), static_cast<int>(msg.size()));
  if (s != NATS_OK)
    logging::Default().Error("events: publish failed", {{"subject", subject}, {"error", natsError(s)}});
}

void NATSPublisher::FactAsserted(const quad::Quad& q) {
  publish(subj_->FactAsserted(), "event.fact-asserted.v1", quad::MarshalQuad(q));
}

void NATSPublisher::FactRetracted(std::string_view id, const base::Instant& valid_to) {
  base::json::Writer w;
  w.BeginObject().Key("quad_id").String(id).Key("valid_to").String(valid_to.Format()).EndObject();
  publish(subj_->FactRetracted(), "event.fact-retracted.v1", w.Take());
}

void NATSPublisher::PublishStart(std::string_view version) {
  base::json::Writer w;
  w.BeginObject();
  if (!version.empty()) w.Key("version").String(version);
  w.EndObject();
  publish(subj_->LifecycleStart(), "event.lifecycle.v1", w.Take());
}

void NATSPublisher::PublishStop() { publish(subj_->LifecycleStop(), "event.lifecycle.v1", "{}"); }

void NATSPublisher::PublishHealth(std::string_view status) {
  base::json::Writer w;
  w.BeginObject().Key("status").String(status).EndObject();
  publish(subj_->Health(), "data.health.v1", w.Take());
}

void NATSPublisher::PublishMetrics(const metrics::Snapshot& snapshot) {
  base::json::Writer w;
  metrics::WriteSnapshot(w, snapshot);
  publish(subj_->Metrics(), "data.metrics.v1", w.Take());
}

void NATSPublisher::Close() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closing) return;
    impl_->closing = true;
  }
  // The drain flushes what is buffered and lets subscriptions finish; if it cannot start
  // (no server at the moment), the connection is closed outright.
  if (natsConnection_Drain(nc_) != NATS_OK) natsConnection_Close(nc_);
}

bool NATSPublisher::WaitClosed(std::chrono::milliseconds bound) {
  std::unique_lock lock(impl_->mu);
  if (!impl_->closing) return true;
  return impl_->cv.wait_for(lock, bound, [&] { return impl_->closed; });
}

bool NATSPublisher::Connected() const { return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }

std::string NATSPublisher::URL() const {
  char buf[1024];
  if (natsConnection_GetConnectedUrl(nc_, buf, sizeof buf) != NATS_OK) return "";
  return redactURL(buf);
}

}  // namespace events
