#include "cmd/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace cmd {

void SignalQueue::Offer() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || pending_) return;
    pending_ = true;
  }
  cv_.notify_one();
}

bool SignalQueue::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return pending_ || closed_; });
  if (closed_) return false;
  pending_ = false;
  return true;
}

void SignalQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

SignalWatch::SignalWatch(std::vector<std::pair<int, std::function<void()>>> actions)
    : actions_(std::move(actions)) {
  sigset_t set;
  sigemptyset(&set);
  for (const auto& [sig, action] : actions_) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
  sig_fd_ = signalfd(-1, &set, SFD_CLOEXEC);
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] {
    pollfd fds[2] = {{sig_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (fds[0].revents == 0) continue;
      signalfd_siginfo info;
      if (::read(sig_fd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      for (const auto& [sig, action] : actions_)
        if (static_cast<int>(info.ssi_signo) == sig) action();
    }
  });
}

void SignalWatch::Release() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)::write(stop_fd_, &one, sizeof one);
  thread_.join();
  ::close(sig_fd_);
  ::close(stop_fd_);
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace cmd
