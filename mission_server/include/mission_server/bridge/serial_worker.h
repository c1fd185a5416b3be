// The LED controller on its serial line: a monitor thread shows the robot's condition (charging,
// low battery, obstacle ahead, normal) as a colour, and the LED task sets an explicit colour
// through the same call. The device is opened only on robot type 0; elsewhere frames are dropped.
#pragma once

#include <array>
#include <cstdint>
#include <string>

class TomlWorker;
class DataWorker;

// The only message on the line: 0xFA, red, green, blue, blink period, brightness, and the sum of
// the five values modulo 256.
using LedFrame = std::array<uint8_t, 7>;
LedFrame MakeLedFrame(uint8_t red, uint8_t green, uint8_t blue, uint8_t period, uint8_t brightness);

class SerialWorker {
 public:
  // Monitor states, the value of led_state_.
  enum LedState : uint8_t { kNormal = 0, kLowBattery = 1, kCharging = 2, kObstacle = 3 };

  // On ROBOT_TYPE 0 opens LED_SERIAL without becoming its controlling terminal, in raw mode at
  // 115200 Bd, so that every byte of a frame goes out unchanged (0x0A included).
  SerialWorker(TomlWorker* config, DataWorker* store);
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  // One frame in one write; dropped when the device is not open. Safe from several threads. True
  // when the whole frame went out.
  bool LedControl(uint8_t red, uint8_t green, uint8_t blue, uint8_t period, uint8_t brightness);
  bool IsOpen() const { return serial_fd_ >= 0; }

  // The monitor thread; the argument is the SerialWorker. Shows the normal colour at once (an old
  // colour does not outlive a restart), waits 3 s, then once a second sends the frame of the
  // state whenever the state changes. Returns once CleanHandler::run_loop is false.
  static void* LedMonitor(void* worker);

 private:
  void Monitor();
  // The state the store shows now: charging first, then a low battery level (a level never
  // reported is not low), then an obstacle, else normal.
  LedState StateNow();
  void Show(LedState state);

  TomlWorker* config_;
  DataWorker* store_;
  int serial_fd_ = -1;
  uint8_t led_state_ = kNormal;  // monitor thread only
};
