// POSIX signals for the long-running modes: the watched signals are blocked in the calling
// thread (and so in every thread started after it) and read from a signalfd by one watcher
// thread, which hands each to its action. No code runs in a signal handler.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <signal.h>

namespace cmd {

// A queue of capacity one: a signal that arrives while one is pending is dropped.
class SignalQueue {
 public:
  void Offer();
  // Blocks until a signal is pending (true, and takes it) or the queue is closed (false).
  bool Wait();
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
  bool closed_ = false;
};

class SignalWatch {
 public:
  // Must be called before any other thread of the process starts.
  explicit SignalWatch(std::vector<std::pair<int, std::function<void()>>> actions);
  ~SignalWatch() { Release(); }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // Stops the watcher and restores the previous signal mask.
  void Release();

 private:
  std::vector<std::pair<int, std::function<void()>>> actions_;
  sigset_t previous_;
  int sig_fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace cmd
