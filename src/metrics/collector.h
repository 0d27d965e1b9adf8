// Operation metrics: counters of what the store did. Any thread may bump them; each is an
// independent atomic word.
#pragma once

#include <atomic>
#include <cstdint>

namespace metrics {

class Collector {
 public:
  void IncAppend() { appends_.fetch_add(1, std::memory_order_relaxed); }
  void IncClose() { closes_.fetch_add(1, std::memory_order_relaxed); }
  void IncReplace() { replaces_.fetch_add(1, std::memory_order_relaxed); }
  void IncQuery() { queries_.fetch_add(1, std::memory_order_relaxed); }
  void IncGet() { gets_.fetch_add(1, std::memory_order_relaxed); }
  void IncNeighbors() { neighbors_.fetch_add(1, std::memory_order_relaxed); }
  void IncTraverse() { traverses_.fetch_add(1, std::memory_order_relaxed); }

  std::uint64_t Appends() const { return appends_.load(std::memory_order_relaxed); }
  std::uint64_t Closes() const { return closes_.load(std::memory_order_relaxed); }
  std::uint64_t Replaces() const { return replaces_.load(std::memory_order_relaxed); }
  std::uint64_t Queries() const { return queries_.load(std::memory_order_relaxed); }
  std::uint64_t Gets() const { return gets_.load(std::memory_order_relaxed); }
  std::uint64_t Neighbors() const { return neighbors_.load(std::memory_order_relaxed); }
  std::uint64_t Traverses() const { return traverses_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> appends_{0}, closes_{0}, replaces_{0}, queries_{0}, gets_{0}, neighbors_{0},
      traverses_{0};
};

}  // namespace metrics
