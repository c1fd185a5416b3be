/*
 * Receives command datagrams over UDP, publishes the accepted ones as ROS topics, and sends the
 * states that come back on other topics to the recent senders as datagrams. The thread in run()
 * receives while spinner threads run the subscriber callbacks; the two meet at the receiver list,
 * which senders_mutex_ guards, and at the flag that turns obstacle reports on. A datagram must
 * pass the sender check, the length check and the decoder, in that order, before a mode is
 * published. Reports leave through the receiving socket, so a peer gets them from the port it sent
 * to.
 */
#include "app_link/app_communication.h"
#include "shared/cloud_message.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <pcl_conversions/pcl_conversions.h>
#include <std_msgs/Float64.h>

#include <shared/net_address.h>

namespace app_link {

namespace {

// recvfrom may report more than this, since MSG_TRUNC returns the real length: a datagram of 3000
// bytes gives 3000 and fails the length check, so the decoder never runs past the buffer.
constexpr size_t kReceiveBuffer = 2048;
constexpr int kReceiveWaitMs = 200;  // the loop looks at ros::ok() at least this often
constexpr double kRefusalLogPeriod = 5.0;  // s between two log lines of the same kind

// Steady, so that setting the system clock neither expires receivers nor keeps them. seen() and
// current() must both be given this clock.
double SteadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Looks at the two components the callbacks use; the others may hold anything.
bool FiniteTwist(const geometry_msgs::Twist& t) { return std::isfinite(t.linear.x) && std::isfinite(t.linear.y); }

}  // namespace

// Gathers every bad name instead of stopping at the first. The sender list is checked in
// readParam, where it is parsed.
std::vector<std::string> AppLinkParams::invalidNames() const {
  std::vector<std::string> bad;
  const auto positive = [&](const char* name, double value) {
    // The negated comparison also catches NaN, for which value > 0.0 is false; infinity needs the
    // second test.
    if (!(value > 0.0) || !std::isfinite(value)) bad.emplace_back(name);
  };
  if (!nimb::IsValidPort(port_num)) bad.emplace_back("port_num");
  positive("obstacle_x_threshold", filter.obstacle_x_threshold);
  positive("obstacle_y_threshold", filter.obstacle_y_threshold);
  positive("voxel_size", filter.voxel_size);
  // The four correction values need only be finite, so zero and negative ones pass.
  if (!std::isfinite(correction.vel_x_limit)) bad.emplace_back("vel_x_limit");
  if (!std::isfinite(correction.vel_y_limit)) bad.emplace_back("vel_y_limit");
  if (!std::isfinite(correction.vel_x_max)) bad.emplace_back("vel_x_max");
  if (!std::isfinite(correction.vel_y_max)) bad.emplace_back("vel_y_max");
  positive("receiver_timeout", receiver_timeout);
  // Must be positive because the constructor casts it to size_t, where -1 would become a huge
  // capacity; with 0 no sender would be registered.
  if (max_receivers < 1) bad.emplace_back("max_receivers");
  return bad;
}

// Takes the socket first, then the parameters, since the bind needs the port, and creates the
// filter and the receiver list before the subscriptions whose callbacks use them. Throws
// std::runtime_error when the socket, the parameters or the bind fail.
APPCommunication::APPCommunication() : private_nh_("~") {
  sockfd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sockfd_ < 0) throw std::runtime_error(std::string("robot udp_receiver socket creation failed: ") + std::strerror(errno));
  try {
    readParam();
    std::string why;
    if (!nimb::BindIpv4(sockfd_, "0.0.0.0", params_.port_num, &why))
      throw std::runtime_error("robot udp_receiver bind error: " + why);
  } catch (...) {
    // A constructor that throws gets no destructor call, so the socket has to be closed here.
    close(sockfd_);
    throw;
  }
  obstacle_sides_ = std::make_unique<ObstacleSides>(params_.filter);
  unique_senders_ = std::make_unique<ReportReceivers>(static_cast<size_t>(params_.max_receivers),
                                                      params_.receiver_timeout);

  height_map_pub = nh_.advertise<std_msgs::Int32>("/height_map_mode", 1);
  vel_sourcever_pub = nh_.advertise<std_msgs::Int32>("/vel_source", 1);
  brake_mode_pub = nh_.advertise<std_msgs::Int32>("/brake_mode", 1);
  obstacle_height_pub = nh_.advertise<std_msgs::Float64>("/step_z_max", 1);

  // Queue length 1: a callback that falls behind gets the newest message, not a backlog.
  subscribers_.push_back(nh_.subscribe("/korvane_local_relief_map_mid360/obstacle_pointcloud", 1,
                                       &APPCommunication::ObstacleBack, this));
  subscribers_.push_back(nh_.subscribe("/height_map_mode_state", 1, &APPCommunication::height_map_state_callback, this));
  subscribers_.push_back(nh_.subscribe("/brake_mode_state", 1, &APPCommunication::brake_mode_state_callback, this));
  subscribers_.push_back(nh_.subscribe("/vel_source_state", 1, &APPCommunication::vel_source_state_callback, this));
  subscribers_.push_back(nh_.subscribe("/cmd_vel_corrected", 1, &APPCommunication::vmap_vel_callback, this));
  subscribers_.push_back(nh_.subscribe("/handle_state", 1, &APPCommunication::handle_vel_callback, this));
  ROS_INFO("app link on UDP port %d; commands taken from %s", params_.port_num, allowed_.text().c_str());
}

APPCommunication::~APPCommunication() {
  if (sockfd_ >= 0) close(sockfd_);
}

// Each call passes the field as both target and default, so an absent parameter keeps its initial
// value. Throws once at the end, with all the bad names in one message.
void APPCommunication::readParam() {
  AppLinkParams& p = params_;
  private_nh_.param("port_num", p.port_num, p.port_num);
  private_nh_.param("obstacle_x_threshold", p.filter.obstacle_x_threshold, p.filter.obstacle_x_threshold);
  private_nh_.param("obstacle_y_threshold", p.filter.obstacle_y_threshold, p.filter.obstacle_y_threshold);
  private_nh_.param("voxel_size", p.filter.voxel_size, p.filter.voxel_size);
  private_nh_.param("vel_x_limit", p.correction.vel_x_limit, p.correction.vel_x_limit);
  private_nh_.param("vel_y_limit", p.correction.vel_y_limit, p.correction.vel_y_limit);
  private_nh_.param("vel_x_max", p.correction.vel_x_max, p.correction.vel_x_max);
  private_nh_.param("vel_y_max", p.correction.vel_y_max, p.correction.vel_y_max);
  private_nh_.param("allowed_senders", p.allowed_senders, p.allowed_senders);
  private_nh_.param("receiver_timeout", p.receiver_timeout, p.receiver_timeout);
  private_nh_.param("max_receivers", p.max_receivers, p.max_receivers);

  std::vector<std::string> bad = p.invalidNames();
  std::string why;
  // On success this fills the list that receiveOne checks senders against.
  if (!allowed_.parse(p.allowed_senders, &why)) bad.push_back("allowed_senders (" + why + ")");
  if (!bad.empty()) {
    std::string names;
    for (const auto& name : bad) names += (names.empty() ? "" : ", ") + name;
    throw std::runtime_error("unusable parameters: " + names);
  }
}

// Blocks until ROS shuts down. Callbacks run on the five spinner threads between start() and
// stop(), while this thread only receives.
void APPCommunication::run() {
  ros::AsyncSpinner spinner(5);
  spinner.start();
  while (ros::ok()) receiveOne();
  spinner.stop();
}

// Handles at most one datagram and returns after kReceiveWaitMs without one, so that run() can
// look at ros::ok().
void APPCommunication::receiveOne() {
  pollfd waiting{sockfd_, POLLIN, 0};
  const int ready = poll(&waiting, 1, kReceiveWaitMs);
  if (ready == 0 || (ready < 0 && errno == EINTR)) return;
  unsigned char buffer[kReceiveBuffer] = {};
  sockaddr_in sender_addr{};
  socklen_t sender_len = sizeof sender_addr;
  // MSG_TRUNC: the datagram's real length, so that a long one is not taken for a short one.
  const ssize_t length = recvfrom(sockfd_, buffer, sizeof buffer, MSG_TRUNC | MSG_DONTWAIT,
                                  reinterpret_cast<sockaddr*>(&sender_addr), &sender_len);
  if (length < 0) {
    // EAGAIN can follow a successful poll, for example when the kernel discards a datagram with a
    // bad checksum; MSG_DONTWAIT keeps the call from blocking then.
    if (errno != EAGAIN && errno != EINTR) perror("recvfrom error");
    return;
  }
  // Size and family come first, so that allows() is asked only about a complete IPv4 address. A
  // refused sender is not registered and gets no reports.
  if (sender_len != sizeof sender_addr || sender_addr.sin_family != AF_INET ||
      !allowed_.allows(sender_addr.sin_addr)) {
    ROS_WARN_THROTTLE(kRefusalLogPeriod, "datagram from %s ignored: not an allowed sender",
                      nimb::EndpointText(sender_addr).c_str());
    return;
  }
  if (!IsCommandLength(static_cast<size_t>(length))) {
    ROS_WARN_THROTTLE(kRefusalLogPeriod, "datagram of %zd bytes from %s dropped", length,
                      nimb::EndpointText(sender_addr).c_str());
    return;
  }
  {
    // Registration comes before decoding, so a datagram with a refused or unknown command still
    // keeps its sender on the list. The lock ends before dispatch and is not held while
    // publishing.
    std::lock_guard<std::mutex> lock(senders_mutex_);
    unique_senders_->seen(sender_addr, SteadySeconds());
  }
  dispatch(DecodeCommand(buffer, static_cast<size_t>(length)));
}

void APPCommunication::dispatch(const Command& command) {
  std_msgs::Int32 mode;
  mode.data = command.value;
  switch (command.kind) {
    case CommandKind::kTerrainMode: height_map_pub.publish(mode); break;
    case CommandKind::kBrakeMode: brake_mode_pub.publish(mode); break;
    case CommandKind::kVelSource:
      // Sources 1 and 2 switch the obstacle reports of ObstacleBack on and 0 switches them off;
      // the decoder lets no other value through.
      if (command.value == 1 || command.value == 2) hasReceivedMessage_ = true;
      if (command.value == 0) hasReceivedMessage_ = false;
      vel_sourcever_pub.publish(mode);
      break;
    case CommandKind::kStepHeight: {
      std_msgs::Float64 height;
      height.data = command.step_height;
      obstacle_height_pub.publish(height);
      break;
    }
    case CommandKind::kRefused:
      ROS_WARN("command 0x%08X refused: %s", command.code, command.reason.c_str());
      break;
    case CommandKind::kOther: break;
  }
}

// Called from several spinner threads. The lock covers current() as well, because that call
// removes expired receivers from the list, and MSG_DONTWAIT keeps a full socket buffer from
// stalling the others that wait for it.
void APPCommunication::sendReport(uint32_t code, int32_t value) {
  const SendDataStruct report = MakeReport(code, value);
  std::lock_guard<std::mutex> lock(senders_mutex_);
  for (const sockaddr_in& to : unique_senders_->current(SteadySeconds())) {
    // A failed send is left alone: the receiver expires once it stops sending.
    (void)sendto(sockfd_, &report, sizeof report, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

void APPCommunication::ObstacleBack(const sensor_msgs::PointCloud2::ConstPtr& msg) {
  pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
  try {
    nimb::CloudFromMessage(*msg, *cloud);
  } catch (const std::exception& e) {
    ROS_WARN_THROTTLE(kRefusalLogPeriod, "obstacle cloud not read: %s", e.what());
    return;
  }
  // The filters keep scratch clouds; this stays sound because roscpp by default runs the callbacks
  // of one subscription one at a time, even with several spinner threads.
  const std::vector<Side> sides = obstacle_sides_->sides(cloud);
  if (!hasReceivedMessage_) return;
  // One datagram per side: obstacles in front and on the left make two reports, and a cloud
  // without such sides sends nothing.
  for (Side side : sides) sendReport(peer_code::VMAP_OBS_ORIENTATION, static_cast<int32_t>(side));
}

void APPCommunication::height_map_state_callback(const std_msgs::Int32::ConstPtr& msg) {
  sendReport(peer_code::VMAP_REPORT_TERRAIN_MODE, msg->data);
}

void APPCommunication::brake_mode_state_callback(const std_msgs::Int32::ConstPtr& msg) {
  sendReport(peer_code::VMAP_REPORT_OBS_MODE, msg->data);
}

void APPCommunication::vel_source_state_callback(const std_msgs::Int32::ConstPtr& msg) {
  // Kept for vmap_vel_callback, which compares velocities only while the handle is the source.
  vel_source_state_ = msg->data;
  sendReport(peer_code::VMAP_REPORT_INPUT_SOURCE, msg->data);
}

// Compares each corrected velocity with the latest handle values, which arrive on their own topic
// and are not matched by time.
void APPCommunication::vmap_vel_callback(const geometry_msgs::Twist::ConstPtr& msg) {
  if (!FiniteTwist(*msg)) return;
  if (CommandWasCut(params_.correction, vel_source_state_, handle_vel_x, handle_vel_y,
                    static_cast<float>(msg->linear.x), static_cast<float>(msg->linear.y)))
    sendReport(peer_code::VMAP_OBS_DECELERATING, 2);
}

void APPCommunication::handle_vel_callback(const geometry_msgs::Twist::ConstPtr& msg) {
  // A message that is not finite leaves the former handle values in place; a stored NaN would make
  // the comparison on its axis false until the next message.
  if (!FiniteTwist(*msg)) return;
  handle_vel_x = static_cast<float>(msg->linear.x);
  handle_vel_y = static_cast<float>(msg->linear.y);
}

}  // namespace app_link
