/*
 * Turns the bytes of a command datagram into a Command and decides whether the corrected velocity
 * falls short of what the handle asked for. DecodeCommand checks the length, copies the fixed
 * record and picks the kind from the masked code; a value out of range gives a refused Command
 * with a reason instead of an exception. No state is kept between calls.
 */
#include "app_link/app_datagrams.h"

#include <cmath>
#include <cstring>

namespace app_link {

namespace {

// Masked like the incoming code, so that the top byte plays no part: 0x0001EE02 and 0xFF01EE02 are
// both the brake mode.
constexpr uint32_t kTerrainMode = peer_code::VMAP_TERRAIN_MODE & kCodeMask;
constexpr uint32_t kBrakeMode = peer_code::VMAP_OBS_MODE & kCodeMask;
constexpr uint32_t kVelSource = peer_code::VMAP_INPUT_SOURCE & kCodeMask;
constexpr uint32_t kStepHeight = peer_code::VMAP_OBS_HEIGHT & kCodeMask;

// Works on a copy, so the code and value read so far stay available for the log.
Command Refuse(Command command, std::string reason) {
  command.kind = CommandKind::kRefused;
  command.reason = std::move(reason);
  return command;
}

// Value 0 takes the height from the float behind the record; 1 and 2 are presets, for which a
// trailing float is ignored.
Command DecodeStepHeight(Command command, const unsigned char* bytes, size_t length) {
  switch (command.value) {
    case 0: {
      if (length < kStepCommandLength) return Refuse(command, "step height command without its height");
      float height = 0.0f;
      // Copied because the bytes need not be aligned for a float; they are read in host byte
      // order.
      std::memcpy(&height, bytes + kCommandLength, sizeof height);
      // Compared in single precision, so that the float nearest each bound is taken.
      if (!std::isfinite(height) || height < static_cast<float>(kStepHeightMin) ||
          height > static_cast<float>(kStepHeightMax))
        return Refuse(command, "step height " + std::to_string(height) + " m outside 0 to 0.28 m");
      command.step_height = height;
      break;
    }
    case 1: command.step_height = kStepHeightLow; break;
    case 2: command.step_height = kStepHeightHigh; break;
    default: return Refuse(command, "unknown step height preset " + std::to_string(command.value));
  }
  command.kind = CommandKind::kStepHeight;
  return command;
}

}  // namespace

bool IsCommandLength(size_t length) { return length == kCommandLength || length == kStepCommandLength; }

Command DecodeCommand(const void* data, size_t length) {
  Command command;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (!IsCommandLength(length)) return Refuse(command, "datagram of " + std::to_string(length) + " bytes");
  SendDataStruct record{};
  // The length check above guarantees that the whole record is there.
  std::memcpy(&record, bytes, sizeof record);
  command.code = record.code;
  command.value = record.value;
  switch (record.code & kCodeMask) {
    case kTerrainMode:
      // The height-map modes belong to the height-map producer; any value is passed on.
      command.kind = CommandKind::kTerrainMode;
      return command;
    case kBrakeMode:
      if (record.value != 1 && record.value != 2)
        return Refuse(command, "unknown brake mode " + std::to_string(record.value));
      command.kind = CommandKind::kBrakeMode;
      return command;
    case kVelSource:
      if (record.value < 0 || record.value > 2)
        return Refuse(command, "unknown velocity source " + std::to_string(record.value));
      command.kind = CommandKind::kVelSource;
      return command;
    case kStepHeight: return DecodeStepHeight(command, bytes, length);
    // An unknown code is not refused: the command keeps its initial kind, with code and value
    // filled in.
    default: return command;
  }
}

SendDataStruct MakeReport(uint32_t code, int32_t value) { return MakeCommand(code, value); }

// The handle gives a fraction of the maximum speed. With a maximum of 0.6, a limit of 0.2 and the
// handle at 0.5, 0.3 was commanded; a corrected 0 is 0.3 short and counts as cut. Magnitudes are
// compared, so direction plays no part, and one axis is enough.
bool CommandWasCut(const CorrectionLimits& limits, int32_t vel_source, float handle_x, float handle_y,
                   float corrected_x, float corrected_y) {
  if (vel_source != kVelSourceHandle) return false;
  const double commanded_x = static_cast<double>(handle_x) * limits.vel_x_max;
  const double commanded_y = static_cast<double>(handle_y) * limits.vel_y_max;
  return std::fabs(commanded_x) - std::fabs(corrected_x) > limits.vel_x_limit ||
         std::fabs(commanded_y) - std::fabs(corrected_y) > limits.vel_y_limit;
}

}  // namespace app_link
