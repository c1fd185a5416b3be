// The IMU's serial protocol: frames start with 'Y' 'S', carry type-length-value items (output
// frames) or a command payload (command and reply frames), and end with two running sums.
// Everything here is pure: bytes in, records out, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace imu_serial {

// The decoded record: a field keeps its last value until an item rewrites it.
struct protocol_info_t {
  float imu_temp = 0, second_imu_temp = 0;
  float accel_x = 0, accel_y = 0, accel_z = 0;                 // m/s²
  float free_accel_x = 0, free_accel_y = 0, free_accel_z = 0;
  float speed_inc_x = 0, speed_inc_y = 0, speed_inc_z = 0;
  float second_accel_x = 0, second_accel_y = 0, second_accel_z = 0;
  float angle_x = 0, angle_y = 0, angle_z = 0;                 // angular rate, degrees per second
  float second_angle_x = 0, second_angle_y = 0, second_angle_z = 0;
  float mag_x = 0, mag_y = 0, mag_z = 0;
  float raw_mag_x = 0, raw_mag_y = 0, raw_mag_z = 0;
  float pitch = 0, roll = 0, yaw = 0;                          // degrees
  float quaternion_data0 = 0, quaternion_data1 = 0, quaternion_data2 = 0, quaternion_data3 = 0;
  float quaternion_inc_data0 = 0, quaternion_inc_data1 = 0, quaternion_inc_data2 = 0,
        quaternion_inc_data3 = 0;
  uint32_t sample_timestamp = 0, out_sync_timestamp = 0;
  double latitude = 0, longtidue = 0;
  float altidue = 0;
  float vel_n = 0, vel_e = 0, vel_d = 0;
  uint8_t status = 0;
  struct {
    struct { uint16_t year = 0; uint8_t month = 0, date = 0, hour = 0, min = 0, sec = 0; uint16_t ms = 0; } utc_time;
    struct { double lat = 0, lon = 0; float alt = 0; } location;
    struct { float lat = 0, lon = 0, alt = 0; } location_error;
    float speed = 0, yaw = 0;
    uint8_t status = 0, star_cnt = 0;
    float p_dop = 0;
    uint8_t site_id = 0;
  } gnss;
  struct { float dual_ant_yaw = 0, dual_ant_yaw_error = 0, dual_ant_baseline_len = 0; } gnss_slave;
};

// Item ids the record knows.
constexpr uint8_t kItemEuler = 0x40;

// 1: decoded into *info; 0: known id with the wrong length (nothing written); 255: unknown id.
uint8_t parse_data_by_id(uint8_t id, uint8_t n, const uint8_t* data, protocol_info_t* info);

// CK1 and CK2 over the bytes given (from the byte after 'S' to the last payload byte).
void Checksum(const uint8_t* data, size_t len, uint8_t* ck1, uint8_t* ck2);

// A command frame: 'Y' 'S', class, id and payload length in 16 bits, payload, CK1, CK2.
std::vector<uint8_t> CommandFrame(uint8_t cls, uint8_t id, const std::vector<uint8_t>& payload);
// An output frame: 'Y' 'S', transaction id, payload length (1 to 255), payload, CK1, CK2.
std::vector<uint8_t> OutputFrame(uint16_t tid, const std::vector<uint8_t>& payload);

// Byte-by-byte frame parser. feed() runs on one thread; AwaitReply() may come from another.
class FrameParser {
 public:
  enum class Result { kNone, kSample, kReply };
  enum class Level { kInfo, kWarn, kError };
  using LogSink = std::function<void(Level, const std::string&)>;
  static constexpr size_t kBufferSize = 1024;

  explicit FrameParser(LogSink log = nullptr) : log_(std::move(log)) {}

  // One byte. kSample: a good output frame decoded at least one item (info() is up to date);
  // kReply: the awaited reply arrived (reply() holds its payload).
  Result feed(uint8_t c);
  // Back to hunting for 'Y' 'S' (after an error): the frame in progress is dropped.
  void Resync();

  const protocol_info_t& info() const { return info_; }
  // True once an orientation item has been decoded.
  bool has_orientation() const { return has_orientation_; }
  const std::vector<uint8_t>& reply() const { return reply_; }
  // Reply status by its payload: false for an empty payload or one non-zero byte.
  static bool ReplySuccess(const std::vector<uint8_t>& payload);

  // A command of this class and id has been written: the next matching frame is its reply.
  void AwaitReply(uint8_t cls, uint8_t id);
  bool awaiting_reply() const;
  // Frames taken for IMU samples that were not the reply.
  int mismatched_frames() const;
  const char* nmea() const { return gps_buf_; }

 private:
  void reset();
  void add(uint8_t c);
  void log(Level level, const std::string& text) const;
  void onClass(uint8_t c);
  void onTidHigh(uint8_t c);
  void onLength(uint8_t c);
  Result onCk2(uint8_t c);
  Result finishReply();
  bool decodePayload();
  void onNmea(uint8_t c);

  LogSink log_;
  int mode_ = 0;
  int bytes_ = 0;
  int index_ = 0;
  uint8_t ck1_ = 0, ck2_ = 0;
  uint16_t tid_ = 0, prev_tid_ = 0;
  uint8_t message_in_[kBufferSize] = {0};
  char gps_buf_[kBufferSize] = {0};
  size_t gps_buf_index_ = 0;
  protocol_info_t info_;
  bool has_orientation_ = false;
  std::vector<uint8_t> reply_;

  mutable std::mutex m_response_mutex_;
  bool wait_response_flag_ = false;
  bool check_respose_flag_ = false;
  int error_respose_cnt_ = 0;
  uint8_t param_class_ = 0, param_id_ = 0;
  uint8_t length_low_ = 0;
};

}  // namespace imu_serial
