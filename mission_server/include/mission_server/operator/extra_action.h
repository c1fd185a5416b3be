// Starts the mission server's service threads once the worker registry is filled, and joins them.
#pragma once

#include <pthread.h>

class ExtraAction {
 public:
  // The service threads, in the order of their handles.
  enum Slot {
    kHeartbeat, kChargeState, kVMapState, kLauncherState, kNavStartup, kRosSpin, kLedMonitor,
    kSnapshot, kSlotCount
  };

  // Starts the ROS spin thread, then, unless ROBOT_TYPE is 4 or 5, the other service threads.
  ExtraAction();
  // JoinAll.
  ~ExtraAction();
  ExtraAction(const ExtraAction&) = delete;
  ExtraAction& operator=(const ExtraAction&) = delete;

  // Joins every started thread in the shut-down order and sets its handle to -1; handles of
  // threads never started stay 0. Each loop ends once CleanHandler::run_loop is false, the spin
  // thread once ROS is shut down.
  void JoinAll();

  // 0 for a thread never started, -1 after its join.
  pthread_t handle(Slot slot) const { return threads_[slot]; }

 private:
  void Start(Slot slot, void* (*function)(void*), void* argument);

  pthread_t threads_[kSlotCount];
};
