#include "mission_server/bridge/serial_worker.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include "mission_server/core/clean_handler.h"
#include "mission_server/core/run_pause.h"
#include "mission_server/core/data_worker.h"
#include "mission_server/core/toml_worker.h"
#include "shared/zt_logger.h"

namespace {

struct Colour {
  uint8_t red, green, blue, period, brightness;
};
// By monitor state: steady green, blinking red, blinking green, blinking yellow.
constexpr Colour kStateColours[] = {{0, 255, 0, 0, 100}, {255, 0, 0, 1, 100}, {0, 255, 0, 1, 100}, {255, 255, 0, 1, 100}};

}  // namespace

LedFrame MakeLedFrame(uint8_t red, uint8_t green, uint8_t blue, uint8_t period, uint8_t brightness) {
  const uint8_t sum = static_cast<uint8_t>(red + green + blue + period + brightness);
  return {0xFA, red, green, blue, period, brightness, sum};
}

SerialWorker::SerialWorker(TomlWorker* config, DataWorker* store) : config_(config), store_(store) {
  if (config_->RequireInteger(TomlWorker::Doc::kConfig, {"ROBOT_TYPE"}) != 0) return;
  const std::string path = config_->RequireString(TomlWorker::Doc::kConfig, {"LED_SERIAL"});
  // Non-blocking: opening a serial line without a carrier would otherwise wait for one, and a
  // line that does not drain would hold the monitor in write(); a frame that does not fit is lost.
  serial_fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  ZtLogger logger("BtDoing");
  if (serial_fd_ < 0) {
    logger.warn("LED串口打开失败: %s", path.c_str());
    return;
  }
  termios settings{};
  if (tcgetattr(serial_fd_, &settings) == 0) {
    cfmakeraw(&settings);
    settings.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&settings, B115200);
    cfsetospeed(&settings, B115200);
    if (tcsetattr(serial_fd_, TCSANOW, &settings) == 0) return;
  }
  logger.warn("LED串口设置失败: %s", path.c_str());
}

SerialWorker::~SerialWorker() {
  if (serial_fd_ >= 0) close(serial_fd_);
  serial_fd_ = -1;
}

bool SerialWorker::LedControl(uint8_t red, uint8_t green, uint8_t blue, uint8_t period, uint8_t brightness) {
  if (serial_fd_ < 0) return false;
  const LedFrame frame = MakeLedFrame(red, green, blue, period, brightness);
  // A failed or short write loses this frame only; the monitor sends another at the next state
  // change, and the LED task reports it.
  return write(serial_fd_, frame.data(), frame.size()) == static_cast<ssize_t>(frame.size());
}

SerialWorker::LedState SerialWorker::StateNow() {
  if (store_->GetData("BasicStateInfo", "ChargeState").i == 1) return kCharging;
  const DataValue level = store_->GetData("BasicStateInfo", "Electricity");
  const int64_t low = config_->RequireInteger(TomlWorker::Doc::kRobot, {"LOW_BATTERY_LEVEL"});
  if (level.tag != 0 && level.i < low) return kLowBattery;
  if (store_->GetData("PerceptionStateInfo", "ObsState").i == 1) return kObstacle;
  return kNormal;
}

void SerialWorker::Show(LedState state) {
  const Colour& c = kStateColours[state];
  LedControl(c.red, c.green, c.blue, c.period, c.brightness);
}

void* SerialWorker::LedMonitor(void* worker) {
  static_cast<SerialWorker*>(worker)->Monitor();
  return nullptr;
}

void SerialWorker::Monitor() {
  led_state_ = kNormal;
  Show(kNormal);
  PauseWhileRunning(std::chrono::seconds(3));
  while (CleanHandler::run_loop) {
    const LedState state = StateNow();
    if (state != led_state_) {
      Show(state);
      led_state_ = state;
    }
    PauseWhileRunning(std::chrono::seconds(1));
  }
}
