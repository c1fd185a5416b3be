// The two pile variants. Their docking, re-seat, departure and retreat sequences are one set of
// steps; the networked pile adds its link (ping and electrode stick) where `net` is given.
#include "dock_node/charging_piles.h"

#include <arpa/inet.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <geometry_msgs/Twist.h>

#include "dock_node/param_reader.h"

extern char** environ;

using namespace std::chrono_literals;

namespace {

constexpr unsigned char kRaise = 0xCC;
constexpr unsigned char kLower = 0xDD;
// The robot stands still under force control shortly after the approach stops it.
constexpr auto kForceStandLimit = 10s;

// Waits `limit`, true when a reset arrived or the node stops meanwhile.
bool PauseOrReset(ChargeManager& m, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (m.IsReset() || m.mStopThreads) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(100ms, until - std::chrono::steady_clock::now()));
  }
  return m.IsReset();
}

// Centring shift and body yaw from a post pose.
void Centring(float x, float y, float yaw, float& dx, float& dy, float& bodyYaw) {
  const float c = std::cos(yaw), s = std::sin(yaw);
  dx = -(x * c - y * s);
  dy = -(x * s + y * c);
  bodyYaw = static_cast<float>(-yaw * 57.29577951308232);
}

void LogSitDownPose(ChargeManager& m) {
  float x = 0, y = 0, yaw = 0;
  if (!m.GetTargetXYYAW(x, y, yaw)) return;
  float dx, dy, bodyYaw;
  Centring(x, y, yaw, dx, dy, bodyYaw);
  m.mLogger->info("Sit down receive tag pose x: [%i], y: [%i], yaw: [%i]", static_cast<int>(dx * 1000),
                  static_cast<int>(dy * 1000), static_cast<int>(bodyYaw * 1000));
}

// Up to three pings; 0 reachable, -1 reset, 4104 unreachable.
int PingPile(NetChargingPile& net) {
  for (int k = 0; k < 3; ++k) {
    if (net.isConnected(net.mChargingPileAddress)) return 0;
    if (net.IsReset()) return -1;
  }
  net.mLogger->error("[STACKDISCONNECT] error occurred!!!");
  return dock_error::STACKDISCONNECT;
}

int DockSteps(ChargeManager& m, NetChargingPile* net) {
  RobotCommander& rc = *m.mRobotCommander;
  if (m.IsReset()) return 0;
  for (auto step : {&RobotCommander::StandUp, &RobotCommander::StopMotion, &RobotCommander::ForceMode,
                    &RobotCommander::NavMode}) {
    (rc.*step)();
    if (m.IsReset()) return 0;
  }
  m.mLogger->info("Start launch Marker process.");
  m.mPoseYaw = 0;
  m.mPoseX = 0;
  m.mPoseY = 0;
  if (!m.OpenMarkerProcess()) {
    m.mLogger->error("[MARKLAUNCHFAILED] error occurred!!!");
    return dock_error::MARKLAUNCHFAILED;
  }
  m.mLogger->info("Marker process has been launch.");
  if (m.mPoseX == 0.0f || m.mPoseY == 0.0f || m.mPoseYaw == 0.0f) {
    m.mLogger->error("[TAGNOVALUE] error occurred!!!");
    return dock_error::TAGNOVALUE;
  }
  m.mInitPileDistance = m.mPoseX.load();
  if (net) {
    m.mLogger->info("The initial distance from the charge pile is %f m.", m.mPoseX.load());
    const int ping = PingPile(*net);
    if (ping != 0) return ping < 0 ? 0 : ping;
    net->FallingElectrode(2);
    if (m.IsReset()) return 0;
  } else {
    const float x = m.mPoseX, y = m.mPoseY;
    if (std::fabs(x) < 0.65f && std::fabs(y) > 0.15f) {
      m.mLogger->error("The initial distance from the charge pile is X:%fm, Y:%fm, Unable to move along the y-axis", x, y);
      m.mLogger->error("[GOTOSTACKFAILED] error occurred!!!");
      return dock_error::GOTOSTACKFAILED;
    }
    m.mLogger->info("The initial distance from the charge pile is X:%fm, Y:%fm.", x, y);
    if (m.IsReset()) return 0;
  }

  m.mIsCharging = false;
  m.mLocatorRetryCount = 0;
  m.mVelControlRet = m.VelControl(0, 0, 0, m.mPoseX, m.mPoseY, m.mPoseYaw, m.mTagStampMs, true, true, 10);
  m.PidControlReset();
  if (m.IsReset()) return 0;
  const int approach = m.mVelControlRet;
  if (approach == dock_error::TAGRECETIMEOUT) {
    m.mLogger->error("[TAGRECETIMEOUT] error occurred!!!");
    return dock_error::TAGRECETIMEOUT;
  }
  if (approach == dock_error::GOTOSTACKFAILED) {
    m.mLogger->error("[GOTOSTACKFAILED] error occurred!!!");
    return dock_error::GOTOSTACKFAILED;
  }
  if (approach != 1) {
    m.mLogger->error("[TAGNOVALUE] error occurred!!!");
    return dock_error::TAGNOVALUE;
  }
  if (net) {
    const int ping = PingPile(*net);
    if (ping != 0) return ping < 0 ? 0 : ping;
    if (m.IsReset()) return 0;
  }

  // Bounded wait for the force stand that follows the approach's stop, watching for a reset.
  const auto standUntil = std::chrono::steady_clock::now() + kForceStandLimit;
  while (!rc.WaitBasicState(RobotCommander::kForceStanding, 200ms)) {
    if (m.IsReset() || m.mStopThreads) return 0;
    if (std::chrono::steady_clock::now() > standUntil) {
      m.mLogger->error("The robot did not stand still under force control after the approach.");
      m.mLogger->error("[GOTOSTACKFAILED] error occurred!!!");
      return dock_error::GOTOSTACKFAILED;
    }
  }
  if (PauseOrReset(m, 3s)) return 0;

  float x = 0, y = 0, yaw = 0;
  if (!m.GetTargetXYYAW(x, y, yaw)) {
    m.mLogger->error("[TAGRECETIMEOUT] error occurred!!!");
    return dock_error::TAGRECETIMEOUT;
  }
  rc.Open24VPowerSwitch();
  if (m.IsReset()) return 0;
  float dx, dy, bodyYaw;
  Centring(x, y, yaw, dx, dy, bodyYaw);
  m.mLogger->info("Adjust pose start.");
  rc.AdjustPose(dx, dy, m.mAdjustPostureHeight, 0, 0, bodyYaw, 1);
  if (m.IsReset()) return 0;
  LogSitDownPose(m);
  if (net && m.IsReset()) return 0;
  rc.EStop();
  if (m.IsReset()) return 0;
  rc.EStandUp();
  if (m.IsReset()) return 0;
  if (net) {
    net->RisingElectrode(3);
    if (m.IsReset()) return 0;
  }
  if (!m.DetectionCharge(m.mFirstDetectionCurrentTimeout)) {
    m.mLogger->warn("Detect charge failed, so start goto NochargeFundHandle process.");
    if (m.IsReset()) return 0;
    if (!m.NoChargefundHandle(m.mAdjustPostureTimes - 1)) {
      if (m.IsReset()) return 0;
      if (m.mNoCurrentDetectedCountermeasures == "stand_down") {
        m.mLogger->error("[NOCHARGEPLUG] error occurred!!!");
        return dock_error::NOCHARGEPLUG;
      }
      m.mLogger->error("[NOCHARGEPLUG_STEP_BACK] error occurred!!!");
      return dock_error::NOCHARGEPLUG_STEP_BACK;
    }
  }
  return net && m.IsReset() ? 0 : 1;
}

bool ReseatSteps(ChargeManager& m, NetChargingPile* net, int times) {
  RobotCommander& rc = *m.mRobotCommander;
  if (times <= 0) return false;
  for (int attempt = 1; attempt <= times; ++attempt) {
    if (m.IsReset()) return false;
    if (net) {
      net->FallingElectrode(2);
      if (m.IsReset()) return false;
    }
    for (auto step : {&RobotCommander::StandUp, &RobotCommander::ForceMode, &RobotCommander::Open24VPowerSwitch}) {
      (rc.*step)();
      if (m.IsReset()) return false;
    }
    if (!net) m.mLogger->info("Adjust pose start.");
    float x = 0, y = 0, yaw = 0, dx = 0, dy = 0, bodyYaw = 0;
    if (m.GetTargetXYYAW(x, y, yaw)) {
      Centring(x, y, yaw, dx, dy, bodyYaw);
      if (net) m.mLogger->info("Adjust pose start.");
      rc.AdjustPose(dx, dy, m.mAdjustPostureHeight, 0, 0, bodyYaw, 1);
    } else {
      if (!net) m.mLogger->warn("Failed to obtain positioning coordinates.");
      rc.AdjustPose(0, 0, m.mAdjustPostureHeight, 0, 0, 0, 1);
    }
    if (attempt >= 2) {
      m.mLogger->info("Start sliding adjustment test.");
      std::srand(static_cast<unsigned>(std::time(nullptr)));
      const double r = 1 + std::rand() * std::pow(2.0, -31);
      const double phi = 2 * M_PI * std::rand() * std::pow(2.0, -31);
      rc.AdjustPoseWithoutOrder(static_cast<float>(dx + 0.01 * r * std::cos(phi)),
                                static_cast<float>(dy + 0.01 * r * std::sin(phi)), -0.1f, 0, 0, bodyYaw, 1);
    }
    if (m.IsReset()) return false;
    LogSitDownPose(m);
    if (m.IsReset()) return false;
    rc.EStop();
    if (m.IsReset()) return false;
    rc.EStandUp();
    if (m.IsReset()) return false;
    if (net) {
      net->RisingElectrode(3);
      if (m.IsReset()) return false;
    }
    if (m.DetectionCharge(m.mSecondDetectionCurrentTimeout)) return true;
  }
  return false;
}

float DepartureTarget(ChargeManager& m, float distance) {
  if (m.mBackWay == "auto") {
    const float d = std::fabs(distance);
    return d < 0.7f ? -0.8f : -d;
  }
  const int r1 = RandomNumberGenerator::generateRandomNumber();
  const int r2 = RandomNumberGenerator::generateRandomNumber();
  const float w = std::fabs(m.mBackDistance) + 0.5f * (static_cast<float>(r2 % 10) / 100.0f + r1 / 1000.0f);
  float target = -w;
  if (target == m.mLastBackTarget) target = 0.005f - w;
  m.mLastBackTarget = target;
  return target;
}

int DepartSteps(ChargeManager& m, NetChargingPile* net, float distance) {
  RobotCommander& rc = *m.mRobotCommander;
  m.mLogger->info("Begin to over charge process.");
  if (net) net->FallingElectrode(2);
  if (m.IsReset()) return 0;
  using Step = void (RobotCommander::*)();
  const std::vector<Step> steps =
      net ? std::vector<Step>{&RobotCommander::Close24vPowerSwitch, &RobotCommander::StandUp,
                              &RobotCommander::ForceMode, &RobotCommander::NavMode}
          : std::vector<Step>{&RobotCommander::Close24vPowerSwitch, &RobotCommander::NavMode,
                              &RobotCommander::StandUp, &RobotCommander::ForceMode};
  for (Step step : steps) {
    (rc.*step)();
    if (m.IsReset()) return 0;
  }
  const float target = DepartureTarget(m, distance);
  const int r = m.VelControl(target, 0, 0, m.mPoseX, m.mPoseY, m.mPoseYaw, m.mTagStampMs, true, false, 10);
  // A departure that timed out or lost the locator did not leave the pile.
  if (r == dock_error::EXIT_PILE_FAILED || r == dock_error::GOTOSTACKFAILED || r == dock_error::TAGRECETIMEOUT)
    return dock_error::EXIT_PILE_FAILED;
  if (m.IsReset()) return 0;
  rc.NarrowWalk();
  if (m.IsReset()) return 0;
  m.CloseMarkProcess();
  if (m.IsReset()) return 0;
  m.PidControlReset();
  m.mObstacleDetection.mEnable = false;
  return 1;
}

void RetreatSteps(ChargeManager& m, NetChargingPile* net, float distance) {
  RobotCommander& rc = *m.mRobotCommander;
  if (net) net->FallingElectrode(2);
  if (m.IsReset()) return;
  rc.Close24vPowerSwitch();
  if (m.IsReset()) return;
  if (std::fabs(distance) > 0.01f) {
    rc.GoToTarget(-std::fabs(distance), 0, 0, 1, static_cast<RobotGaitState>(m.mInitGaitState));
    if (m.IsReset()) return;
  }
  rc.NarrowWalk();
  if (m.IsReset()) return;
  rc.SitDown();
  if (m.IsReset()) return;
  m.CloseMarkProcess();
  if (!m.IsReset()) m.PidControlReset();
}

// Waits once for a notification of charging current, up to `seconds`.
bool WaitForCurrent(ChargeManager& m, int seconds) {
  std::unique_lock<std::mutex> lock(m.mChargeMutex);
  m.mChargeCond.wait_for(lock, std::chrono::seconds(seconds > 0 ? seconds : 0));
  return m.mIsCharging;
}

bool IsIpv4(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

}  // namespace

std::unique_ptr<ChargeManager> MakeChargingPile(const std::string& type) {
  if (type == "Net") return std::unique_ptr<ChargeManager>(new NetChargingPile(type));
  return std::unique_ptr<ChargeManager>(new NonNetChargingPile(type));
}

NetChargingPile::NetChargingPile(const std::string& type) {
  mChargingPileType = type;
  mChargeStateSub = std::make_shared<ros::Subscriber>(
      mNodeHandle.subscribe("/charging_state", 10, &NetChargingPile::ChargeStateCallback, this));
  mVelPub = mNodeHandle.advertise<geometry_msgs::Twist>("/cmd_vel", 1, false);
  GetParamValue();
  InitChargingPileSocket();
}

NetChargingPile::~NetChargingPile() {
  CloseThread();  // the threads call this object's operations: end them before its parts go
  if (mChargePileSocket >= 0) close(mChargePileSocket);
  mChargePileSocket = -1;
  if (mChargeStateSub) mChargeStateSub->shutdown();
  mChargeStateSub.reset();
  mChargePile_Serv_.reset();
  mChargePileAddr.reset();
}

void NetChargingPile::GetParamValue() {
  TomlOverrides toml(mTomlFile);
  ParamReader r(toml, *mLogger);
  r.Read("charge_pile_ip", mChargingPileAddress,
         {"Chargeing pile ip : %s", "Load charge_pile_ip error! Checkout your launch file first please.",
          "Get charge_pile_ip occor %s"});
  r.Read("local_charge_pile_port", mLocalChargePilePort,
         {"Local chargeing pile port : %i", "Load local_charge_pile_port error! Checkout your launch file first please.",
          "Get local_charge_pile_port occor %s"});
  r.Read("charge_pile_port", mChargePilePort,
         {"Chargeing pile port : %i", "Load charge_pile_port error! Checkout your launch file first please.",
          "Get charge_pile_port occor %s"});
}

void NetChargingPile::InitChargingPileSocket() {
  mChargePileSocket = socket(AF_INET, SOCK_DGRAM, 0);
  if (mChargePileSocket < 0) {
    mLogger->error("Init mChargePileSocket socket failed!");
    return;
  }
  mChargePile_Serv_.reset(new sockaddr_in{});
  mChargePile_Serv_->sin_family = AF_INET;
  mChargePile_Serv_->sin_port = htons(static_cast<uint16_t>(mLocalChargePilePort));
  const bool addressOk = inet_pton(AF_INET, mLocalIp.c_str(), &mChargePile_Serv_->sin_addr) == 1;
  if (!addressOk) errno = EINVAL;
  if (!addressOk ||
      bind(mChargePileSocket, reinterpret_cast<sockaddr*>(mChargePile_Serv_.get()), sizeof(sockaddr_in)) != 0) {
    mLogger->error("mChargePile_Serv_ Server bind error: %s ! error code is: %i", std::strerror(errno), errno);
    return;
  }
  mChargePileAddr.reset(new sockaddr_in{});
  mChargePileAddr->sin_family = AF_INET;
  mChargePileAddr->sin_port = htons(static_cast<uint16_t>(mChargePilePort));
  if (!IsIpv4(mChargingPileAddress)) {
    mLogger->error("Chargeing pile ip [%s] is not an IPv4 address.", mChargingPileAddress.c_str());
    mChargePileAddr.reset();
    return;
  }
  inet_pton(AF_INET, mChargingPileAddress.c_str(), &mChargePileAddr->sin_addr);
}

bool NetChargingPile::SendStackMessage(int socket, const sockaddr_in* to, signed char command) {
  if (socket < 0 || !to) return false;
  return sendto(socket, &command, 1, 0, reinterpret_cast<const sockaddr*>(to), sizeof(sockaddr_in)) > 0;
}

bool NetChargingPile::ReceiveElctrodeReply(int seconds, int microseconds, unsigned int code) {
  if (mChargePileSocket < 0) return false;
  timeval tv{seconds, microseconds};
  setsockopt(mChargePileSocket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char buffer[sizeof(SendDataStruct)];
  sockaddr_in from{};
  socklen_t fromLen = sizeof(from);
  const ssize_t n =
      recvfrom(mChargePileSocket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
  SendDataStruct reply{};
  if (n < static_cast<ssize_t>(sizeof(buffer)) || !ParseCommand(buffer, sizeof(buffer), &reply)) return false;
  in_addr pile{};
  if (inet_pton(AF_INET, mChargingPileAddress.c_str(), &pile) != 1 || from.sin_addr.s_addr != pile.s_addr) return false;
  if (reply.code != code) return false;
  mLogger->info("Receive stack data code is [%x], value is [%i]", reply.code, reply.value);
  return true;
}

bool NetChargingPile::RisingElectrode(int times) {
  for (int attempt = 0;; ++attempt) {
    if (IsReset()) return false;
    if (attempt > times) {
      mLogger->error("Rising electrode stick failed.");
      return false;
    }
    SendStackMessage(mChargePileSocket, mChargePileAddr.get(), static_cast<signed char>(kRaise));
    mLogger->info("Send rising electrode command");
    if (ReceiveElctrodeReply(3, 0, kRaise)) return true;
  }
}

bool NetChargingPile::FallingElectrode(int times) {
  for (int attempt = 0; attempt < times; ++attempt) {
    SendStackMessage(mChargePileSocket, mChargePileAddr.get(), static_cast<signed char>(kLower));
    mLogger->info("Send falling electrode command");
    if (ReceiveElctrodeReply(3, 0, kLower)) return true;
  }
  mLogger->error("Falling electrode stick failed.");
  return false;
}

bool NetChargingPile::isConnected(std::string& address) {
  const std::string command = "ping -c 1 -W 1 " + address;
  try {
    // The address goes to ping as one argument, without a shell, and only when it is IPv4.
    if (!IsIpv4(address)) {
      mLogger->error("Failed to execute the command [%s]", command.c_str());
      return false;
    }
    int fds[2];
    if (pipe(fds) != 0) {
      mLogger->error("Failed to execute the command [%s]", command.c_str());
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string a0 = "ping", a1 = "-c", a2 = "1", a3 = "-W", a4 = "1", a5 = address;
    char* argv[] = {&a0[0], &a1[0], &a2[0], &a3[0], &a4[0], &a5[0], nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "ping", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      mLogger->error("Failed to execute the command [%s]", command.c_str());
      return false;
    }
    std::string output;
    char chunk[128];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof(chunk))) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) output.append(chunk, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (output.find("1 received") != std::string::npos) {
      mLogger->info("The host [%s] is reachable.", address.c_str());
      return true;
    }
    mLogger->warn("The host [%s] is unreachable.", address.c_str());
  } catch (const std::exception& e) {
    mLogger->info("Exec ping ipAddress [%s] occor [%s]", address.c_str(), e.what());
  }
  return false;
}

int NetChargingPile::DoChargeTask() { return DockSteps(*this, this); }
int NetChargingPile::DoOverChargeTask(float distance) { return DepartSteps(*this, this, distance); }
bool NetChargingPile::DetectionCharge(int seconds) { return WaitForCurrent(*this, seconds); }
void NetChargingPile::ErrorHandlingProcess(float distance) { RetreatSteps(*this, this, distance); }
bool NetChargingPile::NoChargefundHandle(int times) { return ReseatSteps(*this, this, times); }

void NetChargingPile::ChargeStateCallback(const std_msgs::Int32ConstPtr& msg) {
  if (!msg) {
    mLogger->warn("Get /charging_state msg is NULL");
    return;
  }
  std::lock_guard<std::mutex> lock(mChargeMutex);
  mIsCharging = msg->data == 1;
  if (mIsCharging) mChargeCond.notify_one();
}

NonNetChargingPile::NonNetChargingPile(const std::string& type) {
  mChargingPileType = type;
  mChargeStateSub = std::make_shared<ros::Subscriber>(
      mNodeHandle.subscribe("/battery/current", 10, &NonNetChargingPile::ChargeStateCallback, this));
  mVelPub = mNodeHandle.advertise<geometry_msgs::Twist>("/cmd_vel_corrected", 1, false);
}

NonNetChargingPile::~NonNetChargingPile() {
  CloseThread();
  if (mChargeStateSub) mChargeStateSub->shutdown();
  mChargeStateSub.reset();
}

int NonNetChargingPile::DoChargeTask() { return DockSteps(*this, nullptr); }
int NonNetChargingPile::DoOverChargeTask(float distance) { return DepartSteps(*this, nullptr, distance); }
bool NonNetChargingPile::DetectionCharge(int seconds) { return WaitForCurrent(*this, seconds); }
void NonNetChargingPile::ErrorHandlingProcess(float distance) { RetreatSteps(*this, nullptr, distance); }
bool NonNetChargingPile::NoChargefundHandle(int times) { return ReseatSteps(*this, nullptr, times); }

void NonNetChargingPile::ChargeStateCallback(const std_msgs::Float32ConstPtr& msg) {
  if (!msg) {
    mLogger->warn("Get /battery/current msg is NULL");
    return;
  }
  std::lock_guard<std::mutex> lock(mChargeMutex);
  mIsCharging = msg->data >= 0.0f;  // a NaN current compares false: not charging
  if (mIsCharging) mChargeCond.notify_one();
}
