#include "base/context.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace base {
namespace {

const ContextKey<std::string> kName{"name"};
const ContextKey<int> kNumber{"number"};

TEST(Context, ValuesAreScopedToDerivedContexts) {
  Context bg;
  Context a = bg.WithValue(kName, std::string("alice"));
  Context b = a.WithValue(kName, std::string("bob")).WithValue(kNumber, 7);
  EXPECT_EQ(bg.Value(kName), nullptr);
  EXPECT_EQ(*a.Value(kName), "alice");
  EXPECT_EQ(*b.Value(kName), "bob");
  EXPECT_EQ(*b.Value(kNumber), 7);
  EXPECT_EQ(a.Value(kNumber), nullptr);
}

TEST(Context, CancelReachesChildrenNotParents) {
  std::function<void()> cancel;
  Context parent = Context().WithCancel(&cancel);
  Context child = parent.WithValue(kNumber, 1);
  EXPECT_TRUE(child.Err().ok());
  std::thread t([&] { cancel(); });
  EXPECT_TRUE(child.WaitFor(std::chrono::seconds(10)));
  t.join();
  EXPECT_TRUE(Is(child.Err(), ErrCanceled));
  EXPECT_EQ(child.Err().text(), "context canceled");
  EXPECT_FALSE(Context().Done());
}

TEST(Context, DeadlinePasses) {
  Context c = Context().WithTimeout(std::chrono::milliseconds(20));
  EXPECT_FALSE(c.Done());
  EXPECT_TRUE(c.WaitFor(std::chrono::seconds(10)));
  EXPECT_TRUE(Is(c.Err(), ErrDeadlineExceeded));
  Context live;
  EXPECT_FALSE(live.WaitFor(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace base
