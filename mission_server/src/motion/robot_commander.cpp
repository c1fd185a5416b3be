/*
 * Sends motion commands as single UDP datagrams over one shared socket. Init must run first, once
 * DoingWorker::toml_worker_ exists: it resolves the address, fills the table of names and codes,
 * and creates the logger and the socket. Each sender then looks up its name, builds a frame and
 * passes it to Send. A socket_fd_ of -1 means closed, and the senders then return without a
 * message. SendHeartBeat repeats one command until CleanHandler::run_loop is cleared.
 */
#include "mission_server/motion/robot_commander.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cmath>

#include "mission_server/core/clean_handler.h"
#include "mission_server/core/toml_worker.h"
#include "mission_server/operator/doing_worker.h"
#include "shared/peer_records.h"
#include "shared/socket_helpers.h"

// Filled by Init and only read afterwards, so lookups take no lock. Init has to finish before
// another thread starts sending.
std::unordered_map<std::string, uint32_t> RobotCommander::simple_command_;
std::atomic<int> RobotCommander::socket_fd_{-1};
sockaddr_in RobotCommander::motion_addr_{};
ZtLogger* RobotCommander::logger_ = nullptr;

namespace {

// The motion code table, in its order of filling.
const std::pair<const char*, uint32_t> kCommands[] = {
    {"HEART_BEAT", RobotCommander::kHeartBeat},
    {"HAND_MODE", motion_code::HAND_MODE},
    {"AUTO_MODE", motion_code::AUTO_MODE},
    {"STAND_UP_DOWN", motion_code::STAND_UP_DOWN},
    {"START_FORCE_MODE", motion_code::START_FORCE_MODE},
    {"MOTION_START_STOP", motion_code::MOTION_START_STOP},
    {"GAIT_ORDINARY", motion_code::GAIT_ORDINARY},
    {"GAIT_ANTISKID", motion_code::GAIT_ANTISKID},
    {"GAIT_SLOPE", motion_code::GAIT_SLOPE},
    {"GAIT_STAIR", motion_code::GAIT_STAIR},
    {"GAIT_CREEP", motion_code::GAIT_CREEP},
    {"GAIT_VSTAIRS", motion_code::GAIT_VSTAIRS},
    {"GAIT_VSTAIRS_ACC", motion_code::GAIT_VSTAIRS_ACC},
    {"GAIT_VSTAIRS_ACC45", motion_code::GAIT_VSTAIRS_ACC45},
    {"GAIT_RL_WALK", motion_code::GAIT_RL_WALK},
    {"GAIT_RL_RUBBLE", motion_code::GAIT_RL_RUBBLE},
    {"GAIT_RL_VSTAIRS", motion_code::GAIT_RL_VSTAIRS},
    {"MOTION_FORWARD_BACKWARD", motion_code::MOTION_FORWARD_BACKWARD},
    {"MOTION_LEFT_RIGHT", motion_code::MOTION_LEFT_RIGHT},
    {"MOTION_TURNLEFT_TURNRIGHT", motion_code::MOTION_TURNLEFT_TURNRIGHT},
    {"MOTION_SOFT_EMERGENCY", RobotCommander::kSoftEmergency},
    {"BODY_CONTROL", motion_code::BODY_CONTROL},
    {"POSE_CONTROL", motion_code::POSE_CONTROL},
    {"SWITCH_POSTURE", motion_code::SWITCH_POSTURE},
    {"STAIRS_MODE", motion_code::STAIRS_MODE},
    {"START_AGILE", motion_code::START_AGILE},
    {"EXIT_AGILE", motion_code::EXIT_AGILE},
};

void AddNanoseconds(timespec* t, long ns) {
  t->tv_nsec += ns;
  // A loop, because ns may exceed one second: adding 2500000000 to zero carries twice and leaves 2
  // s and 500000000 ns.
  while (t->tv_nsec >= 1000000000L) {
    t->tv_nsec -= 1000000000L;
    ++t->tv_sec;
  }
}

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

// A repeated call reads the address again but keeps the existing table, logger and socket. A bad
// address ends the program inside RequireEndpoint.
void RobotCommander::Init() {
  motion_addr_ = DoingWorker::toml_worker_->RequireEndpoint("MOTION_IP", "MOTION_PORT");
  if (simple_command_.empty())
    for (const auto& [name, code] : kCommands) simple_command_.emplace(name, code);
  if (logger_ == nullptr) logger_ = new ZtLogger("UdpToMotion");
  if (socket_fd_ >= 0) return;
  const int fd = Socket(AF_INET, SOCK_DGRAM, 0);
  // Never bound or connected: the kernel picks the source port on the first send.
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  // Set last: the senders test this field first, so on the first Init an open socket implies that
  // the address, table and logger are ready.
  socket_fd_ = fd;
}

void RobotCommander::Delete() {
  // The exchange hands the descriptor to one caller only, so it is closed once even if Delete is
  // called again. Init can open a new one later.
  const int fd = socket_fd_.exchange(-1);
  if (fd >= 0) Close(fd);
  delete logger_;
  logger_ = nullptr;
}

// Returns false for an unknown name and leaves *code untouched.
bool RobotCommander::CodeOf(const std::string& name, uint32_t* code) {
  const auto found = simple_command_.find(name);
  if (found == simple_command_.end()) return false;
  *code = found->second;
  return true;
}

void RobotCommander::Send(const void* datagram, size_t length) {
  // A failed send is not retried: the callers watch the robot state the command should bring.
  (void)sendto(socket_fd_, datagram, length, 0, reinterpret_cast<const sockaddr*>(&motion_addr_),
               sizeof(motion_addr_));
}

// An unknown name is logged and nothing is sent. The log flag covers only the success message,
// which lets the heartbeat run without filling the log.
void RobotCommander::SendSimpleCommand(std::string name, int32_t value, bool log) {
  if (socket_fd_ < 0) return;
  uint32_t code = 0;
  if (!CodeOf(name, &code)) {
    logger_->error("未知的运动指令, 未发送: %s", name.c_str());
    return;
  }
  const SendDataStruct command = MakeCommand(code, value);
  Send(&command, sizeof(command));
  if (log) logger_->info("向运动发送简单指令(码/值)：%s/%d", name.c_str(), value);
}

void RobotCommander::SendBodyControl(std::string name, int32_t action, float x, float y, float yaw) {
  if (socket_fd_ < 0) return;
  uint32_t code = 0;
  if (!CodeOf(name, &code)) {
    logger_->error("未知的运动指令, 未发送: %s", name.c_str());
    return;
  }
  // One NaN or infinite coordinate drops the whole command, so no partial target goes out.
  if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(yaw)) {
    logger_->error("位移控制目标无效, 未发送 (x y yaw): %f %f %f", x, y, yaw);
    return;
  }
  BodyControlFrame frame = MakeBodyControlFrame(action, x, y, yaw);
  // The frame is built without the name, so the code found for it is written in afterwards.
  frame.code = code;
  Send(&frame, sizeof(frame));
  logger_->info("位移控制目标 action: %d (x y yaw): %f %f %f", action, x, y, yaw);
}

// The arguments put the angles before the position, while both log messages print the position
// first.
void RobotCommander::SendPoseControl(std::string name, float roll, float pitch, float yaw, float x, float y, float z,
                                     int32_t rate) {
  if (socket_fd_ < 0) return;
  uint32_t code = 0;
  if (!CodeOf(name, &code)) {
    logger_->error("未知的运动指令, 未发送: %s", name.c_str());
    return;
  }
  PoseControlFrame frame{};
  // The builder also validates the target; when it returns false the frame is not sent.
  if (!MakePoseControlFrame(roll, pitch, yaw, x, y, z, rate, &frame)) {
    logger_->error("位姿控制目标无效, 未发送 (xyz rpy): %f %f %f %f %f %f", x, y, z, roll, pitch, yaw);
    return;
  }
  frame.code = code;
  Send(&frame, sizeof(frame));
  logger_->info("位姿控制目标(xyz rpy rate): %f %f %f %f %f %f %d", x, y, z, roll, pitch, yaw, rate);
}

// Has the signature of a thread entry point; the argument is unused. The first beat goes out
// before any sleep, and run_loop is tested once per beat, so stopping can take up to one period.
void* RobotCommander::SendHeartBeat(void*) {
  // Fixed deadlines: a late wake-up shortens the next pause instead of stretching every period.
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (CleanHandler::run_loop) {
    SendSimpleCommand("HEART_BEAT", 0, false);
    AddNanoseconds(&next, kHeartBeatMs * 1000000L);
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // With a 100 ms period, a deadline of 1000 ms and a clock of 1150 ms, next becomes 1150 and
    // the sleep ends at once. Without this, the missed beats would be sent in a burst.
    if (Before(next, now)) next = now;  // fell a whole period behind: start again from now
    // Only a signal repeats the sleep; any other error ends it rather than spinning.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
  return nullptr;
}
