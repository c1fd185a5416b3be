// Incremental PID controller of the approach, and the random draws of the departure targets.
#pragma once

class VelocityController {
 public:
  VelocityController(float p, float i, float d) : p(p), i(i), d(d) {}
  // u(k) = u(k-1) + P (e(k) - e(k-1)) + I e(k) + D (e(k) - 2 e(k-1) + e(k-2)).
  float PidControl(float error);
  void ParameterReset();
  void Set_P(float value) { p = value; }
  void Set_I(float value) { i = value; }
  void Set_D(float value) { d = value; }

  float p, i, d;

 private:
  float mOutput = 0, mLastOutput = 0, mLastError = 0, mPrevError = 0;
};

class RandomNumberGenerator {
 public:
  // Uniform in 1 to 50, from one generator shared by all calls.
  static int generateRandomNumber();
};
