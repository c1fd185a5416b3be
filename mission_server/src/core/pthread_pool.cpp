#include "mission_server/core/pthread_pool.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

TaskQueue::~TaskQueue() {
  while (!tasks_.empty()) {
    delete tasks_.front();
    tasks_.pop();
  }
}

void TaskQueue::AddTask(Task* task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push(task);
}

Task* TaskQueue::GetTask() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (tasks_.empty()) return new Task();
  Task* task = tasks_.front();
  tasks_.pop();
  return task;
}

int TaskQueue::GetSize() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(tasks_.size());
}

PthreadPool::PthreadPool(int min, int max, std::chrono::milliseconds manager_tick)
    : queue_(new TaskQueue),
      slots_(new pthread_t[max > 0 ? max : 1]()),
      manager_(),
      max_(max),
      min_(min),
      busy_(0),
      live_(0),
      exit_count_(0),
      shutdown_(false),
      manager_tick_(manager_tick) {
  pthread_mutex_init(&mutex_, nullptr);
  pthread_cond_init(&condition_, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&manager_wake_, &attr);
  pthread_condattr_destroy(&attr);
  pthread_create(&manager_, nullptr, ManagerPool, this);
  pthread_mutex_lock(&mutex_);
  for (int i = 0; i < min_ && i < max_; ++i) StartWorker(i);
  pthread_mutex_unlock(&mutex_);
}

bool PthreadPool::StartWorker(int slot) {
  pthread_t thread;
  int rc = pthread_create(&thread, nullptr, WorkPool, this);
  if (rc != 0) {
    // A thread that does not exist must not count as live.
    fprintf(stderr, "thread pool: cannot start a worker: %s\n", strerror(rc));
    return false;
  }
  slots_[slot] = thread;
  ++live_;
  return true;
}

void PthreadPool::Grow() {
  int added = 0;
  for (int i = 0; i < max_ && added < add_number_ && live_ < max_; ++i)
    if (slots_[i] == 0 && StartWorker(i)) ++added;
}

PthreadPool::~PthreadPool() {
  pthread_mutex_lock(&mutex_);
  shutdown_ = true;
  shutdown_seen_ = true;
  pthread_cond_broadcast(&condition_);
  pthread_cond_broadcast(&manager_wake_);
  pthread_mutex_unlock(&mutex_);
  pthread_join(manager_, nullptr);

  // Workers that end on shutdown keep their slot so that they can be joined here.
  pthread_mutex_lock(&mutex_);
  std::vector<pthread_t> workers;
  for (int i = 0; i < max_; ++i)
    if (slots_[i] != 0) workers.push_back(slots_[i]);
  pthread_mutex_unlock(&mutex_);
  for (pthread_t t : workers) pthread_join(t, nullptr);

  pthread_mutex_destroy(&mutex_);
  pthread_cond_destroy(&condition_);
  pthread_cond_destroy(&manager_wake_);
  delete queue_;
  delete[] slots_;
}

void PthreadPool::AddTask(Task* task) {
  pthread_mutex_lock(&mutex_);
  if (shutdown_) {
    pthread_mutex_unlock(&mutex_);
    delete task;
    return;
  }
  queue_->AddTask(task);
  queued_.store(queue_->GetSize(), std::memory_order_release);
  // A task that finds no idle worker gets new ones at once: a connection whose trees wait inside
  // their ticks holds its workers, and another connection's message must not wait for them.
  if (queue_->GetSize() > live_ - busy_) Grow();
  // Workers looking for their next task take as many tasks without being woken; a sleeping one is
  // woken for every task beyond them.
  const bool wake = queue_->GetSize() > spinning_;
  pthread_mutex_unlock(&mutex_);
  // Signalled after the unlock, so that the woken worker does not block on the mutex at once.
  if (wake) pthread_cond_signal(&condition_);
}

int PthreadPool::GetBusyNum() {
  pthread_mutex_lock(&mutex_);
  int n = busy_;
  pthread_mutex_unlock(&mutex_);
  return n;
}

int PthreadPool::GetLiveNum() {
  pthread_mutex_lock(&mutex_);
  int n = live_;
  pthread_mutex_unlock(&mutex_);
  return n;
}

void* PthreadPool::ManagerPool(void* arg) {
  auto* pool = static_cast<PthreadPool*>(arg);
  int passes = 0;
  pthread_mutex_lock(&pool->mutex_);
  while (!pool->shutdown_) {
    // The sleep of one pass; the destructor cuts it short.
    timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    const long long ns = static_cast<long long>(until.tv_nsec) +
                         std::chrono::duration_cast<std::chrono::nanoseconds>(pool->manager_tick_).count();
    until.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    until.tv_nsec = static_cast<long>(ns % 1000000000LL);
    while (!pool->shutdown_ &&
           pthread_cond_timedwait(&pool->manager_wake_, &pool->mutex_, &until) != ETIMEDOUT) {
    }
    if (pool->shutdown_) break;
    if (passes++ != 3) continue;

    const int live = pool->live_;
    const int busy = pool->busy_;
    const int queued = pool->queue_->GetSize();
    if (live < pool->max_ && queued > busy) pool->Grow();
    if (live > pool->min_ && busy * 2 < live) {
      pool->exit_count_ = add_number_;
      for (int i = 0; i < add_number_; ++i) pthread_cond_signal(&pool->condition_);
    }
    passes = 0;
  }
  pthread_mutex_unlock(&pool->mutex_);
  return nullptr;
}

bool PthreadPool::LookForTask() {
  const auto until = std::chrono::steady_clock::now() + kLookTime;
  do {
    for (int i = 0; i < 64; ++i) {
      if (queued_.load(std::memory_order_acquire) > 0 || shutdown_seen_.load(std::memory_order_relaxed)) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    // On a busy machine the processor goes to whoever waits for it meanwhile.
    sched_yield();
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void* PthreadPool::WorkPool(void* arg) {
  auto* pool = static_cast<PthreadPool*>(arg);
  bool just_ran = false;
  pthread_mutex_lock(&pool->mutex_);
  for (;;) {
    while (pool->queue_->GetSize() == 0 && !pool->shutdown_) {
      if (just_ran) {
        // The next message of a request-reply exchange usually comes within a moment: look for it
        // before sleeping, which saves the wake-up.
        just_ran = false;
        ++pool->spinning_;
        pthread_mutex_unlock(&pool->mutex_);
        pool->LookForTask();
        pthread_mutex_lock(&pool->mutex_);
        --pool->spinning_;
        continue;
      }
      pthread_cond_wait(&pool->condition_, &pool->mutex_);
      if (pool->exit_count_ > 0) {
        --pool->exit_count_;
        if (pool->live_ > pool->min_) {
          --pool->live_;
          if (pool->queue_->GetSize() > 0) pthread_cond_signal(&pool->condition_);
          pool->threadExit();
        }
      }
    }
    if (pool->shutdown_) {
      pthread_mutex_unlock(&pool->mutex_);
      return nullptr;
    }
    Task* task = pool->queue_->GetTask();
    pool->queued_.store(pool->queue_->GetSize(), std::memory_order_release);
    ++pool->busy_;
    pthread_mutex_unlock(&pool->mutex_);

    if (task->function != nullptr) task->function(task->arg);
    delete task;

    pthread_mutex_lock(&pool->mutex_);
    --pool->busy_;
    just_ran = true;
  }
}

// Called with mutex_ held by a worker that leaves the pool while it runs on.
void PthreadPool::threadExit() {
  const pthread_t self = pthread_self();
  for (int i = 0; i < max_; ++i) {
    if (slots_[i] != 0 && pthread_equal(slots_[i], self)) {
      slots_[i] = 0;
      break;
    }
  }
  // Nobody joins a worker that has left its slot.
  pthread_detach(self);
  pthread_mutex_unlock(&mutex_);
  pthread_exit(nullptr);
}

namespace {

void Push(std::mutex& mutex, std::deque<Common::DataInfo>& queue, const Common::DataInfo& data) {
  std::lock_guard<std::mutex> lock(mutex);
  queue.push_back(data);
}

// Never blocks: an empty record when nothing is queued.
Common::DataInfo Pop(std::mutex& mutex, std::deque<Common::DataInfo>& queue) {
  std::lock_guard<std::mutex> lock(mutex);
  if (queue.empty()) return Common::DataInfo();
  Common::DataInfo data = std::move(queue.front());
  queue.pop_front();
  return data;
}

}  // namespace

void ReadAndWriteQueue::PushReadData(const Common::DataInfo& data) { Push(read_mutex_, read_queue_, data); }

Common::DataInfo ReadAndWriteQueue::PopReadData() { return Pop(read_mutex_, read_queue_); }

int ReadAndWriteQueue::GetReadQueueSize() {
  std::lock_guard<std::mutex> lock(read_mutex_);
  return static_cast<int>(read_queue_.size());
}

void ReadAndWriteQueue::PushWriteData(const Common::DataInfo& data) { Push(write_mutex_, write_queue_, data); }

int ReadAndWriteQueue::GetWriteQueueSize() {
  std::lock_guard<std::mutex> lock(write_mutex_);
  return static_cast<int>(write_queue_.size());
}

Common::DataInfo ReadAndWriteQueue::PopWriteData() { return Pop(write_mutex_, write_queue_); }
