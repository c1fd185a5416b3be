/*
 * Computes velocities with an incremental PID, which adds a change to its previous output, and
 * draws random integers from 1 to 50.
 */
#include "dock_node/velocity_controller.h"

#include <mutex>
#include <random>

float VelocityController::PidControl(float error) {
  mLastOutput = mOutput;
  // With p 2.5 alone, errors 0.4 and 0.2 give 1.0, then 0.5.
  mOutput = mLastOutput + p * (error - mLastError) + i * error + d * (error - 2 * mLastError + mPrevError);
  mPrevError = mLastError;
  mLastError = error;
  return mOutput;
}

void VelocityController::ParameterReset() { mOutput = mLastOutput = mLastError = mPrevError = 0; }

int RandomNumberGenerator::generateRandomNumber() {
  static std::random_device device("default");
  static std::mt19937 generator(device());
  static std::uniform_int_distribution<int> distribution(1, 50);
  static std::mutex mutex;
  // Drawing changes the shared generator.
  std::lock_guard<std::mutex> lock(mutex);
  return distribution(generator);
}
