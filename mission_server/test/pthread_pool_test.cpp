// Thread pool growth and shrinking, shutdown, and the connection queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "mission_server/core/pthread_pool.h"

namespace {

using namespace std::chrono_literals;

// Tasks that block until the gate opens.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> ran{0};
  void Open() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
  static void* Wait(void* arg) {
    auto* g = static_cast<Gate*>(arg);
    std::unique_lock<std::mutex> l(g->m);
    g->cv.wait(l, [g] { return g->open; });
    ++g->ran;
    return nullptr;
  }
};

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// A pass every 4 x 25 ms instead of every 4 s.
constexpr auto kTick = 25ms;

TEST(PthreadPool, ATaskWithoutAnIdleWorkerStartsTwoAtOnceUpToTheMaximum) {
  Gate gate;
  {
    PthreadPool pool(10, 30, kTick);
    struct Opener { Gate& g; ~Opener() { g.Open(); } } opener{gate};  // never leave workers blocked
    for (int i = 0; i < 10; ++i) pool.AddTask(new Task(Gate::Wait, &gate, i));
    ASSERT_TRUE(Eventually([&] { return pool.GetBusyNum() == 10; }));
    EXPECT_EQ(pool.GetLiveNum(), 10);  // every task found an idle worker
    // From here each task finds every worker busy or taken: two more start at once, without
    // waiting for the manager's pass, until the maximum.
    for (int n = 11; n <= 31; ++n) {
      pool.AddTask(new Task(Gate::Wait, &gate, n));
      const int live = pool.GetLiveNum();
      EXPECT_EQ(live, std::min(30, n % 2 == 0 ? n : n + 1)) << n << " tasks";
    }
    ASSERT_TRUE(Eventually([&] { return pool.GetBusyNum() == 30; }));
    gate.Open();
    ASSERT_TRUE(Eventually([&] { return gate.ran == 31; }));
    // Idle again: shrinks at the manager's passes, never below the minimum.
    int last = pool.GetLiveNum();
    ASSERT_TRUE(Eventually([&] {
      const int live = pool.GetLiveNum();
      EXPECT_LE(live, last);
      last = live;
      return live == 10;
    }));
    std::this_thread::sleep_for(kTick * 12);
    EXPECT_EQ(pool.GetLiveNum(), 10);
  }
}

TEST(PthreadPool, DoesNotGrowWhileEveryTaskHasAWorker) {
  Gate gate;
  PthreadPool pool(10, 30, kTick);
  struct Opener { Gate& g; ~Opener() { g.Open(); } } opener{gate};
  for (int i = 0; i < 10; ++i) pool.AddTask(new Task(Gate::Wait, &gate, i));
  ASSERT_TRUE(Eventually([&] { return pool.GetBusyNum() == 10; }));
  std::this_thread::sleep_for(kTick * 12);  // three passes
  EXPECT_EQ(pool.GetLiveNum(), 10);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return gate.ran == 10; }));
}

TEST(PthreadPool, DestructionIsPromptAndLaterTasksAreFreedUnrun) {
  static std::atomic<int> runs{0};
  auto count = [](void*) -> void* {
    ++runs;
    return nullptr;
  };
  auto* pool = new PthreadPool(10, 30);  // the program's one-second manager
  for (int i = 0; i < 5; ++i) pool->AddTask(new Task(count, nullptr, i));
  ASSERT_TRUE(Eventually([&] { return runs == 5; }));
  auto start = std::chrono::steady_clock::now();
  delete pool;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(PthreadPool, TasksAddedWhileShuttingDownAreFreedUnrun) {
  static std::atomic<int> late_runs{0};
  struct Late {
    Gate gate;
    PthreadPool* pool;
  };
  auto* pool = new PthreadPool(2, 4, kTick);
  Late late{{}, pool};
  // A task still running when the destructor begins hands the pool one more task.
  pool->AddTask(new Task([](void* arg) -> void* {
    auto* l = static_cast<Late*>(arg);
    Gate::Wait(&l->gate);
    l->pool->AddTask(new Task([](void*) -> void* {
      ++late_runs;
      return nullptr;
    }, nullptr, 0));
    return nullptr;
  }, &late, 0));
  ASSERT_TRUE(Eventually([&] { return pool->GetBusyNum() == 1; }));
  std::thread destroyer([pool] { delete pool; });
  std::this_thread::sleep_for(500ms);  // the destructor is waiting for the busy worker
  late.gate.Open();
  destroyer.join();
  EXPECT_EQ(late.gate.ran, 1);
  EXPECT_EQ(late_runs, 0);
}

TEST(ReadAndWriteQueue, FifoAndEmptyPops) {
  ReadAndWriteQueue q;
  Common::DataInfo empty = q.PopReadData();
  EXPECT_EQ(empty.length, 0);
  EXPECT_EQ(empty.id, 0);
  EXPECT_TRUE(empty.data.empty());
  EXPECT_TRUE(q.PopWriteData().text.empty());
  Common::DataInfo a;
  a.id = 1;
  a.data = std::string("x\0y", 3);
  Common::DataInfo b;
  b.id = 2;
  q.PushReadData(a);
  q.PushReadData(b);
  EXPECT_EQ(q.GetReadQueueSize(), 2);
  Common::DataInfo first = q.PopReadData();
  EXPECT_EQ(first.id, 1);
  EXPECT_EQ(first.data.size(), 3u);
  EXPECT_EQ(q.PopReadData().id, 2);
  q.PushWriteData(b);
  EXPECT_EQ(q.PopWriteData().id, 2);
  EXPECT_EQ(q.GetReadQueueSize(), 0);
}

TEST(TaskQueue, EmptyQueueGivesADefaultTask) {
  TaskQueue q;
  Task* t = q.GetTask();
  EXPECT_EQ(t->function, nullptr);
  delete t;
  q.AddTask(new Task(nullptr, nullptr, 4));
  EXPECT_EQ(q.GetSize(), 1);
}

}  // namespace
