// The app link's datagrams: commands from the app and the mission server, reports back to them.
// No ROS in here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <shared/peer_records.h>

namespace app_link {

// A command is the 12-byte record; the step-height command with value 0 carries its height as a
// float32 in four more bytes.
constexpr size_t kCommandLength = sizeof(SendDataStruct);
constexpr size_t kStepCommandLength = kCommandLength + sizeof(float);

// Commands are matched on the low 24 bits of their code; the top byte is not looked at.
constexpr uint32_t kCodeMask = 0xFFFFFF;

// Step heights the app may set, m; the presets 1 and 2 lie inside.
constexpr double kStepHeightMin = 0.0;
constexpr double kStepHeightMax = 0.28;
constexpr double kStepHeightLow = 0.08;   // preset 1
constexpr double kStepHeightHigh = 0.28;  // preset 2

enum class CommandKind {
  kTerrainMode,  // "/height_map_mode"
  kBrakeMode,    // "/brake_mode": 1 brake only, 2 avoidance
  kVelSource,    // "/vel_source": 0 none, 1 handle, 2 navigation
  kStepHeight,   // "/step_z_max"
  kOther,        // the probe and every unknown code: only registers the sender
  kRefused,      // a known command with a value that is not taken; `reason` says why
};

struct Command {
  CommandKind kind = CommandKind::kOther;
  uint32_t code = 0;
  int32_t value = 0;
  double step_height = 0.0;  // kStepHeight only
  std::string reason;        // kRefused only
};

// True for the lengths a command datagram may have; any other datagram is dropped unread.
bool IsCommandLength(size_t length);

// Decodes a datagram of a command length into the command it carries.
Command DecodeCommand(const void* data, size_t length);

// The 12-byte report {code, value, 0}.
SendDataStruct MakeReport(uint32_t code, int32_t value);

// Report values of the obstacle side report.
enum class Side : int32_t { kFront = 1, kLeft = 2, kBack = 3, kRight = 4 };

// The correction note: true when the safety node cut the handheld command down by more than a
// limit. The handle's stick values are scaled by the safety node's maxima first, so that both
// sides are velocities; the note only applies while the handle is the velocity source.
struct CorrectionLimits {
  double vel_x_max = 0.6;   // m/s, the safety node's handle scale in x
  double vel_y_max = 0.15;  // m/s, in y
  double vel_x_limit = 0.5;
  double vel_y_limit = 0.5;
};
constexpr int32_t kVelSourceHandle = 1;
bool CommandWasCut(const CorrectionLimits& limits, int32_t vel_source, float handle_x, float handle_y,
                   float corrected_x, float corrected_y);

}  // namespace app_link
