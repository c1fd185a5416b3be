// Command frames of the IMU's configuration topics. A value that names no command gives nothing
// (no frame is written for it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace imu_serial {

using Frame = std::vector<uint8_t>;

// Id 1 when bit 7 of the value is set, else id 2.
uint8_t SettingId(uint8_t v);

std::optional<Frame> ProductionQueryFrame(int8_t v);  // 1 or 2
Frame BaudrateQueryFrame();
Frame BaudrateSettingFrame(uint8_t v);
Frame FrequencyQueryFrame();
Frame FrequencySettingFrame(uint8_t v);
Frame OutputContentQueryFrame();
Frame OutputContentSettingFrame(uint8_t v);
Frame StandardParamQueryFrame(uint8_t v);
std::optional<Frame> StandardParamSettingFrame(uint8_t v);  // bit 7, or low nibble 1 to 3
Frame ModeQueryFrame(uint8_t v);
std::optional<Frame> ModeSettingFrame(uint8_t v);  // low nibble 1 to 10
// "enable", "disable" or "query": the frame followed by one 0x00 byte.
std::optional<Frame> GyroBiasFrame(const std::string& text);

}  // namespace imu_serial
