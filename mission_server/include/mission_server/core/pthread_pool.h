// The program's work item, the worker pool that runs it and a connection's message queues.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <queue>
#include <vector>

#include "shared/common_records.h"

// One work item: the pool's job and the user data of every event-loop registration.
struct Task {
  using Function = void* (*)(void*);
  Function function = nullptr;
  void* arg = nullptr;
  int fd = 0;  // the descriptor served, for information only

  Task() = default;
  Task(Function f, void* a, int descriptor) : function(f), arg(a), fd(descriptor) {}
};

// First-in first-out queue of tasks under one mutex.
class TaskQueue {
 public:
  ~TaskQueue();
  void AddTask(Task* task);
  // The oldest task; a new default task (null function) when the queue is empty.
  Task* GetTask();
  int GetSize();

 private:
  std::mutex mutex_;
  std::queue<Task*> tasks_;
};

// Worker threads between a minimum and a maximum number. A task that finds no idle worker starts
// up to add_number_ more at once; a manager thread adds or removes up to add_number_ workers on
// every fourth pass.
class PthreadPool {
 public:
  static constexpr int add_number_ = 2;

  // manager_tick is the manager's sleep per pass (one second in the program).
  PthreadPool(int min, int max, std::chrono::milliseconds manager_tick = std::chrono::seconds(1));
  ~PthreadPool();
  PthreadPool(const PthreadPool&) = delete;
  PthreadPool& operator=(const PthreadPool&) = delete;

  // The pool owns the task from here and frees it after running it; while shutting down the task
  // is freed unrun.
  void AddTask(Task* task);
  int GetBusyNum();
  int GetLiveNum();

  static void* ManagerPool(void* pool);
  static void* WorkPool(void* pool);

 private:
  [[noreturn]] void threadExit();
  // Starts a worker into a free slot; false when no thread could be made. Called under mutex_.
  bool StartWorker(int slot);
  // Starts up to add_number_ workers into free slots, never beyond max_. Called under mutex_.
  void Grow();
  // A worker that has just run a task watches the queue for kLookTime before it sleeps; true when
  // a task (or the shutdown) came meanwhile. Called without mutex_.
  bool LookForTask();
  static constexpr std::chrono::microseconds kLookTime{200};

  TaskQueue* queue_;
  pthread_t* slots_;
  pthread_t manager_;
  int max_;
  int min_;
  int busy_;
  int live_;
  int exit_count_;
  pthread_mutex_t mutex_;
  pthread_cond_t condition_;
  pthread_cond_t manager_wake_;
  bool shutdown_;
  std::chrono::milliseconds manager_tick_;
  int spinning_ = 0;                  // workers in LookForTask, under mutex_
  std::atomic<int> queued_{0};        // the queue's length, written under mutex_, read without it
  std::atomic<bool> shutdown_seen_{false};
};

// One connection's received messages and replies, each queue under its own mutex. A pop never
// blocks: it yields an empty record when nothing is queued.
class ReadAndWriteQueue {
 public:
  void PushReadData(const Common::DataInfo& data);
  Common::DataInfo PopReadData();
  int GetReadQueueSize();
  void PushWriteData(const Common::DataInfo& data);
  Common::DataInfo PopWriteData();
  int GetWriteQueueSize();

 private:
  std::mutex read_mutex_;
  std::mutex write_mutex_;
  std::deque<Common::DataInfo> read_queue_;
  std::deque<Common::DataInfo> write_queue_;
};
