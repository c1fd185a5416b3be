// Datagram records of the UDP links between the programs, to the motion host and to the charging
// pile, with the peer and motion codes they carry. All fields little-endian, no gaps.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the datagram records are sent as they lie in memory, which must be little-endian");

#pragma pack(push, 1)

// The 12-byte command datagram: type 0 for a plain command, 1 when `value` payload bytes follow.
struct SendDataStruct {
  uint32_t code;
  int32_t value;
  int32_t type;
};

// Body position command to the motion host.
struct BodyControlFrame {
  uint32_t code;
  int32_t size;  // payload bytes after the first three fields
  int32_t type;
  int32_t action;
  float x;
  float y;
  float yaw;
};

// Body pose command to the motion host: angles and offsets multiplied by 1000.
struct PoseControlFrame {
  uint32_t code;
  int32_t size;
  int32_t type;
  int32_t roll;
  int32_t pitch;
  int32_t yaw;
  int32_t x;
  int32_t y;
  int32_t z;
  int32_t rate;
};

#pragma pack(pop)

static_assert(sizeof(SendDataStruct) == 12, "SendDataStruct is 12 bytes");
static_assert(sizeof(BodyControlFrame) == 28, "BodyControlFrame is 28 bytes");
static_assert(sizeof(PoseControlFrame) == 40, "PoseControlFrame is 40 bytes");

// Codes of the command links between the mission server and its peers.
namespace peer_code {
constexpr uint32_t CHARGE = 0x91910250;
constexpr uint32_t CHARGE_STATUS = 0x91910253;
constexpr uint32_t VMAP_TERRAIN_MODE = 0x3101EE01;
constexpr uint32_t VMAP_OBS_MODE = 0x3101EE02;
constexpr uint32_t VMAP_INPUT_SOURCE = 0x3101EE03;
constexpr uint32_t VMAP_OBS_HEIGHT = 0x3101EE04;
constexpr uint32_t VMAP_PROBE = 0x3101EEFF;
constexpr uint32_t VMAP_REPORT_TERRAIN_MODE = 0x3100EE01;
constexpr uint32_t VMAP_REPORT_OBS_MODE = 0x3100EE02;
constexpr uint32_t VMAP_REPORT_INPUT_SOURCE = 0x3100EE03;
constexpr uint32_t VMAP_OBS_ORIENTATION = 0x3100EE05;
constexpr uint32_t VMAP_OBS_DECELERATING = 0x3100EE06;
constexpr uint32_t LAUNCHER_FAST_LIO = 0x0BAA0001;
constexpr uint32_t LAUNCHER_MODULE_2 = 0x0BAA0002;
constexpr uint32_t LAUNCHER_MODULE_3 = 0x0BAA0003;
constexpr uint32_t LAUNCHER_MODULE_4 = 0x0BAA0004;
constexpr uint32_t LAUNCHER_HEARTBEAT = 0x0BAA0006;
}  // namespace peer_code

// Motion host codes shared by every sender; heartbeat and soft-stop codes are each sender's own.
namespace motion_code {
constexpr uint32_t STAND_UP_DOWN = 0x31010202;
constexpr uint32_t START_FORCE_MODE = 0x3101020A;
constexpr uint32_t MOTION_START_STOP = 0x31010201;
constexpr uint32_t AUTO_MODE = 0x31010C03;
constexpr uint32_t GAIT_ORDINARY = 0x31010300;
constexpr uint32_t GAIT_SLOPE = 0x31010402;
constexpr uint32_t GAIT_STAIR = 0x31010401;
constexpr uint32_t GAIT_VSTAIRS = 0x31010405;
constexpr uint32_t BODY_CONTROL = 0x31010D07;
constexpr uint32_t POSE_CONTROL = 0x31010B07;
// Further codes the mission server sends. GAIT_CREEP and SWITCH_POSTURE are one code (the value
// tells them apart); STAIRS_MODE is a plain number without the 0x3101 group.
constexpr uint32_t HAND_MODE = 0x31010C02;
constexpr uint32_t GAIT_ANTISKID = 0x31010403;
constexpr uint32_t GAIT_CREEP = 0x31010406;
constexpr uint32_t GAIT_VSTAIRS_ACC = 0x3101040A;
constexpr uint32_t GAIT_VSTAIRS_ACC45 = 0x3101040B;
constexpr uint32_t GAIT_RL_WALK = 0x31010420;
constexpr uint32_t GAIT_RL_RUBBLE = 0x31010421;
constexpr uint32_t GAIT_RL_VSTAIRS = 0x31010424;
constexpr uint32_t MOTION_FORWARD_BACKWARD = 0x31010130;
constexpr uint32_t MOTION_LEFT_RIGHT = 0x31010131;
constexpr uint32_t MOTION_TURNLEFT_TURNRIGHT = 0x31010135;
constexpr uint32_t SWITCH_POSTURE = 0x31010406;
constexpr uint32_t STAIRS_MODE = 603;
constexpr uint32_t START_AGILE = 0x31010220;
constexpr uint32_t EXIT_AGILE = 0x31010221;
}  // namespace motion_code

inline SendDataStruct MakeCommand(uint32_t code, int32_t value) { return SendDataStruct{code, value, 0}; }

// Reads a SendDataStruct from a received datagram; false unless it is exactly 12 bytes.
inline bool ParseCommand(const void* data, size_t length, SendDataStruct* out) {
  if (data == nullptr || length != sizeof(SendDataStruct)) return false;
  std::memcpy(out, data, sizeof(SendDataStruct));
  return true;
}

inline BodyControlFrame MakeBodyControlFrame(int32_t action, float x, float y, float yaw) {
  return BodyControlFrame{motion_code::BODY_CONTROL, 16, 1, action, x, y, yaw};
}

// value * 1000 in single precision (0.11 gives 110), truncated toward zero; false for a value
// that is not finite or does not fit an int32 after scaling.
inline bool ScaledMilli(float value, int32_t* out) {
  const float scaled = value * 1000.0f;
  if (!std::isfinite(scaled) || scaled >= 2147483648.0f || scaled < -2147483648.0f) return false;
  *out = static_cast<int32_t>(scaled);
  return true;
}

// Builds a pose frame; false (frame untouched) when any value is not finite or out of range.
inline bool MakePoseControlFrame(float roll, float pitch, float yaw, float x, float y, float z, int32_t rate,
                                 PoseControlFrame* out) {
  PoseControlFrame f{motion_code::POSE_CONTROL, 28, 1, 0, 0, 0, 0, 0, 0, rate};
  if (!ScaledMilli(roll, &f.roll) || !ScaledMilli(pitch, &f.pitch) || !ScaledMilli(yaw, &f.yaw) ||
      !ScaledMilli(x, &f.x) || !ScaledMilli(y, &f.y) || !ScaledMilli(z, &f.z))
    return false;
  *out = f;
  return true;
}
