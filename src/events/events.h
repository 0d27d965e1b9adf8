// The event publisher: owns the service's NATS connection and sends every message the
// service publishes (fact hints after each commit, lifecycle start and stop, the health
// beacon and the metrics heartbeat), each in the same envelope. Publishing never fails the
// caller and never waits on the bus: problems are logged. Offline, a publisher that does
// nothing stands in.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/instant.h"
#include "store/store.h"

typedef struct __natsConnection natsConnection;

namespace metrics {
class Collector;
struct Snapshot;
}  // namespace metrics
namespace schemas {
class Registry;
}
namespace subjects {
class Builder;
}

namespace events {

// What the service holds: the store's two hints plus Close.
class Publisher : public store::Publisher {
 public:
  virtual void Close() = 0;
};

class Noop : public Publisher {
 public:
  void Close() override {}
  void FactAsserted(const quad::Quad&) override {}
  void FactRetracted(std::string_view, const base::Instant&) override {}
};

// The JSON envelope of every message, compact: id, specversion "1.0", time (UTC, whole
// seconds), source "zul-vell", type, and data embedded as JSON.
std::string envelope(std::string_view id, const base::Instant& now, std::string_view type, std::string_view data);

class NATSPublisher : public Publisher {
 public:
  ~NATSPublisher() override;
  NATSPublisher(const NATSPublisher&) = delete;
  NATSPublisher& operator=(const NATSPublisher&) = delete;

  void FactAsserted(const quad::Quad& q) override;
  void FactRetracted(std::string_view id, const base::Instant& valid_to) override;
  void PublishStart(std::string_view version);
  void PublishStop();
  void PublishHealth(std::string_view status);
  void PublishMetrics(const metrics::Snapshot& snapshot);

  // Starts draining the connection (pending messages are flushed, subscriptions finish
  // their messages) and returns without waiting.
  void Close() override;
  // Waits up to bound for the drain started by Close to finish; false when the bound was
  // reached first.
  bool WaitClosed(std::chrono::milliseconds bound);

  // The connection exists and is connected.
  bool Connected() const;
  // The connected server's URL without user name or password; empty when not connected.
  std::string URL() const;

  // Set once during start-up, before PublishStart.
  void SetRegistry(std::shared_ptr<const schemas::Registry> reg) { reg_ = std::move(reg); }
  void SetMetrics(std::shared_ptr<metrics::Collector> m) { metrics_ = std::move(m); }

  // The connection, shared with the request surface (not owned by it).
  natsConnection* Conn() const { return nc_; }
  const subjects::Builder& Subjects() const { return *subj_; }

  struct Impl;

 private:
  NATSPublisher(natsConnection* nc, std::shared_ptr<const subjects::Builder> subj, std::shared_ptr<Impl> impl);
  friend base::Result<std::shared_ptr<Publisher>> NewNATSPublisher(std::string_view url, std::string_view instance);
  // Encodes, checks against the contract (reporting only), wraps and publishes.
  void publish(const std::string& subject, std::string_view type, std::string data);
  void validateOutbound(const std::string& subject, std::string_view type, std::string_view data);

  natsConnection* nc_ = nullptr;
  std::shared_ptr<const subjects::Builder> subj_;
  std::shared_ptr<const schemas::Registry> reg_;
  std::shared_ptr<metrics::Collector> metrics_;
  std::shared_ptr<Impl> impl_;
};

// Noop for an empty URL; otherwise a NATSPublisher connecting (and reconnecting) in the
// background with the instance's client name. Errors: an invalid instance label, a refused
// connect call.
base::Result<std::shared_ptr<Publisher>> NewNATSPublisher(std::string_view url, std::string_view instance);

// url without user name and password.
std::string redactURL(std::string_view url);

}  // namespace events
