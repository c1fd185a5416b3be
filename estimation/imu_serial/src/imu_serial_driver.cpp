/*
 * Links the serial port to ROS: run() moves received bytes into a circular buffer, and a second
 * thread feeds them to the parser and publishes IMU samples and command replies. Command topics
 * build frames that writeCommand() sends before telling the parser which reply to expect. m_mutex_
 * guards the byte buffer, and m_response_mutex_ guards the texts of the last command, which
 * replies and failures quote. The parsing thread starts only once the port is open and the
 * publishers exist.
 */
#include "imu_serial_driver.h"

#include <imu_driver/ImuDriverCmdResp.h>
#include <std_msgs/Empty.h>
#include <std_msgs/Int8.h>
#include <std_msgs/String.h>
#include <std_msgs/UInt8.h>

#include <cmath>
#include <cstdio>
#include <functional>

#include "imu_serial/imu_commands.h"

#define IMU_LOG(level, ...) ROS_LOG(::ros::console::levels::level, "ros.imu_driver", __VA_ARGS__)

namespace imu_serial {

namespace {

constexpr double kDegToRad = M_PI / 180.0;
constexpr const char* kGyroBiasTopic = "imu/gyro_bias_estimate";

void printFrame(const char* prefix, const std::vector<uint8_t>& bytes) {
  printf("%s\n", prefix);
  for (uint8_t b : bytes) printf("%02X ", b);
  printf("\n");
  fflush(stdout);
}

void diagonal(boost::array<double, 9>* m, double variance) {
  m->fill(0.0);
  (*m)[0] = (*m)[4] = (*m)[8] = variance;
}

}  // namespace

ImuSerialDriver::ImuSerialDriver(ros::NodeHandle nh, ros::NodeHandle nh_private)
    : nh_(nh), nh_private_(nh_private), parser_([](FrameParser::Level level, const std::string& text) {
        if (level == FrameParser::Level::kInfo) {
          IMU_LOG(Info, "%s", text.c_str());
        } else if (level == FrameParser::Level::kWarn) {
          IMU_LOG(Warn, "%s", text.c_str());
        } else {
          IMU_LOG(Error, "%s", text.c_str());
        }
      }) {
  // Parameters come first because the frame id and variances set below are taken from them.
  readParameters();
  g_imu_.header.frame_id = frame_id_;
  // The message carries variances: the square of each standard deviation.
  diagonal(&g_imu_.linear_acceleration_covariance, linear_acceleration_stddev_ * linear_acceleration_stddev_);
  diagonal(&g_imu_.angular_velocity_covariance, angular_velocity_stddev_ * angular_velocity_stddev_);
  diagonal(&g_imu_.orientation_covariance, orientation_stddev_ * orientation_stddev_);
  data_buffer_ptr_ = std::make_shared<boost::circular_buffer<char>>(buffer_size_);
  subscribeCommands();
  mpimu_pub_ = std::make_shared<ros::Publisher>(nh_.advertise<sensor_msgs::Imu>("imu/data", 100));
  mppub_cmd_exec_resp_ =
      std::make_shared<ros::Publisher>(nh_.advertise<imu_driver::ImuDriverCmdResp>("imu/command_resp", 100));
  // This comes last because the thread uses the publishers and the buffer at once. initSerial()
  // holds up construction until the port opens or ROS shuts down.
  if (initSerial()) deseralize_thread_ = std::thread(&ImuSerialDriver::_spin, this);
}

ImuSerialDriver::~ImuSerialDriver() {
  IMU_LOG(Info, "Close imu device.");
  if (serial_.isOpen()) serial_.close();
  // The flag must be cleared before the join, as the thread's loops end only when they see it. The
  // buffer is released after the join because the thread reads it until then.
  configured_ = false;
  if (deseralize_thread_.joinable()) deseralize_thread_.join();
  data_buffer_ptr_.reset();
}

void ImuSerialDriver::readParameters() {
  // The member serves as its own default, so a missing parameter leaves the value it already had.
  nh_private_.param<std::string>("imu_port", port_, port_);
  nh_private_.param<int>("imu_baudrate", baudrate_, baudrate_);
  nh_private_.param<std::string>("frame_id", frame_id_, frame_id_);
  // With a deviation of 0 the whole covariance is zero, which the IMU message defines as unknown.
  nh_private_.param<double>("linear_acceleration_stddev", linear_acceleration_stddev_, 0.0);
  nh_private_.param<double>("angular_velocity_stddev", angular_velocity_stddev_, 0.0);
  nh_private_.param<double>("orientation_stddev", orientation_stddev_, 0.0);
  // A new line speed cuts the link until the port is reopened at it: only on explicit request.
  nh_private_.param<bool>("allow_baudrate_setting", allow_baudrate_setting_, false);
}

bool ImuSerialDriver::initSerial() {
  while (!serial_.isOpen() && ros::ok()) {
    IMU_LOG(Info, "port:%s, rate:%d", port_.c_str(), baudrate_);
    try {
      serial_.setPort(port_);
      serial_.setBaudrate(static_cast<uint32_t>(baudrate_));
      serial::Timeout timeout = serial::Timeout::simpleTimeout(1000);
      serial_.setTimeout(timeout);
      serial_.open();
    } catch (const std::exception&) {
      IMU_LOG(Info, "Unable to open serial port: %s ,Trying again in 5 seconds.", port_.c_str());
      // The 5 seconds are waited in 50 slices of 0.1 s, so a shutdown is noticed without sitting
      // out the full wait.
      for (int i = 0; i < 50 && ros::ok(); ++i) ros::Duration(0.1).sleep();
    }
  }
  if (!serial_.isOpen()) return false;
  IMU_LOG(Info, "Serial port: %s initialized and opened.", port_.c_str());
  configured_ = true;
  return true;
}

// Returns false when reading or a callback throws, and true when ROS shuts down. Without an open
// port it returns at once with the state of ROS.
bool ImuSerialDriver::run() {
  if (!configured_) return ros::ok();
  ros::Rate rate(100000);
  try {
    while (ros::ok()) {
      // Asking for just the bytes that have arrived keeps read() from waiting out its 1000 ms
      // timeout. The read is done before taking the lock, so the parsing thread is not held up by
      // the port.
      const size_t n = serial_.available();
      if (n > 0) {
        data_ = serial_.read(n);
        std::lock_guard<std::mutex> lock(m_mutex_);
        for (char c : data_) data_buffer_ptr_->push_back(c);  // a full buffer drops its oldest byte
      }
      // Command callbacks waiting in the global queue run here, on this thread, between two reads
      // of the port.
      ros::spinOnce();
      rate.sleep();
    }
  } catch (const std::exception& e) {
    IMU_LOG(Error, "error in 'run' function, msg: %s", e.what());
    return false;
  }
  IMU_LOG(Warn, "ROS Exited !");
  return true;
}

void ImuSerialDriver::_spin() {
  while (configured_) {
    try {
      // An exception loses the rest of the chunk spin() had already taken from the buffer, so the
      // parser may stand in the middle of a frame whose end will not come.
      spin();
    } catch (const std::exception& e) {
      // Drop the frame in progress and hunt for the next one: the samples must keep coming.
      IMU_LOG(Error, "error in 'spin', msg: %s", e.what());
      parser_.Resync();
    }
  }
}

void ImuSerialDriver::spin() {
  char chunk[256];
  while (configured_) {
    size_t n = 0;
    {
      // Up to 256 bytes are moved out under the lock, and parsing and publishing happen after it
      // is released, so run() can keep filling the buffer meanwhile.
      std::lock_guard<std::mutex> lock(m_mutex_);
      while (n < sizeof(chunk) && !data_buffer_ptr_->empty()) {
        chunk[n++] = data_buffer_ptr_->front();
        data_buffer_ptr_->pop_front();
      }
    }
    if (n == 0) {
      // An empty buffer is polled again after a short sleep; nothing signals this thread when
      // bytes arrive.
      std::this_thread::sleep_for(std::chrono::microseconds(10));
      continue;
    }
    for (size_t i = 0; i < n; ++i) {
      const FrameParser::Result r = parser_.feed(static_cast<uint8_t>(chunk[i]));
      if (r == FrameParser::Result::kSample) {
        publish_imu(parser_.info());
      } else if (r == FrameParser::Result::kReply) {
        publishReply(parser_.reply());
      }
    }
  }
}

void ImuSerialDriver::FillImu(const protocol_info_t& info, bool has_orientation, sensor_msgs::Imu* msg) {
  if (has_orientation) {
    // Half angles in radians for a yaw, pitch, roll rotation about z, y and x. With roll and pitch
    // 0 and yaw 90 degrees, hy is 45 degrees, so w and z are both 0.7071 and x and y are 0.
    const double hr = info.roll * kDegToRad / 2, hp = info.pitch * kDegToRad / 2, hy = info.yaw * kDegToRad / 2;
    const double cr = std::cos(hr), sr = std::sin(hr), cp = std::cos(hp), sp = std::sin(hp);
    const double cy = std::cos(hy), sy = std::sin(hy);
    msg->orientation.w = cr * cp * cy + sr * sp * sy;
    msg->orientation.x = sr * cp * cy - cr * sp * sy;
    msg->orientation.y = cr * sp * cy + sr * cp * sy;
    msg->orientation.z = cr * cp * sy - sr * sp * cy;
  } else {
    // No orientation decoded yet: say so rather than claim a level, north-facing IMU.
    msg->orientation.x = msg->orientation.y = msg->orientation.z = msg->orientation.w = 0.0;
    // In the IMU message, -1 in the first covariance element marks the orientation as not
    // provided.
    msg->orientation_covariance[0] = -1.0;
  }
  // Rates arrive in degrees per second and the message wants radians, so 180 becomes 3.1416. The
  // accelerations are already in m/s² and pass unchanged.
  msg->angular_velocity.x = info.angle_x * kDegToRad;
  msg->angular_velocity.y = info.angle_y * kDegToRad;
  msg->angular_velocity.z = info.angle_z * kDegToRad;
  msg->linear_acceleration.x = info.accel_x;
  msg->linear_acceleration.y = info.accel_y;
  msg->linear_acceleration.z = info.accel_z;
}

void ImuSerialDriver::publish_imu(const protocol_info_t& info) {
  // The stamp is the host's time at publishing, not the sample timestamp the device sends.
  g_imu_.header.stamp = ros::Time::now();
  // The same message object is used for each sample, so the -1 written while there was no
  // orientation would stay in it. This puts the variance back.
  if (parser_.has_orientation()) g_imu_.orientation_covariance[0] = orientation_stddev_ * orientation_stddev_;
  FillImu(info, parser_.has_orientation(), &g_imu_);
  mpimu_pub_->publish(g_imu_);
}

void ImuSerialDriver::publishReply(const std::vector<uint8_t>& payload) {
  printFrame("Response: ", payload);
  imu_driver::ImuDriverCmdResp msg;
  {
    // The texts are copied under the lock because a command callback may be replacing them, and
    // the lock is released before publishing.
    std::lock_guard<std::mutex> lock(m_response_mutex_);
    msg.id = param_prev_topic_id_;
    msg.cmd = param_prev_topic_cmd_;
  }
  msg.data = payload;
  msg.success = FrameParser::ReplySuccess(payload);
  msg.msg = msg.success ? "ok" : "fail";
  mppub_cmd_exec_resp_->publish(msg);
}

// Quotes the last recorded command, so its texts must be stored before this is called.
void ImuSerialDriver::publishFailure(const std::string& text) {
  imu_driver::ImuDriverCmdResp msg;
  {
    std::lock_guard<std::mutex> lock(m_response_mutex_);
    msg.id = param_prev_topic_id_;
    msg.cmd = param_prev_topic_cmd_;
  }
  msg.success = false;
  msg.msg = text;
  mppub_cmd_exec_resp_->publish(msg);
}

bool ImuSerialDriver::writeCommand(const std::vector<uint8_t>& frame, const char* print_prefix,
                                   const std::string& topic, const std::string& cmd, size_t expected_size) {
  {
    // Every command records its texts, so that a reply says what it answers.
    std::lock_guard<std::mutex> lock(m_response_mutex_);
    // Recorded before the write, so a quick reply cannot be published under the previous command's
    // name. They are stored even when the write then fails.
    param_prev_topic_id_ = topic;
    param_prev_topic_cmd_ = cmd;
  }
  if (print_prefix) printFrame(print_prefix, frame);
  if (!serial_.isOpen()) return false;
  size_t written = 0;
  try {
    written = serial_.write(frame);
  } catch (const std::exception& e) {
    IMU_LOG(Error, "serial write failed: %s", e.what());
    return false;
  }
  // An expected_size of 0 means the frame's own length. After a short write no reply is awaited.
  if (written != (expected_size ? expected_size : frame.size())) return false;
  // Picks the class and the 3-bit id from where CommandFrame put them, so a frame must come from
  // there or share its layout.
  parser_.AwaitReply(frame[2], frame[3] & 0x07);
  return true;
}

void ImuSerialDriver::subscribeCommands() {
  constexpr const char* kPrint = "Write data to imu: ";
  // A builder that returns nothing ends the matter quietly: no frame is written and no response is
  // published. The topic is captured as a bare pointer, so it must be a string that outlives the
  // subscription, as a literal does.
  auto u8 = [this](const char* topic, std::function<std::optional<Frame>(uint8_t)> build,
                   const char* prefix = "Write data to imu: ") {
    // The handle is stored because a subscription ends when its last handle is destroyed.
    command_subs_.push_back(nh_.subscribe<std_msgs::UInt8>(
        topic, 1, [this, topic, build, prefix](const std_msgs::UInt8::ConstPtr& m) {
          if (auto f = build(m->data)) writeCommand(*f, prefix, topic, std::to_string(m->data));
        }));
  };
  auto empty = [this](const char* topic, std::function<Frame()> build) {
    command_subs_.push_back(nh_.subscribe<std_msgs::Empty>(
        topic, 1, [this, topic, build](const std_msgs::Empty::ConstPtr&) {
          writeCommand(build(), "Write data to imu: ", topic, "");
        }));
  };
  command_subs_.push_back(nh_.subscribe<std_msgs::Int8>(
      "production_query", 1, [this](const std_msgs::Int8::ConstPtr& m) {
        if (auto f = ProductionQueryFrame(m->data)) writeCommand(*f, kPrint, "production_query", std::to_string(m->data));
      }));
  empty("baudrate_query", BaudrateQueryFrame);
  u8("baudrate_setting", [this](uint8_t v) -> std::optional<Frame> {
    // The flag is tested before a frame is built, so a refused request leaves both the port and
    // the recorded command untouched.
    if (!allow_baudrate_setting_) {
      IMU_LOG(Warn, "baudrate_setting refused: set ~allow_baudrate_setting to change the line speed");
      return std::nullopt;
    }
    return BaudrateSettingFrame(v);
  });
  empty("freequency_query", FrequencyQueryFrame);
  u8("freequency_setting", [](uint8_t v) -> std::optional<Frame> { return FrequencySettingFrame(v); });
  empty("output_content_query", OutputContentQueryFrame);
  u8("output_content_setting", [](uint8_t v) -> std::optional<Frame> { return OutputContentSettingFrame(v); });
  u8("standard_param_query", [](uint8_t v) -> std::optional<Frame> { return StandardParamQueryFrame(v); });
  u8("standard_param_setting", StandardParamSettingFrame,
     "Write data to imu[ImuSerialDriver::onStandardParamSetting]: ");
  u8("mode_query", [](uint8_t v) -> std::optional<Frame> { return ModeQueryFrame(v); });
  u8("mode_setting", ModeSettingFrame);
  command_subs_.push_back(nh_.subscribe<std_msgs::Empty>("nmea_query", 1, [this](const std_msgs::Empty::ConstPtr&) {}));
  command_subs_.push_back(nh_.subscribe<std_msgs::UInt8>("nmea_setting", 1, [this](const std_msgs::UInt8::ConstPtr&) {}));
  command_subs_.push_back(nh_.subscribe<std_msgs::String>(kGyroBiasTopic, 1, [this](const std_msgs::String::ConstPtr& m) {
    // Unlike the other commands, this one reports its failures on the response topic.
    const auto frame = GyroBiasFrame(m->data);
    if (!frame) {
      {
        // Text that is refused does not reach writeCommand(), so it is recorded here for
        // publishFailure() to quote.
        std::lock_guard<std::mutex> lock(m_response_mutex_);
        param_prev_topic_id_ = kGyroBiasTopic;
        param_prev_topic_cmd_ = m->data;
      }
      publishFailure("Invalid command: '" + m->data + "'");
      return;
    }
    if (!serial_.isOpen()) {
      // With the port closed this call writes nothing; it is made to record the texts for the
      // failure message that follows.
      writeCommand(*frame, nullptr, kGyroBiasTopic, m->data);
      publishFailure("serial port is not opened !");
      return;
    }
    // The port was open just above, so false here means that the write threw or sent fewer bytes
    // than the frame holds.
    if (!writeCommand(*frame, nullptr, kGyroBiasTopic, m->data)) {
      publishFailure("serial write failed !, req_size != writed_size !");
    }
  }));
}

}  // namespace imu_serial
