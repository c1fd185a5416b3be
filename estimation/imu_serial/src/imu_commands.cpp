/*
 * Turns small integers and words into command frames for the IMU, leaving header, length and
 * checksums to CommandFrame. Queries go out with id 0 and settings with id 1 or 2. The functions
 * keep no state, so they can be called in any order.
 */
#include "imu_serial/imu_commands.h"

#include "imu_serial/imu_protocol.h"

namespace imu_serial {

namespace {
constexpr uint8_t kProduction = 0x00, kBaudrate = 0x02, kFrequency = 0x03, kOutputContent = 0x04,
                  kStandardParam = 0x05, kMode = 0x4D;
}  // namespace

uint8_t SettingId(uint8_t v) { return (v & 0x80) ? 1 : 2; }

std::optional<Frame> ProductionQueryFrame(int8_t v) {
  if (v == 1) return CommandFrame(kProduction, 0, {0x02});
  if (v == 2) return CommandFrame(kProduction, 0, {0x04});
  return std::nullopt;
}

Frame BaudrateQueryFrame() { return CommandFrame(kBaudrate, 0, {}); }
Frame BaudrateSettingFrame(uint8_t v) {
  // 0x83 gives id 1 with payload 03, and 0x03 gives id 2 with the same payload; bits 4 to 6 are
  // dropped.
  return CommandFrame(kBaudrate, SettingId(v), {static_cast<uint8_t>(v & 0x0F)});
}
Frame FrequencyQueryFrame() { return CommandFrame(kFrequency, 0, {}); }
Frame FrequencySettingFrame(uint8_t v) {
  return CommandFrame(kFrequency, SettingId(v), {static_cast<uint8_t>(v & 0x0F)});
}
Frame OutputContentQueryFrame() { return CommandFrame(kOutputContent, 0, {}); }
Frame OutputContentSettingFrame(uint8_t v) {
  const uint8_t n = v & 0x0F;
  // Other low nibbles are not refused here: they send 00 00.
  const uint8_t first = n == 1 ? 0xF8 : n == 2 ? 0xFF : 0x00;
  return CommandFrame(kOutputContent, SettingId(v), {first, 0x00});
}

Frame StandardParamQueryFrame(uint8_t v) {
  return CommandFrame(kStandardParam, 0, {static_cast<uint8_t>(v == 1 ? 0x03 : v == 2 ? 0x81 : 0x00)});
}

std::optional<Frame> StandardParamSettingFrame(uint8_t v) {
  Frame all(14, 0x00);  // 03 0C and twelve zero bytes
  all[0] = 0x03;
  all[1] = 0x0C;
  // Bit 7 is tested first and the low nibble then has no say: 0x85 sends the full payload, while
  // 0x05 gives nothing.
  if (v & 0x80) return CommandFrame(kStandardParam, 1, all);
  switch (v & 0x0F) {
    case 1: return CommandFrame(kStandardParam, 2, {0x11, 0x04, 0x00, 0x00, 0x00, 0x00});
    case 2: return CommandFrame(kStandardParam, 2, {0x12, 0x02, 0x00, 0x00});
    case 3: return CommandFrame(kStandardParam, 2, all);
    default: return std::nullopt;
  }
}

Frame ModeQueryFrame(uint8_t v) {
  const uint8_t p = v == 1 ? 0x02 : v == 2 ? 0x20 : v == 3 ? 0x4F : 0x00;
  return CommandFrame(kMode, 0, {p});
}

std::optional<Frame> ModeSettingFrame(uint8_t v) {
  const uint8_t n = v & 0x0F;
  Frame payload;
  if (n >= 1 && n <= 5) {
    payload = {0x02, n};
  } else if (n == 6 || n == 7) {
    // Each range restarts at 1 by subtraction: 0x87 has n = 7, so it sends 4F 02 with id 1.
    payload = {0x4F, static_cast<uint8_t>(n - 5)};
  } else if (n == 8 || n == 9) {
    payload = {0x20, static_cast<uint8_t>(n - 7)};
  } else if (n == 10) {
    payload = {0x50, 0x01};
  } else {
    return std::nullopt;
  }
  return CommandFrame(kMode, SettingId(v), payload);
}

std::optional<Frame> GyroBiasFrame(const std::string& text) {
  Frame f;
  if (text == "enable") {
    f = CommandFrame(kMode, 1, {0x51, 0x01});
  } else if (text == "disable") {
    f = CommandFrame(kMode, 1, {0x51, 0x02});
  } else if (text == "query") {
    f = CommandFrame(kMode, 0, {0x51});
  } else {
    return std::nullopt;
  }
  // This byte lies after the checksums and outside the length field: "enable" makes 5 + 2 + 2 + 1
  // = 10 bytes.
  f.push_back(0x00);
  return f;
}

}  // namespace imu_serial
