#include "a2a/tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace a2a {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  base::Instant now = base::Instant::FromUnix(1700000000);
  std::function<base::Instant()> fn() {
    return [this] { return now; };
  }
  void Advance(std::chrono::nanoseconds d) { now = now.Add(d); }
};

Task newTask(std::string id) {
  Task t;
  t.id = std::move(id);
  t.context_id = "ctx";
  return t;
}

TEST(TaskStoreTest, TasksBelongToTheirOwner) {
  TaskStore store;
  ASSERT_TRUE(store.Create("alice", newTask("t1")).ok());
  EXPECT_TRUE(store.Get("alice", "t1"));
  EXPECT_FALSE(store.Get("bob", "t1"));
  EXPECT_FALSE(store.Get("alice", "t2"));
  base::Error err = store.Update("bob", "t1", [](Task& t) {
    t.status.state = TaskState::Canceled;
    return base::Error{};
  });
  EXPECT_TRUE(Is(err, ErrTaskNotFound));
  EXPECT_EQ(store.Get("alice", "t1")->status.state, TaskState::Submitted);
  EXPECT_FALSE(store.Create("bob", newTask("t1")).ok()) << "an id is never reused, whoever asks";
}

TEST(TaskStoreTest, CountBoundDropsTheLeastRecentlyUpdated) {
  FakeClock clock;
  TaskStore store({.max_tasks = 3, .now = clock.fn()});
  for (std::string id : {"t1", "t2", "t3"}) {
    ASSERT_TRUE(store.Create("o", newTask(id)).ok());
    clock.Advance(1s);
  }
  // t1 is the oldest task but was updated last.
  ASSERT_TRUE(store.Update("o", "t1", [](Task&) { return base::Error{}; }).ok());
  ASSERT_TRUE(store.Create("o", newTask("t4")).ok());
  EXPECT_EQ(store.Size(), 3u);
  EXPECT_FALSE(store.Get("o", "t2"));
  for (std::string id : {"t1", "t3", "t4"}) EXPECT_TRUE(store.Get("o", id)) << id;
}

TEST(TaskStoreTest, AgeBoundCountsFromTheLastUpdate) {
  FakeClock clock;
  TaskStore store({.max_age = 1h, .now = clock.fn()});
  ASSERT_TRUE(store.Create("o", newTask("old")).ok());
  ASSERT_TRUE(store.Create("o", newTask("kept")).ok());
  clock.Advance(40min);
  ASSERT_TRUE(store.Update("o", "kept", [](Task&) { return base::Error{}; }).ok());
  clock.Advance(20min);
  EXPECT_TRUE(store.Get("o", "old")) << "exactly one hour old is still kept";
  clock.Advance(1ns);
  EXPECT_FALSE(store.Get("o", "old"));
  EXPECT_TRUE(store.Get("o", "kept"));
  EXPECT_EQ(store.Size(), 1u);
  clock.Advance(40min);
  EXPECT_EQ(store.Size(), 0u);
}

TEST(TaskStoreTest, DefaultBounds) {
  TaskStoreOptions opts;
  EXPECT_EQ(opts.max_tasks, 10000u);
  EXPECT_EQ(opts.max_age, std::chrono::nanoseconds(1h));
}

TEST(TaskEventQueueTest, EventsMoveTheStoredTaskAlong) {
  FakeClock clock;
  TaskStore store({.now = clock.fn()});
  ASSERT_TRUE(store.Create("o", newTask("t1")).ok());
  TaskEventQueue q(store, "o", "t1");

  clock.Advance(1s);
  ASSERT_TRUE(q.WriteStatus(TaskState::Working, std::nullopt, false).ok());
  Task t = *store.Get("o", "t1");
  EXPECT_EQ(t.status.state, TaskState::Working);
  EXPECT_EQ(t.status.timestamp, clock.now);
  EXPECT_TRUE(t.history.empty());

  ASSERT_TRUE(q.WriteArtifact({TextPart("one")}).ok());
  ASSERT_TRUE(q.WriteArtifact({TextPart("two")}).ok());
  Message note = AgentTextMessage("half way");
  ASSERT_TRUE(q.WriteStatus(TaskState::InputRequired, note, true).ok());

  t = *store.Get("o", "t1");
  ASSERT_EQ(t.artifacts.size(), 2u);
  EXPECT_EQ(t.artifacts[1].parts[0].text, "two");
  EXPECT_NE(t.artifacts[0].artifact_id, t.artifacts[1].artifact_id);
  ASSERT_EQ(t.history.size(), 1u);
  EXPECT_EQ(t.history[0].task_id, "t1") << "the message learns its task";
  EXPECT_EQ(t.history[0].context_id, "ctx");
  EXPECT_EQ(t.status.message->message_id, note.message_id);

  // A final update closes the queue even when the task is not over.
  EXPECT_TRUE(Is(q.WriteArtifact({TextPart("late")}), ErrQueueClosed));
  EXPECT_TRUE(Is(q.WriteStatus(TaskState::Completed, std::nullopt, true), ErrQueueClosed));
  EXPECT_EQ(store.Get("o", "t1")->status.state, TaskState::InputRequired);
}

TEST(TaskEventQueueTest, RefusesWritesOnceTheTaskIsOverOrGone) {
  TaskStore store({.max_tasks = 1});
  ASSERT_TRUE(store.Create("o", newTask("t1")).ok());
  TaskEventQueue runner(store, "o", "t1");
  ASSERT_TRUE(runner.WriteStatus(TaskState::Working, std::nullopt, false).ok());

  // Another request cancels the task while its runner still works on it.
  TaskEventQueue canceler(store, "o", "t1");
  ASSERT_TRUE(canceler.WriteStatus(TaskState::Canceled, std::nullopt, true).ok());
  EXPECT_TRUE(Is(runner.WriteArtifact({TextPart("late")}), ErrQueueClosed));
  EXPECT_TRUE(Is(runner.WriteStatus(TaskState::Completed, std::nullopt, true), ErrQueueClosed));
  EXPECT_TRUE(store.Get("o", "t1")->artifacts.empty());

  ASSERT_TRUE(store.Create("o", newTask("t2")).ok());  // drops t1
  TaskEventQueue orphan(store, "o", "t1");
  EXPECT_TRUE(Is(orphan.WriteStatus(TaskState::Working, std::nullopt, false), ErrTaskNotFound));
}

// Executors of many owners moving their tasks along at once while the count bound drops the
// oldest: every call sees a consistent store (run under the thread sanitizer too).
TEST(TaskStoreTest, ConcurrentTasksStayWithinTheBound) {
  TaskStore store({.max_tasks = 50});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&store, t] {
      const std::string owner = "owner-" + std::to_string(t);
      for (int i = 0; i < 100; ++i) {
        const std::string id = owner + "-" + std::to_string(i);
        if (!store.Create(owner, newTask(id)).ok()) continue;
        TaskEventQueue q(store, owner, id);
        (void)q.WriteStatus(TaskState::Working, std::nullopt, false);
        (void)q.WriteArtifact({TextPart("r")});
        (void)q.WriteStatus(TaskState::Completed, std::nullopt, true);
        if (auto got = store.Get(owner, id)) {
          EXPECT_TRUE(IsTerminal(got->status.state) || got->status.state == TaskState::Working);
        }
        EXPECT_LE(store.Size(), 50u);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(store.Size(), 50u);
}

}  // namespace
}  // namespace a2a
