// ROSWorker: construction and the state mirror. The navigation side (actions, services,
// publishers, start-up and tear-down) is in ros_worker_navigation.cpp.
#include "mission_server/bridge/ros_worker.h"

#include <cmath>
#include <cstdio>

#include <nav_msgs/LoadMap.h>
#include <nav_msgs/UpdateMap.h>
#include <tf2/LinearMath/Matrix3x3.h>
#include <tf2/LinearMath/Quaternion.h>

#include "mission_server/core/data_worker.h"
#include "mission_server/core/toml_worker.h"

namespace {

// The navigation side writes the same two group names as plain literals, so changing the text here
// would split the mirror: Delete would go on resetting the pose under the old name.
constexpr const char* kBasic = "BasicStateInfo";
constexpr const char* kPerception = "PerceptionStateInfo";

// Turns a configuration value of whichever tag into a float: the integer 2, the float 2.0 and the
// text "2" all give 2.0f. Text that does not start with a number gives 0 through atof, and so does
// a tag not handled here, so a caller cannot tell such a value from a real zero.
float DataAsFloat(const DataValue& value) {
  if (value.tag == DataValue::kFloat) return value.f;
  if (value.tag == DataValue::kInteger) return static_cast<float>(value.i);
  if (value.tag == DataValue::kText) return static_cast<float>(atof(value.s.c_str()));
  return 0.0f;
}

// Gives a number as text with eight decimals, so 0.5 becomes "0.50000000". snprintf writes at most
// 63 characters and the terminator, which means an extremely large magnitude is cut short instead
// of running past the buffer.
std::string Fixed8(double value) {
  char text[64];
  snprintf(text, sizeof text, "%.8f", value);
  return text;
}

}  // namespace

// Both pointers are kept and used by the callbacks and the navigation methods, and the destructor
// does not delete them, so the objects behind them must outlive this worker.
ROSWorker::ROSWorker(TomlWorker* config, DataWorker* store) : config_(config), store_(store) {
  logger_ = new ZtLogger("RosData");
  // The key lists and the temperature limits are loaded before Subscribe, because the array, bit
  // field and motor callbacks depend on them. The order of each list matters too: position i in
  // the list names element or bit i of the message.
  joint_keys_ = config_->GetSendParameters("JointTemperature");
  pose_feedback_keys_ = config_->GetSendParameters("PoseFeedback");
  abnormal_keys_ = config_->GetSendParameters("AbnormalStateInfo");
  motor_max_temperature_ = config_->RequireFloat(TomlWorker::Doc::kRobot, {"MOTOR_MAX_TEMPTURE"});
  motor_recover_temperature_ = config_->RequireFloat(TomlWorker::Doc::kRobot, {"MOTOR_RECOVER_TEMPTURE"});
  Subscribe();
  Advertise();
  // Creating a service client does not wait for its server, so construction does not block here.
  // Waiting happens per request, in CallSwitchMap and CallUpdateMap.
  change_map_client_ = node_.serviceClient<nav_msgs::LoadMap>("/change_map");
  map_update_client_ = node_.serviceClient<nav_msgs::UpdateMap>("/map_update_server");
  // Height by obstacle level, read through ObstacleHeight. A level without an entry gets 0.15
  // there, so leaving one out of this table is not an error.
  obstacle_heights_ = {{0, 0.15f}, {1, 0.20f},   {2, 0.15f},   {3, 0.15f},
                       {4, 0.25f}, {5, 0.15f},   {6, 0.25f},   {7, 0.25f},
                       {100, 0.25f}, {101, 0.25f}, {102, 0.25f}};
  // NavState starts at 1 and is set to 0 at the end of Init; Delete puts it back to 1.
  store_->UpdateData(kPerception, "NavState", int32_t{1});
}

void ROSWorker::Subscribe() {
  // The second parameter is generic because every callback takes its own message type, from which
  // roscpp deduces the type to subscribe to. A queue of 1 keeps just the newest message when
  // callbacks fall behind, which suits a mirror of current state. The handles are stored because a
  // subscription ends when its last handle is destroyed.
  auto add = [this](const char* topic, auto callback) {
    subscribers_.push_back(node_.subscribe(topic, 1, callback, this));
  };
  add("/odom", &ROSWorker::OdomMsgCallback);
  // Two topics feed the same Electricity key: this one carries a whole number stored as it is, the
  // next a fraction that is scaled by 100. If both are published, the later message wins.
  add("/battery/level", &ROSWorker::BatteryLevelCallback);
  add("/battery_level", &ROSWorker::BatteryLevelM27Callback);
  add("/battery/current", &ROSWorker::BatteryCurrentCallback);
  add("/robot_basic_state", &ROSWorker::MotionStatusMsgCallback);
  add("/control_mode", &ROSWorker::ControlModeMsgCallback);
  add("/error_state", &ROSWorker::ErrorStatusMsgCallback);
  add("/robot_gait_state", &ROSWorker::GaitMsgCallback);
  add("/charging_state", &ROSWorker::ChargingStatusMsgCallback);
  add("/location_status", &ROSWorker::LocationMsgCallback);
  add("/robot_velocity", &ROSWorker::SpeedMsgCallback);
  add("/mileage/current_mileage", &ROSWorker::CurrentOdomMsgCallback);
  add("/mileage/total_mileage", &ROSWorker::SumOdomMsgCallback);
  add("/run_time/current_run_time", &ROSWorker::CurrentRuntimeMsgCallback);
  add("/run_time/total_run_time", &ROSWorker::SumRuntimeMsgCallback);
  add("/move_base/global_makeplan_status", &ROSWorker::NavErrorMsgCallback);
  add("/move_base/teb_local_planner_status", &ROSWorker::NavWarningMsgCallback);
  // Without a leading slash this name is resolved in the namespace of node_, unlike the absolute
  // names around it.
  add("abnormal_state", &ROSWorker::AbnormalStateCallback);
  add("/map_update_task", &ROSWorker::MapUpdateCallback);
  add("/battery_state", &ROSWorker::BatteryDataMsgCallback);
  add("/move_base/obs_state", &ROSWorker::ObstacleStateCallback);
  add("/motor_temperature", &ROSWorker::MotorTemperatureCallback);
  // CmdControl publishes on this same topic, so commands sent by this worker come back here and
  // are mirrored like those of other nodes.
  add("/cmd_vel", &ROSWorker::CmdVelMsgCallback);
  add("/cmd_vel_corrected", &ROSWorker::CmdVelCorrectedMsgCallback);
  add("/pose_feedback", &ROSWorker::PoseFeedbackCallback);
  add("/planner_status", &ROSWorker::PlannerStatusCallback);
  add("/crawlingMode_pub", &ROSWorker::PostureStatusCallback);
  add("/lose_imu_state_pub", &ROSWorker::LoseImuCallback);
  add("/lose_leg_odom_state_pub", &ROSWorker::LoseLegOdomCallback);
  add("/lose_point_state_pub", &ROSWorker::LosePointCallback);
  add("/reloc/status", &ROSWorker::RelocationStatusCallback);
  add("/rtk_data_raw", &ROSWorker::RtkDataRawCallback);
  add("/rtk_data_fusion", &ROSWorker::RtkDataFusionCallback);
}

// Pose.

void ROSWorker::OdomMsgCallback(const nav_msgs::Odometry::ConstPtr& msg) {
  const auto& pose = msg->pose.pose;
  const double x = pose.position.x;
  // The flag and the log line change only when x turns into NaN or back, by comparison with the x
  // of the previous message. A run of NaN messages therefore warns once and does not rewrite
  // LocalizationState each time.
  if (std::isnan(x) && !std::isnan(pos_x_last_)) {
    store_->UpdateData(kPerception, "LocalizationState", int32_t{1});
    logger_->warn("定位出现nan");
  } else if (!std::isnan(x) && std::isnan(pos_x_last_)) {
    logger_->warn("定位nan恢复");
    store_->UpdateData(kPerception, "LocalizationState", int32_t{0});
  }
  // The dock flag is read again for each message, so the pose source switches with the first
  // odometry message after the flag changes. Without odometry messages neither source is written.
  if (store_->GetData(kBasic, "OnDockState").i == 1) {
    // On the pile the pose is the stored charge point.
    store_->UpdateData(kBasic, "PosX", DataAsFloat(config_->GetData("ChargePoint", "PosX")));
    store_->UpdateData(kBasic, "PosY", DataAsFloat(config_->GetData("ChargePoint", "PosY")));
    store_->UpdateData(kBasic, "PosZ", DataAsFloat(config_->GetData("ChargePoint", "PosZ")));
    store_->UpdateData(kBasic, "Yaw", DataAsFloat(config_->GetData("ChargePoint", "AngleYaw")));
    // The stored charge point supplies no tilt here, so the robot counts as level while it is on
    // the pile.
    store_->UpdateData(kBasic, "Roll", 0.0f);
    store_->UpdateData(kBasic, "Pitch", 0.0f);
  } else {
    store_->UpdateData(kBasic, "PosX", static_cast<float>(pose.position.x));
    store_->UpdateData(kBasic, "PosY", static_cast<float>(pose.position.y));
    store_->UpdateData(kBasic, "PosZ", static_cast<float>(pose.position.z));
    // tf2 takes the components in the order x, y, z, w. The angles that come out of getRPY are in
    // radians, and yaw lies between -pi and pi.
    const tf2::Quaternion q(pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w);
    double roll = 0.0, pitch = 0.0, yaw = 0.0;
    tf2::Matrix3x3(q).getRPY(roll, pitch, yaw, 1);
    store_->UpdateData(kBasic, "Roll", static_cast<float>(roll));
    store_->UpdateData(kBasic, "Pitch", static_cast<float>(pitch));
    store_->UpdateData(kBasic, "Yaw", static_cast<float>(yaw));
    // Off the pile the yaw is stored under two keys, which must be kept equal here for readers of
    // either one.
    store_->UpdateData(kBasic, "AngleYaw", static_cast<float>(yaw));
  }
  // Saved last, since the comparison above needs the previous value. The cast to float keeps a NaN
  // a NaN, so the edge test still works on the next message.
  pos_x_last_ = static_cast<float>(x);
}

// Battery and charging.

void ROSWorker::BatteryLevelCallback(const std_msgs::UInt8::ConstPtr& msg) {
  // The braces fix the stored type as int32_t and make the compiler reject a message field that
  // would not fit. The same form is used for the integer fields below.
  store_->UpdateData(kBasic, "Electricity", int32_t{msg->data});
}

void ROSWorker::BatteryLevelM27Callback(const std_msgs::Float32::ConstPtr& msg) {
  // The message carries a fraction: 0.756 becomes 75.6 and is stored as 75, without rounding up.
  const float percent = msg->data * 100.0f;
  // Truncated toward zero; a value outside int32 (or NaN) saturates instead of being undefined.
  int32_t level = 0;
  // NaN has to be tested first, because each comparison with NaN is false and it would otherwise
  // reach the cast. As a float the upper limit rounds to 2147483648, so whatever passes both range
  // tests fits in int32_t.
  if (std::isnan(percent)) level = 0;
  else if (percent >= 2147483647.0f) level = INT32_MAX;
  else if (percent <= -2147483648.0f) level = INT32_MIN;
  else level = static_cast<int32_t>(percent);
  store_->UpdateData(kBasic, "Electricity", level);
}

void ROSWorker::BatteryCurrentCallback(const std_msgs::Float32::ConstPtr& msg) {
  // The sign of the current decides the state: 0 or more stores 1, a negative current such as -2.5
  // stores 0. ChargingStatusMsgCallback writes the same key from another topic, so ChargeState
  // holds the verdict of whichever message came last.
  if (msg->data >= 0.0f) {
    if (current_charge_state_last_ == 0) logger_->info("开始充电 当前电流%fA", msg->data);
    store_->UpdateData(kBasic, "ChargeState", int32_t{1});
  } else {
    if (current_charge_state_last_ == 1) logger_->info("停止充电 当前电流%fA", msg->data);
    store_->UpdateData(kBasic, "ChargeState", int32_t{0});
  }
  // This callback and ChargingStatusMsgCallback each remember their own last state, so each logs
  // the changes seen on its own topic. The start line needs a remembered 0 and the stop line a
  // remembered 1; another value logs nothing.
  current_charge_state_last_ = store_->GetData(kBasic, "ChargeState").i;
}

void ROSWorker::ChargingStatusMsgCallback(const std_msgs::Int32::ConstPtr& msg) {
  // Here 0 means not charging, unlike the current reading above, where 0 falls on the charging
  // side.
  if (msg->data > 0) {
    if (charging_charge_state_last_ == 0) logger_->info("开始充电");
    store_->UpdateData(kBasic, "ChargeState", int32_t{1});
  } else {
    if (charging_charge_state_last_ == 1) logger_->info("停止充电");
    store_->UpdateData(kBasic, "ChargeState", int32_t{0});
  }
  charging_charge_state_last_ = store_->GetData(kBasic, "ChargeState").i;
}

void ROSWorker::BatteryDataMsgCallback(const korv_msgs::BatteryData::ConstPtr& msg) {
  const char* g = "BatteryData";
  store_->UpdateData(g, "Voltage", int32_t{msg->Voltage});
  store_->UpdateData(g, "Current", int32_t{msg->Current});
  store_->UpdateData(g, "RemainingCapacity", int32_t{msg->RemainingCapacity});
  store_->UpdateData(g, "NominalCapacity", int32_t{msg->NominalCapacity});
  store_->UpdateData(g, "Cycles", int32_t{msg->Cycles});
  store_->UpdateData(g, "ProductionDate", int32_t{msg->ProductionDate});
  store_->UpdateData(g, "BalancedLow", int32_t{msg->BalancedLow});
  store_->UpdateData(g, "BalancedHigh", int32_t{msg->BalancedHigh});
  store_->UpdateData(g, "ProtectedState", int32_t{msg->ProtectedState});
  store_->UpdateData(g, "SoftwareVersion", int32_t{msg->SoftwareVersion});
  store_->UpdateData(g, "BatteryLevel", int32_t{msg->BatteryLevel});
  store_->UpdateData(g, "MosState", int32_t{msg->MosState});
  store_->UpdateData(g, "BatteryQuantity", int32_t{msg->BatteryQuantity});
  store_->UpdateData(g, "BatteryNtc", int32_t{msg->BatteryNtc});
  // The greatest entry not above 100 (a first entry above 100 stays); no entries: nothing known,
  // the key keeps its value.
  const auto& t = msg->BatteryTemperature;
  // This return must stay behind the other battery fields, which are stored even when the message
  // brings no temperatures.
  if (t.empty()) return;
  float hottest = t[0];
  // With entries 31, 140 and 38 the loop starts from 31, skips 140 and ends at 38, which is what
  // gets stored.
  for (float entry : t) {
    if (entry > 100.0f) continue;
    if (entry > hottest) hottest = entry;
  }
  store_->UpdateData(g, "BatteryTemperature", hottest);
}

// Locomotion state.

void ROSWorker::MotionStatusMsgCallback(const std_msgs::Int32::ConstPtr& msg) {
  store_->UpdateData(kBasic, "MotionState", int32_t{msg->data});
}

void ROSWorker::ControlModeMsgCallback(const std_msgs::UInt8::ConstPtr& msg) {
  store_->UpdateData(kBasic, "ControlMode", int32_t{msg->data});
}

void ROSWorker::ErrorStatusMsgCallback(const std_msgs::UInt32::ConstPtr&) {}

void ROSWorker::GaitMsgCallback(const std_msgs::Int32::ConstPtr& msg) {
  // Both keys get the same number, so readers of Gait and of GaitState see the same gait.
  store_->UpdateData(kBasic, "Gait", int32_t{msg->data});
  store_->UpdateData(kBasic, "GaitState", int32_t{msg->data});
}

void ROSWorker::PostureStatusCallback(const std_msgs::Int32::ConstPtr& msg) {
  store_->UpdateData(kBasic, "Posture", int32_t{msg->data});
}

// Separates a short loss of location from a lasting one. Starting from 0, the first 1 logs the
// loss, and each further 1 in a row raises location_times_. The fifth of these, the sixth 1 in
// total, brings the counter to 5 and sets KeepLoss.
void ROSWorker::LocationMsgCallback(const std_msgs::Int8::ConstPtr& msg) {
  const int32_t value = msg->data;
  store_->UpdateData(kBasic, "Location", value);
  if (location_status_last_ == 0 && value == 1) {
    logger_->warn("定位丢失");
  } else if (location_status_last_ == 1 && value == 0) {
    // Clearing the counter together with KeepLoss makes the next loss count from the beginning. It
    // also makes the test for 5 below fail in this same call, so the 0 just written stays.
    location_times_ = 0;
    store_->UpdateData("Location", "KeepLoss", int32_t{0});
    logger_->info("定位恢复");
  } else if (location_status_last_ == 1 && value == 1) {
    // Counting stops at 5. The equality test below relies on that: while the loss lasts the
    // counter rests at 5, and KeepLoss is written again with each message.
    if (location_times_ <= 4) ++location_times_;
  }
  if (location_times_ == 5) store_->UpdateData("Location", "KeepLoss", int32_t{1});
  location_status_last_ = value;
}

// Velocities, distances and run times.

void ROSWorker::SpeedMsgCallback(const geometry_msgs::Twist::ConstPtr& msg) {
  // Speed is kept as text with eight decimals, while the leg speeds below are floats. The
  // temporary string from Fixed8 lives until the call has returned, so its c_str() is valid for
  // the whole call.
  store_->UpdateData(kBasic, "Speed", Fixed8(msg->linear.x).c_str());
  store_->UpdateData("MotionStateInfo", "LegSpeedX", static_cast<float>(msg->linear.x));
  store_->UpdateData("MotionStateInfo", "LegSpeedY", static_cast<float>(msg->linear.y));
  store_->UpdateData("MotionStateInfo", "LegSpeedYaw", static_cast<float>(msg->angular.z));
}

void ROSWorker::CurrentOdomMsgCallback(const std_msgs::Int32::ConstPtr& msg) {
  // The raw count is divided by 100000 and stored as text: 250000 becomes "2.50000000". The count
  // passes through a float, which holds whole numbers exactly up to 16777216; larger counts may be
  // rounded, so the last decimals are not exact.
  store_->UpdateData(kBasic, "CurOdom", Fixed8(static_cast<float>(msg->data) / 100000.0f).c_str());
}

void ROSWorker::SumOdomMsgCallback(const std_msgs::Int32::ConstPtr& msg) {
  store_->UpdateData(kBasic, "SumOdom", Fixed8(static_cast<float>(msg->data) / 100000.0f).c_str());
}

void ROSWorker::CurrentRuntimeMsgCallback(const std_msgs::Int64::ConstPtr& msg) {
  // Run times stay 64-bit all the way into the store, so long totals are not cut to 32 bits.
  store_->UpdateData(kBasic, "CurRuntime", int64_t{msg->data});
}

void ROSWorker::SumRuntimeMsgCallback(const std_msgs::Int64::ConstPtr& msg) {
  store_->UpdateData(kBasic, "SumRuntime", int64_t{msg->data});
}

// Shared by the plain and the corrected velocity topics, so the speed keys show whichever command
// arrived last. Each command also clears two status keys, whatever its speeds are, even when they
// are all zero.
void ROSWorker::MirrorVelocityCommand(const geometry_msgs::Twist& msg) {
  store_->UpdateData(kBasic, "SpeedX", static_cast<float>(msg.linear.x));
  store_->UpdateData(kBasic, "SpeedY", static_cast<float>(msg.linear.y));
  store_->UpdateData(kBasic, "SpeedYaw", static_cast<float>(msg.angular.z));
  // This Planning key is in the perception group. The planner callbacks below write a key of the
  // same name in TaskInfo, which a velocity command does not touch.
  store_->UpdateData(kPerception, "Planning", int32_t{0});
  store_->UpdateData("CheckTask", "ErrorStatus", int32_t{0});
}

void ROSWorker::CmdVelMsgCallback(const geometry_msgs::Twist::ConstPtr& msg) { MirrorVelocityCommand(*msg); }

void ROSWorker::CmdVelCorrectedMsgCallback(const geometry_msgs::Twist::ConstPtr& msg) {
  MirrorVelocityCommand(*msg);
}

// Planner and obstacle status.

void ROSWorker::NavErrorMsgCallback(const std_msgs::Int32::ConstPtr&) {
  // The content of the message is ignored: its arrival alone sets Planning to 2, and the local
  // planner topic sets 1 in the same way. The later of the two messages decides the value.
  store_->UpdateData("TaskInfo", "Planning", int32_t{2});
}

void ROSWorker::NavWarningMsgCallback(const std_msgs::Int32::ConstPtr&) {
  store_->UpdateData("TaskInfo", "Planning", int32_t{1});
}

void ROSWorker::ObstacleStateCallback(const std_msgs::Int32::ConstPtr& msg) {
  // ObsState has two writers. While the planner reports a non-zero status, PlannerStatusCallback
  // decides the value and obstacle messages are dropped, so they cannot overwrite its verdict.
  if (store_->GetData(kPerception, "PlannerStatus").i == 0)
    store_->UpdateData(kPerception, "ObsState", int32_t{msg->data});
}

void ROSWorker::PlannerStatusCallback(const std_msgs::Int32::ConstPtr& msg) {
  const int32_t value = msg->data;
  // Stored before ObsState is derived, since ObstacleStateCallback reads this key to decide
  // whether it may write.
  store_->UpdateData(kPerception, "PlannerStatus", value);
  const int32_t tasking = store_->GetData("TaskInfo", "Tasking").i;
  // These three codes count as blocked: 2004 stores ObsState 1, while 999 or 0 stores 0. A new
  // blocking code has to be added here to show up in ObsState.
  const bool blocked = value == 1102 || value == 2005 || value == 2004;
  store_->UpdateData(kPerception, "ObsState", int32_t{blocked ? 1 : 0});
  // A task in state 3 moves to 4 when the planner status changes to 999. Repeated 999 messages do
  // nothing, so a status left over from an earlier goal does not end a task that has just entered
  // state 3. GoalDone records the same state 4 when the action itself ends.
  if (tasking == 3 && planner_status_last_ != 999 && value == 999)
    store_->UpdateData("TaskInfo", "Tasking", int32_t{4});
  // Remembered whatever the task state is, so a 999 that arrives outside state 3 also counts as
  // already seen.
  planner_status_last_ = value;
}

// Arrays and bit fields named by the format document.

void ROSWorker::StoreArray(const char* group, const std::vector<std::string>& keys,
                           const std::vector<float>& values) {
  // Stops at the shorter of the two lists: with four keys and three values the fourth key keeps
  // its old value, and values beyond the last key are dropped.
  for (size_t i = 0; i < keys.size() && i < values.size(); ++i) store_->UpdateData(group, keys[i], values[i]);
}

void ROSWorker::MotorTemperatureCallback(const std_msgs::Float32MultiArray::ConstPtr& msg) {
  // Starting from 0 means that readings below zero are judged as 0. A NaN reading is stored under
  // its joint key but cannot become the hottest, since the comparison with it is false.
  float hottest = 0.0f;
  for (size_t i = 0; i < joint_keys_.size() && i < msg->data.size(); ++i) {
    const float t = msg->data[i];
    store_->UpdateData("JointTemperature", joint_keys_[i], t);
    store_->UpdateData(kBasic, "MotorTemperature", t);
    if (t > hottest) hottest = t;
  }
  const double judged = hottest;
  // Two limits keep MotorState from flickering. If they were 90 and 70, a hottest joint at 92
  // would set 1, cooling to 80 would leave it at 1, and 68 would set 0. The recover limit must
  // stay below the maximum for this gap to exist.
  if (judged >= motor_max_temperature_) {
    store_->UpdateData(kBasic, "MotorState", int32_t{1});
  } else if (judged <= motor_recover_temperature_) {
    store_->UpdateData(kBasic, "MotorState", int32_t{0});
  }
}

void ROSWorker::PoseFeedbackCallback(const std_msgs::Float32MultiArray::ConstPtr& msg) {
  StoreArray("PoseFeedback", pose_feedback_keys_, msg->data);
}

void ROSWorker::AbnormalStateCallback(const std_msgs::UInt32::ConstPtr& msg) {
  // Bit i belongs to key i, counted from the lowest bit: a value of 5 (binary 101) stores 1 for
  // the first and third keys and 0 for the others. Reordering the configured keys changes which
  // bit each one shows.
  for (size_t i = 0; i < abnormal_keys_.size(); ++i) {
    // Only 32 bits exist: keys past bit 31 read 0 (a shift by 32 or more would be undefined).
    const uint32_t bit = i < 32 ? (msg->data >> i) & 1u : 0u;
    store_->UpdateData("AbnormalStateInfo", abnormal_keys_[i], bit);
  }
}

// Map update, terrain-map health, relocation.

void ROSWorker::MapUpdateCallback(const std_msgs::Int8::ConstPtr& msg) {
  store_->UpdateData(kBasic, "MapUpdateState", int32_t{msg->data});
}

void ROSWorker::LoseImuCallback(const std_msgs::Int32::ConstPtr& msg) {
  store_->UpdateData(kPerception, "VMapLoseImu", int32_t{msg->data});
}

void ROSWorker::LoseLegOdomCallback(const std_msgs::Int32::ConstPtr& msg) {
  store_->UpdateData(kPerception, "VMapLoseLegOdom", int32_t{msg->data});
}

void ROSWorker::LosePointCallback(const std_msgs::Int32::ConstPtr& msg) {
  store_->UpdateData(kPerception, "VMapLosePoint", int32_t{msg->data});
}

void ROSWorker::RelocationStatusCallback(const std_msgs::Int8::ConstPtr& msg) {
  const int32_t value = msg->data;
  // The previous status is written next to the new one, so a reader can see the transition: after
  // 3 and then 5, StatusLast is 3 and Status is 5. The member is updated at the end, once it has
  // been stored and compared.
  store_->UpdateData("Relocation", "StatusLast", relocation_status_last_);
  store_->UpdateData("Relocation", "Status", value);
  // Set to 1 with each report and not cleared here, so code that wants to notice a fresh report
  // has to reset it beforehand.
  store_->UpdateData("Relocation", "CallbackStatus", int32_t{1});
  if (relocation_status_last_ != 5 && value == 5) logger_->info("盲走重定位");
  relocation_status_last_ = value;
}

// RTK records. Coordinates and times keep their double precision in the store.

void ROSWorker::RtkDataRawCallback(const nav_msgs::GPYBM::ConstPtr& msg) {
  const char* g = "RTKDataRaw";
  // The two text fields of this record, SerialNO and StationID, are handed over as C strings. The
  // message is held by msg during the callback, so the pointers stay valid for each call.
  store_->UpdateData(g, "SerialNO", msg->SerialNO.c_str());
  store_->UpdateData(g, "UTC", msg->UTC);
  store_->UpdateData(g, "Longitude", msg->Longitude);
  store_->UpdateData(g, "Latitude", msg->Latitude);
  store_->UpdateData(g, "ElpHeight", msg->ElpHeight);
  store_->UpdateData(g, "Yaw", msg->Yaw);
  store_->UpdateData(g, "Pitch", msg->Pitch);
  store_->UpdateData(g, "Rolling", msg->Rolling);
  store_->UpdateData(g, "VelocityNorth", msg->VelocityNorth);
  store_->UpdateData(g, "VelocityEast", msg->VelocityEast);
  store_->UpdateData(g, "VelocityDown", msg->VelocityDown);
  store_->UpdateData(g, "VelocityGround", msg->VelocityGround);
  store_->UpdateData(g, "CoordinateNorthing", msg->CoordinateNorthing);
  store_->UpdateData(g, "CoordinateEasting", msg->CoordinateEasting);
  store_->UpdateData(g, "NorthDistance", msg->NorthDistance);
  store_->UpdateData(g, "EastDistance", msg->EastDistance);
  store_->UpdateData(g, "PositionIndicator", uint32_t{msg->PositionIndicator});
  store_->UpdateData(g, "HeadingIndicator", uint32_t{msg->HeadingIndicator});
  store_->UpdateData(g, "SVn", uint32_t{msg->SVn});
  store_->UpdateData(g, "DiffAge", int32_t{msg->DiffAge});
  store_->UpdateData(g, "StationID", msg->StationID.c_str());
  store_->UpdateData(g, "BaselineLength", msg->BaselineLength);
  store_->UpdateData(g, "SolutionSv", uint32_t{msg->SolutionSv});
}

// The odometry message serves as a container here: position carries longitude, latitude and
// height, not metres along x, y and z.
void ROSWorker::RtkDataFusionCallback(const nav_msgs::Odometry::ConstPtr& msg) {
  const char* g = "RTKDataFusion";
  const auto& p = msg->pose.pose;
  const auto& t = msg->twist.twist;
  store_->UpdateData(g, "Longitude", static_cast<float>(p.position.x));
  store_->UpdateData(g, "Latitude", static_cast<float>(p.position.y));
  store_->UpdateData(g, "ElpHeight", static_cast<float>(p.position.z));
  // The orientation fields x, y and z are taken directly as roll, pitch and yaw. They are not
  // treated as a quaternion, so the conversion in OdomMsgCallback must not be applied here, and w
  // is not read.
  store_->UpdateData(g, "Rolling", static_cast<float>(p.orientation.x));
  store_->UpdateData(g, "Pitch", static_cast<float>(p.orientation.y));
  store_->UpdateData(g, "Yaw", static_cast<float>(p.orientation.z));
  store_->UpdateData(g, "LinearVelocityX", static_cast<float>(t.linear.x));
  store_->UpdateData(g, "LinearVelocityY", static_cast<float>(t.linear.y));
  store_->UpdateData(g, "LinearVelocityZ", static_cast<float>(t.linear.z));
  store_->UpdateData(g, "AngularVelocityX", static_cast<float>(t.angular.x));
  store_->UpdateData(g, "AngularVelocityY", static_cast<float>(t.angular.y));
  store_->UpdateData(g, "AngularVelocityZ", static_cast<float>(t.angular.z));
}
