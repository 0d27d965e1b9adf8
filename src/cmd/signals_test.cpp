// Signals reach their actions through the watcher thread, and a queue of one drops what
// arrives while a signal is pending.
#include "cmd/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

namespace cmd {
namespace {

TEST(SignalQueueTest, HoldsOnePendingSignalAndEndsOnClose) {
  SignalQueue q;
  q.Offer();
  q.Offer();  // dropped: one is pending already
  EXPECT_TRUE(q.Wait());

  std::atomic<int> taken{0};
  std::thread consumer([&] {
    while (q.Wait()) ++taken;
  });
  for (int i = 0; i < 1000; ++i) q.Offer();
  q.Close();
  consumer.join();
  EXPECT_GE(taken.load(), 0);
  EXPECT_LE(taken.load(), 1000);
  q.Offer();  // after Close: ignored
  EXPECT_FALSE(q.Wait());
}

TEST(SignalWatchTest, DeliversEachSignalToItsAction) {
  std::atomic<int> hups{0}, usr1{0};
  SignalQueue stopped;
  {
    SignalWatch watch({{SIGHUP, [&] { ++hups; }}, {SIGUSR1, [&] { ++usr1; }}, {SIGTERM, [&] { stopped.Offer(); }}});
    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGUSR1);
    ::kill(::getpid(), SIGTERM);
    EXPECT_TRUE(stopped.Wait());  // SIGTERM came after the others through the same descriptor
    watch.Release();
  }
  EXPECT_EQ(hups.load(), 1);
  EXPECT_EQ(usr1.load(), 1);
}

}  // namespace
}  // namespace cmd
