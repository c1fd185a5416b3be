/*
 * Builds frames and parses them back, one received byte at a time. feed() moves mode_ through
 * header, payload and checksums, and a payload that passes is either kept as a reply or decoded
 * item by item into info_. An output frame and a reply share the same start, so the header bytes
 * are read both ways while a reply is awaited. The flags for that wait are shared with the thread
 * that sends commands and sit behind m_response_mutex_; the rest of the parser's state belongs to
 * the feeding thread.
 */
#include "imu_serial/imu_protocol.h"

#include <cctype>
#include <cstring>

namespace imu_serial {

namespace {

// Copying the bytes avoids a misaligned read, which the packed items would otherwise cause. They
// are taken in host order, so this relies on a little-endian host.
template <typename T>
T le(const uint8_t* p) {  // little-endian at any byte offset
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// The product is formed in double and narrowed once: a raw 9806650 at 1e-6 becomes 9.80665.
float i32(const uint8_t* p, double scale) { return static_cast<float>(le<int32_t>(p) * scale); }
float i16(const uint8_t* p, double scale) { return static_cast<float>(le<int16_t>(p) * scale); }

void three(const uint8_t* d, double scale, float* x, float* y, float* z) {
  *x = i32(d, scale);
  *y = i32(d + 4, scale);
  *z = i32(d + 8, scale);
}

void four(const uint8_t* d, float* a, float* b, float* c, float* e) {
  *a = i32(d, 1e-6);
  *b = i32(d + 4, 1e-6);
  *c = i32(d + 8, 1e-6);
  *e = i32(d + 12, 1e-6);
}

// The fields are packed without padding, so the 64-bit latitude starts at the odd offset 9. The
// caller has already checked for 45 bytes, and the last offset read here is 43.
void gnssBlock(const uint8_t* d, protocol_info_t* info) {
  auto& g = info->gnss;
  g.utc_time.year = le<uint16_t>(d);
  g.utc_time.month = d[2];
  g.utc_time.date = d[3];
  g.utc_time.hour = d[4];
  g.utc_time.min = d[5];
  g.utc_time.sec = d[6];
  g.utc_time.ms = le<uint16_t>(d + 7);
  g.location.lat = le<int64_t>(d + 9) * 1e-10;
  g.location.lon = le<int64_t>(d + 17) * 1e-10;
  g.location.alt = i32(d + 25, 0.001);
  g.location_error.lat = i16(d + 29, 0.001);
  g.location_error.lon = i16(d + 31, 0.001);
  g.location_error.alt = i16(d + 33, 0.001);
  g.speed = i16(d + 35, 0.01);
  g.yaw = i16(d + 37, 0.01);
  g.status = d[39];
  g.star_cnt = d[40];
  g.p_dop = i16(d + 41, 0.001);
  g.site_id = d[43];
}

// Data length of each known item id; 0 for an unknown one.
uint8_t itemLength(uint8_t id) {
  // Keep this table in step with the switch in parse_data_by_id: an id listed only here would be
  // reported as decoded with nothing written, and one listed only there would be reported as
  // unknown.
  switch (id) {
    case 0x01: case 0x02: return 2;
    case 0x10: case 0x11: case 0x12: case 0x18: case 0x20: case 0x28: case 0x30: case 0x31:
    case 0x40: case 0x70: return 12;
    case 0x41: case 0x42: return 16;
    case 0x51: case 0x52: return 4;
    case 0x68: return 20;
    case 0x80: return 1;
    case 0xC0: return 45;
    case 0xF0: return 6;
    default: return 0;
  }
}

std::string format(const char* fmt, int a, int b = 0) {
  char line[128];
  snprintf(line, sizeof(line), fmt, a, b);
  return line;
}

}  // namespace

uint8_t parse_data_by_id(uint8_t id, uint8_t n, const uint8_t* d, protocol_info_t* info) {
  const uint8_t want = itemLength(id);
  if (want == 0) return 255;
  // The exact length is required before any byte is read, so the fixed offsets below stay inside
  // the item.
  if (n != want) return 0;
  switch (id) {
    case 0x01: info->imu_temp = le<uint16_t>(d) * 0.01f; break;
    case 0x02: info->second_imu_temp = le<uint16_t>(d) * 0.01f; break;
    case 0x10: three(d, 1e-6, &info->accel_x, &info->accel_y, &info->accel_z); break;
    case 0x11: three(d, 1e-6, &info->free_accel_x, &info->free_accel_y, &info->free_accel_z); break;
    case 0x12: three(d, 1e-6, &info->speed_inc_x, &info->speed_inc_y, &info->speed_inc_z); break;
    case 0x18: three(d, 1e-6, &info->second_accel_x, &info->second_accel_y, &info->second_accel_z); break;
    case 0x20: three(d, 1e-6, &info->angle_x, &info->angle_y, &info->angle_z); break;
    case 0x28: three(d, 1e-6, &info->second_angle_x, &info->second_angle_y, &info->second_angle_z); break;
    case 0x30: three(d, 1e-6, &info->mag_x, &info->mag_y, &info->mag_z); break;
    case 0x31: three(d, 0.001, &info->raw_mag_x, &info->raw_mag_y, &info->raw_mag_z); break;
    case 0x40: three(d, 1e-6, &info->pitch, &info->roll, &info->yaw); break;
    case 0x41:
      four(d, &info->quaternion_data0, &info->quaternion_data1, &info->quaternion_data2, &info->quaternion_data3);
      break;
    case 0x42:
      four(d, &info->quaternion_inc_data0, &info->quaternion_inc_data1, &info->quaternion_inc_data2,
           &info->quaternion_inc_data3);
      break;
    case 0x51: info->sample_timestamp = le<uint32_t>(d); break;
    case 0x52: info->out_sync_timestamp = le<uint32_t>(d); break;
    case 0x68:
      info->latitude = le<int64_t>(d) * 1e-10;
      info->longtidue = le<int64_t>(d + 8) * 1e-10;
      info->altidue = i32(d + 16, 0.001);
      break;
    case 0x70: three(d, 0.001, &info->vel_n, &info->vel_e, &info->vel_d); break;
    case 0x80: info->status = d[0]; break;
    case 0xC0: gnssBlock(d, info); break;
    case 0xF0:
      info->gnss_slave.dual_ant_yaw = i16(d, 0.01);
      info->gnss_slave.dual_ant_yaw_error = i16(d + 2, 0.001);
      info->gnss_slave.dual_ant_baseline_len = i16(d + 4, 0.001);
      break;
  }
  return 1;
}

void Checksum(const uint8_t* data, size_t len, uint8_t* ck1, uint8_t* ck2) {
  uint8_t a = 0, b = 0;
  // The second sum adds up the first one and so depends on byte order: 01 02 gives 3 and 4, while
  // 02 01 gives 3 and 5.
  for (size_t i = 0; i < len; ++i) {
    a = static_cast<uint8_t>(a + data[i]);
    b = static_cast<uint8_t>(b + a);
  }
  *ck1 = a;
  *ck2 = b;
}

namespace {
std::vector<uint8_t> sealed(std::vector<uint8_t> frame) {
  uint8_t ck1, ck2;
  // The sums leave out 'Y' 'S' and are taken before either check byte is appended. The frame must
  // already hold its header.
  Checksum(frame.data() + 2, frame.size() - 2, &ck1, &ck2);
  frame.push_back(ck1);
  frame.push_back(ck2);
  return frame;
}
}  // namespace

std::vector<uint8_t> CommandFrame(uint8_t cls, uint8_t id, const std::vector<uint8_t>& payload) {
  // The id takes the low 3 bits and the length the 13 above: id 1 with 2 payload bytes is 1 | 16 =
  // 0x11, sent as 11 00.
  const uint16_t word = static_cast<uint16_t>((id & 0x07) | (payload.size() << 3));
  std::vector<uint8_t> frame{0x59, 0x53, cls, static_cast<uint8_t>(word & 0xFF), static_cast<uint8_t>(word >> 8)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  return sealed(std::move(frame));
}

std::vector<uint8_t> OutputFrame(uint16_t tid, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame{0x59, 0x53, static_cast<uint8_t>(tid & 0xFF), static_cast<uint8_t>(tid >> 8),
                             static_cast<uint8_t>(payload.size())};
  // The length field is a single byte, so the caller must keep to 255 payload bytes: 300 would be
  // announced as 44.
  frame.insert(frame.end(), payload.begin(), payload.end());
  return sealed(std::move(frame));
}

bool FrameParser::ReplySuccess(const std::vector<uint8_t>& payload) {
  // {0} is a success and {1} a failure; two or more bytes count as success whatever they hold.
  return !(payload.empty() || (payload.size() == 1 && payload[0] != 0));
}

void FrameParser::log(Level level, const std::string& text) const {
  if (log_) log_(level, text);
}

// One reply is awaited at a time: a second call replaces the class and id of the first. The id is
// cut to 3 bits because that is all a frame carries.
void FrameParser::AwaitReply(uint8_t cls, uint8_t id) {
  std::lock_guard<std::mutex> lock(m_response_mutex_);
  wait_response_flag_ = true;
  param_class_ = cls;
  param_id_ = id & 0x07;
}

bool FrameParser::awaiting_reply() const {
  std::lock_guard<std::mutex> lock(m_response_mutex_);
  return wait_response_flag_;
}

int FrameParser::mismatched_frames() const {
  std::lock_guard<std::mutex> lock(m_response_mutex_);
  return error_respose_cnt_;
}

// The wait itself stays on, so a later frame can still be the reply. The mutex is not recursive,
// so a caller must have released it before coming here.
void FrameParser::reset() {
  ck1_ = ck2_ = 0;
  index_ = 0;
  bytes_ = 0;
  mode_ = 0;
  std::lock_guard<std::mutex> lock(m_response_mutex_);
  check_respose_flag_ = false;  // a dropped frame was no reply
}

void FrameParser::Resync() { reset(); }

void FrameParser::add(uint8_t c) {
  ck1_ = static_cast<uint8_t>(ck1_ + c);
  ck2_ = static_cast<uint8_t>(ck2_ + ck1_);
}

// This byte is a command frame's class but an output frame's low transaction byte, so a match only
// makes the frame a candidate; onTidHigh checks the id next. The log sink runs with the mutex held
// here and must not call back into the methods that lock it.
void FrameParser::onClass(uint8_t c) {
  std::lock_guard<std::mutex> lock(m_response_mutex_);
  if (!wait_response_flag_) return;
  if (c == param_class_) {
    log(Level::kInfo, "Almost param response");
    check_respose_flag_ = true;
    return;
  }
  log(Level::kInfo, "Not param response");
  check_respose_flag_ = false;
  if (++error_respose_cnt_ > 10) {  // the reply is given up at the 11th frame that is not it
    wait_response_flag_ = false;
    error_respose_cnt_ = 0;
  }
}

void FrameParser::onTidHigh(uint8_t c) {
  // Only a forward jump is reported: 5 then 8 logs, while the wrap from 65535 to 0 does not. A
  // previous value of 0 counts as none yet.
  if (prev_tid_ != 0 && prev_tid_ < tid_ && tid_ != prev_tid_ + 1) {
    log(Level::kInfo, format("Frame losed: prev_TID: %d, cur_TID: %d", prev_tid_, tid_));
  }
  {
    std::lock_guard<std::mutex> lock(m_response_mutex_);
    if (check_respose_flag_ && wait_response_flag_) {
      // For a reply this byte holds the id in its low 3 bits and the start of the length above
      // them, so it is kept whole until onLength has the other half.
      length_low_ = c;
      if ((c & 0x07) == param_id_) {
        log(Level::kInfo, "Double check param response");
      } else {
        log(Level::kInfo, "Double not param response");
        check_respose_flag_ = false;
      }
    }
  }
  prev_tid_ = tid_;
}

void FrameParser::onLength(uint8_t c) {
  bool reply;
  {
    std::lock_guard<std::mutex> lock(m_response_mutex_);
    reply = check_respose_flag_;
  }
  if (reply) {
    // Undoes the packing of CommandFrame: 11 00 gives 17 >> 3 = 2 bytes. The id bits fall off in
    // the shift.
    bytes_ = (256 * c + length_low_) >> 3;
    log(Level::kInfo, format("package length: %d", bytes_));
  } else {
    bytes_ = c;
  }
  // The payload state counts down after storing a byte, so it must not be entered with nothing to
  // read.
  if (bytes_ == 0) {
    reset();
  } else if (bytes_ > static_cast<int>(kBufferSize)) {
    // The 13-bit length of a reply can reach 8191, beyond message_in_; exactly 1024 still fits. An
    // output frame's one-byte length cannot get here.
    log(Level::kWarn, format("frame length %d exceeds the %d-byte buffer, dropped", bytes_,
                             static_cast<int>(kBufferSize)));
    reset();
  } else {
    mode_ = 5;
  }
}

FrameParser::Result FrameParser::finishReply() {
  // The payload is copied before reset() clears index_, and the lock below is released before
  // reset() takes it again.
  reply_.assign(message_in_, message_in_ + index_);
  {
    std::lock_guard<std::mutex> lock(m_response_mutex_);
    wait_response_flag_ = false;
    error_respose_cnt_ = 0;
  }
  reset();
  return Result::kReply;
}

bool FrameParser::decodePayload() {
  bool decoded = false;
  int p = 0;
  // Each item is skipped by its own length; one that runs past the payload ends the decoding.
  while (p + 2 <= index_) {
    const uint8_t id = message_in_[p];
    const uint8_t n = message_in_[p + 1];
    // Items decoded before a cut-off one are kept and still make the frame a sample. With a
    // 12-byte item and then a 4-byte one, p goes 0, 14, 20.
    if (p + 2 + n > index_) break;
    if (parse_data_by_id(id, n, message_in_ + p + 2, &info_) == 1) {
      decoded = true;
      // Only the Euler item counts as an orientation; the quaternion item 0x41 leaves the flag
      // alone.
      if (id == kItemEuler) has_orientation_ = true;
    }
    p += 2 + n;
  }
  return decoded;
}

FrameParser::Result FrameParser::onCk2(uint8_t c) {
  bool reply;
  {
    std::lock_guard<std::mutex> lock(m_response_mutex_);
    // Both flags are read under one lock and the result kept, since the lock must be free again
    // before finishReply() or reset() runs.
    reply = wait_response_flag_ && check_respose_flag_;
  }
  if (c != ck2_) {
    log(Level::kWarn, format("Error checksum H !, TID: %d", tid_));
    reset();
    return Result::kNone;
  }
  if (reply) return finishReply();
  const bool decoded = decodePayload();
  reset();
  return decoded ? Result::kSample : Result::kNone;
}

void FrameParser::onNmea(uint8_t c) {
  if (gps_buf_index_ >= kBufferSize - 1) {  // no CR within the buffer: not a sentence
    mode_ = 0;
    return;
  }
  const size_t pos = gps_buf_index_;
  // The check above keeps the last slot free, so the terminator written at the CR has room.
  gps_buf_[gps_buf_index_++] = static_cast<char>(c);
  if (!(std::isgraph(c) || c == '\r' || c == '\n')) {
    mode_ = 0;
    return;
  }
  // The five characters after '$' must be letters: "$GPGGA" passes, "$GP1" is dropped at its
  // third.
  if (pos >= 1 && pos <= 5 && !std::isalpha(c)) {
    mode_ = 0;
    return;
  }
  if (c == '\r') {
    // The terminator replaces the CR, and the LF that follows is ignored by mode 0.
    gps_buf_[pos] = 0;
    mode_ = 0;
  }
}

// Modes 0 and 1 hunt for the start, 2 to 4 read the header, 5 the payload, 6 and 7 the check
// bytes, and 10 a text sentence. Header and payload bytes go through add(); the check bytes do
// not, so the sums stand still while they are compared.
FrameParser::Result FrameParser::feed(uint8_t c) {
  switch (mode_) {
    case 0:
      if (c == 'Y') {
        mode_ = 1;
      } else if (c == '$') {
        gps_buf_[0] = '$';
        gps_buf_index_ = 1;
        mode_ = 10;
      }
      break;
    case 1:
      if (c == 'S') {
        ck1_ = ck2_ = 0;
        index_ = 0;
        mode_ = 2;
      } else {
        mode_ = 0;
      }
      break;
    case 2:
      add(c);
      tid_ = c;
      onClass(c);
      mode_ = 3;
      break;
    case 3:
      add(c);
      // The low byte came first: 34 then 12 gives 0x1234.
      tid_ = static_cast<uint16_t>(tid_ + 256 * c);
      onTidHigh(c);
      mode_ = 4;
      break;
    case 4:
      add(c);
      onLength(c);
      break;
    case 5:
      add(c);
      message_in_[index_++] = c;
      if (--bytes_ == 0) mode_ = 6;
      break;
    case 6:
      if (c == ck1_) {
        mode_ = 7;
      } else {
        reset();
      }
      break;
    case 7:
      return onCk2(c);
    case 10:
      onNmea(c);
      break;
    default:
      reset();
  }
  return Result::kNone;
}

}  // namespace imu_serial
