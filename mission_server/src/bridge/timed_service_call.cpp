#include "mission_server/bridge/timed_service_call.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <ros/init.h>

namespace {

constexpr auto kExitWait = std::chrono::seconds(2);

// The calls whose threads still run. Never destroyed: a thread still blocked when the process
// exits may end after every destructor has run, and then still counts itself out here.
class InFlight {
 public:
  void Begin() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
  }
  void End() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --count_;
    }
    ended_.notify_all();
  }
  // True when none is left within the wait.
  bool WaitForNone(std::chrono::seconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_.wait_for(lock, wait, [this] { return count_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  int count_ = 0;
};

InFlight* calls = nullptr;
std::once_flag calls_made;

// At exit, before roscpp's own statics go (they were made before the first call, so they are torn
// down after this runs): a call still blocked would wake once they drop its connection and then
// use what is being destroyed. Dropping every connection now lets it end while all is alive.
void EndCallsAtExit() {
  if (calls->WaitForNone(kExitWait)) return;
  ros::shutdown();
  calls->WaitForNone(kExitWait);
}

}  // namespace

namespace timed_service_call {

bool StartCounted(std::function<void()> body) {
  std::call_once(calls_made, [] {
    calls = new InFlight;
    std::atexit(EndCallsAtExit);
  });
  calls->Begin();
  try {
    std::thread([body = std::move(body)]() mutable {
      body();
      body = nullptr;  // the call's copies go before it counts itself out
      calls->End();
    }).detach();
  } catch (const std::system_error&) {
    calls->End();
    return false;
  }
  return true;
}

}  // namespace timed_service_call
