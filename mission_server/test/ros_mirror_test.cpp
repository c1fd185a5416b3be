// ROSWorker's state mirror: every topic through a real master into the store, and the
// callbacks' memory (changes, counts, hysteresis) driven message by message.
#include <gtest/gtest.h>

#include <cmath>

#include <json/reader.h>

#include "bridge_fixture.h"
#include "mission_server/bridge/ros_worker.h"
#include "test_doubles/fake_nav_stack.h"

using test_doubles::ScriptedPublisher;
using test_doubles::WaitFor;

namespace {

// Checks that robot messages land under the right group and key of the store, and that callbacks
// which remember earlier messages react correctly to changes and repeats. The first test publishes
// through a real master and polls the store, because delivery is asynchronous; the others call the
// worker's callbacks directly and read the result on the next line. Each test gets a new
// configuration, store and worker, but within one test the callbacks' memory carries over, so the
// order of messages matters.
template <typename M>
boost::shared_ptr<M> Msg() {
  return boost::make_shared<M>();
}

// M is named by the caller and V is deduced. The value is converted to the type of M's data field
// on assignment, so an int passed for an Int8 message must fit.
template <typename M, typename V>
boost::shared_ptr<const M> Data(V value) {
  auto m = boost::make_shared<M>();
  m->data = value;
  return m;
}

// The layout stays empty, so a callback fed this way has to take the number of readings from data
// itself.
boost::shared_ptr<const std_msgs::Float32MultiArray> Array(std::vector<float> values) {
  auto m = boost::make_shared<std_msgs::Float32MultiArray>();
  m->data = std::move(values);
  return m;
}

class MirrorTest : public ::testing::Test {
 protected:
  // conf is declared before worker, so the configuration and store exist before their raw pointers
  // are passed and outlive the worker. Init is not called in these tests: the mirror has to work
  // from construction alone.
  MirrorTest() : worker(conf.config.get(), conf.store.get()) {}
  BridgeConf conf;
  ROSWorker worker;
};

// Where one message fills several keys, one key is polled and the rest are read at once, so the
// polled key must not become visible before the others.
TEST_F(MirrorTest, EveryTopicLandsInTheStore) {
  ScriptedPublisher pub;
  DataWorker& s = *conf.store;
  // The type of the expected argument picks the DataValue field: a literal decays to const char*
  // and is compared with s, a double with f, an int with i. A double is narrowed first, because
  // 0.3f is not equal to 0.3. On a time-out the right side of || records a failure naming the key
  // and yields false, so the test goes on.
  auto wait = [&](const char* g, const char* k, auto expected) {
    return WaitFor([&] {
      DataValue v = s.GetData(g, k);
      if constexpr (std::is_same_v<decltype(expected), const char*>) return v.s == expected;
      else if constexpr (std::is_floating_point_v<decltype(expected)>) return v.f == static_cast<float>(expected);
      else return v.i == static_cast<int32_t>(expected);
    }) || (ADD_FAILURE() << g << "/" << k, false);
  };

  nav_msgs::Odometry odom;
  odom.pose.pose.position.x = 1.5;
  odom.pose.pose.position.y = -2.0;
  odom.pose.pose.orientation.z = 0.7071068;
  // Equal z and w make a quarter turn about z: 2 * atan2(0.7071068, 0.7071068) = 1.5707964, with
  // no roll.
  odom.pose.pose.orientation.w = 0.7071068;
  ASSERT_TRUE(pub.Send("/odom", odom));
  wait("BasicStateInfo", "PosX", 1.5);
  EXPECT_NEAR(conf.Float("BasicStateInfo", "Yaw"), 1.5707964f, 1e-5);
  EXPECT_NEAR(conf.Float("BasicStateInfo", "AngleYaw"), 1.5707964f, 1e-5);
  EXPECT_NEAR(conf.Float("BasicStateInfo", "Roll"), 0.0f, 1e-6);

  std_msgs::UInt8 u8;
  u8.data = 77;
  pub.Send("/battery/level", u8);
  wait("BasicStateInfo", "Electricity", 77);
  std_msgs::Float32 f32;
  // A fraction here, unlike the whole percent 77 above: 0.456 * 100 = 45.6 is cut to 45, not
  // rounded to 46. Both topics write the same key.
  f32.data = 0.456f;
  pub.Send("/battery_level", f32);
  wait("BasicStateInfo", "Electricity", 45);
  f32.data = 0.0f;
  pub.Send("/battery/current", f32);
  wait("BasicStateInfo", "ChargeState", 1);
  std_msgs::Int32 i32;
  i32.data = 0;
  pub.Send("/charging_state", i32);
  wait("BasicStateInfo", "ChargeState", 0);

  struct IntTopic {
    const char* topic;
    int value;
    const char* group;
    const char* key;
  };
  const IntTopic ints[] = {{"/robot_basic_state", 3, "BasicStateInfo", "MotionState"},
                           {"/robot_gait_state", 6, "BasicStateInfo", "GaitState"},
                           {"/crawlingMode_pub", -1, "BasicStateInfo", "Posture"},
                           {"/move_base/obs_state", 1, "PerceptionStateInfo", "ObsState"},
                           {"/lose_imu_state_pub", 1, "PerceptionStateInfo", "VMapLoseImu"},
                           {"/lose_leg_odom_state_pub", 2, "PerceptionStateInfo", "VMapLoseLegOdom"},
                           {"/lose_point_state_pub", 3, "PerceptionStateInfo", "VMapLosePoint"},
                           {"/move_base/global_makeplan_status", 9, "TaskInfo", "Planning"},
                           {"/planner_status", 2005, "PerceptionStateInfo", "PlannerStatus"}};
  for (const IntTopic& t : ints) {
    i32.data = t.value;
    ASSERT_TRUE(pub.Send(t.topic, i32)) << t.topic;
    // Planning is the one row whose stored value differs from the one sent: 9 becomes 2.
    wait(t.group, t.key, t.value == 9 ? 2 : t.value);
  }
  EXPECT_EQ(conf.Int("BasicStateInfo", "Gait"), 6);
  EXPECT_EQ(conf.Int("PerceptionStateInfo", "ObsState"), 1);  // from the planner's 2005
  // i32 still holds 2005 from the table's last row, so reordering the table changes what is sent
  // here. Planning was 2, so waiting for 1 cannot succeed early.
  pub.Send("/move_base/teb_local_planner_status", i32);
  wait("TaskInfo", "Planning", 1);
  // 12345 / 100000 = 0.12345, kept as text with eight decimals.
  i32.data = 12345;
  pub.Send("/mileage/total_mileage", i32);
  wait("BasicStateInfo", "SumOdom", "0.12345000");
  pub.Send("/mileage/current_mileage", i32);
  wait("BasicStateInfo", "CurOdom", "0.12345000");
  std_msgs::Int64 i64;
  // Larger than an int32 can hold (2147483647), so the int32 comparison in wait cannot check it;
  // the snapshot text is searched instead, including the spaces around the colon.
  i64.data = 5000000000LL;
  pub.Send("/run_time/total_run_time", i64);
  pub.Send("/run_time/current_run_time", i64);
  ASSERT_TRUE(WaitFor([&] { return s.GetSnapshotText().find("\"SumRuntime\" : 5000000000") != std::string::npos &&
                                   s.GetSnapshotText().find("\"CurRuntime\" : 5000000000") != std::string::npos; }));
  u8.data = 1;
  pub.Send("/control_mode", u8);
  wait("BasicStateInfo", "ControlMode", 1);
  std_msgs::UInt32 u32;
  // Bits 0, 2 and 31 are set and bit 1 is clear. Bit 31 is the sign bit of an int32, so expecting
  // 1 there would catch a signed shift that yields -1.
  u32.data = 0x80000005u;
  pub.Send("/error_state", u32);
  ASSERT_TRUE(pub.Send("abnormal_state", u32));
  wait("AbnormalStateInfo", "AbnormalBit31", 1);
  EXPECT_EQ(conf.Int("AbnormalStateInfo", "AbnormalBit0"), 1);
  EXPECT_EQ(conf.Int("AbnormalStateInfo", "AbnormalBit1"), 0);
  EXPECT_EQ(conf.Int("AbnormalStateInfo", "AbnormalBit2"), 1);
  std_msgs::Int8 i8;
  i8.data = 2;
  pub.Send("/map_update_task", i8);
  wait("BasicStateInfo", "MapUpdateState", 2);
  pub.Send("/location_status", i8);
  wait("BasicStateInfo", "Location", 2);
  i8.data = 5;
  pub.Send("/reloc/status", i8);
  wait("Relocation", "Status", 5);
  EXPECT_EQ(conf.Int("Relocation", "CallbackStatus"), 1);

  geometry_msgs::Twist twist;
  twist.linear.x = -0.1;
  twist.linear.y = 0.2;
  twist.angular.z = 0.3;
  pub.Send("/robot_velocity", twist);
  // Speed is text holding the signed x component; the magnitude of (-0.1, 0.2) would be 0.2236.
  wait("BasicStateInfo", "Speed", "-0.10000000");
  EXPECT_FLOAT_EQ(conf.Float("MotionStateInfo", "LegSpeedYaw"), 0.3f);
  // Planted so that the 0 expected below can only come from the velocity callback clearing it.
  s.UpdateData("CheckTask", "ErrorStatus", int32_t{0xA34D});
  pub.Send("/cmd_vel_corrected", twist);
  wait("BasicStateInfo", "SpeedYaw", 0.3);
  EXPECT_EQ(conf.Int("CheckTask", "ErrorStatus"), 0);
  // Both velocity topics write SpeedYaw; with 0.3 left in place the next wait would pass before
  // the message arrived.
  twist.angular.z = 0.4;
  pub.Send("/cmd_vel", twist);
  wait("BasicStateInfo", "SpeedYaw", 0.4);

  std_msgs::Float32MultiArray array;
  array.data = {40.0f, 72.5f, 80.0f};
  pub.Send("/motor_temperature", array);
  wait("JointTemperature", "FLKnee", 80.0);
  EXPECT_EQ(conf.Int("BasicStateInfo", "MotorState"), 1);
  array.data = {0.1f, 0.2f, 0.3f, 1.0f, 2.0f, 3.0f};
  pub.Send("/pose_feedback", array);
  wait("PoseFeedback", "PosZ", 3.0);

  korv_msgs::BatteryData battery;
  battery.Voltage = 52000;
  battery.Current = -1500;
  battery.BatteryNtc = 4;
  // 120 is passed over although it is the greatest, which leaves 35.
  battery.BatteryTemperature = {30.0f, 120.0f, 35.0f};
  ASSERT_TRUE(pub.Send("/battery_state", battery));
  wait("BatteryData", "BatteryTemperature", 35.0);
  EXPECT_EQ(conf.Int("BatteryData", "Voltage"), 52000);
  EXPECT_EQ(conf.Int("BatteryData", "Current"), -1500);
  EXPECT_EQ(conf.Int("BatteryData", "BatteryNtc"), 4);

  nav_msgs::GPYBM rtk;
  rtk.SerialNO = "RTK-7";
  rtk.UTC = 123456.789012;
  rtk.Latitude = 31.123456789012;
  rtk.Longitude = 121.987654321098;
  rtk.CoordinateNorthing = 3445678.123456;
  rtk.DiffAge = -3;
  rtk.SVn = 21;
  rtk.StationID = "S1";
  rtk.Rolling = 0.5;
  ASSERT_TRUE(pub.Send("/rtk_data_raw", rtk));
  wait("RTKDataRaw", "StationID", "S1");
  EXPECT_EQ(conf.Text("RTKDataRaw", "SerialNO"), "RTK-7");
  EXPECT_EQ(conf.Int("RTKDataRaw", "DiffAge"), -3);
  EXPECT_EQ(conf.Int("RTKDataRaw", "SVn"), 21);
  // Coordinates keep their double precision in the store.
  Json::Value doc;
  // A float keeps about seven digits and would turn this latitude into roughly 31.123457, so the
  // values are read as doubles from the JSON snapshot.
  ASSERT_TRUE(Json::Reader().parse(s.GetSnapshotText(), doc));
  EXPECT_DOUBLE_EQ(doc["RTKDataRaw"]["Latitude"].asDouble(), 31.123456789012);
  EXPECT_DOUBLE_EQ(doc["RTKDataRaw"]["Longitude"].asDouble(), 121.987654321098);
  EXPECT_DOUBLE_EQ(doc["RTKDataRaw"]["UTC"].asDouble(), 123456.789012);
  EXPECT_DOUBLE_EQ(doc["RTKDataRaw"]["CoordinateNorthing"].asDouble(), 3445678.123456);

  nav_msgs::Odometry fusion;
  fusion.pose.pose.position.x = 121.5;
  // Unlike in /odom, this field is stored as Yaw directly, without a quaternion conversion.
  fusion.pose.pose.orientation.z = 0.25;
  fusion.twist.twist.angular.z = -0.5;
  pub.Send("/rtk_data_fusion", fusion);
  wait("RTKDataFusion", "AngularVelocityZ", -0.5);
  EXPECT_FLOAT_EQ(conf.Float("RTKDataFusion", "Longitude"), 121.5f);
  EXPECT_FLOAT_EQ(conf.Float("RTKDataFusion", "Yaw"), 0.25f);
}

// The checks read the stored state: a repeated NaN keeps 1, and the first valid position brings
// back 0.
TEST_F(MirrorTest, NanPositionIsReportedOnceEachWay) {
  const double xs[] = {1.0, NAN, NAN, 2.0};
  const int states[] = {0, 1, 1, 0};
  for (int i = 0; i < 4; ++i) {
    auto odom = Msg<nav_msgs::Odometry>();
    odom->pose.pose.position.x = xs[i];
    odom->pose.pose.orientation.w = 1.0;
    worker.OdomMsgCallback(odom);
    EXPECT_EQ(conf.Int("PerceptionStateInfo", "LocalizationState"), states[i]) << i;
  }
  // On the pile the pose is the stored charge point; AngleYaw stays.
  conf.config->SetData("ChargePoint", {{"PosX", 4.5}, {"PosY", -1.0}, {"PosZ", 0.0}, {"AngleYaw", 3.0}});
  conf.store->UpdateData("BasicStateInfo", "OnDockState", int32_t{1});
  // 0.75 differs from the charge point's 3.0 and from the message's yaw of 0, just as 4.5 differs
  // from 9.0, so each expected value has a single possible source.
  conf.store->UpdateData("BasicStateInfo", "AngleYaw", 0.75f);
  auto odom = Msg<nav_msgs::Odometry>();
  odom->pose.pose.position.x = 9.0;
  odom->pose.pose.orientation.w = 1.0;
  worker.OdomMsgCallback(odom);
  EXPECT_FLOAT_EQ(conf.Float("BasicStateInfo", "PosX"), 4.5f);
  EXPECT_FLOAT_EQ(conf.Float("BasicStateInfo", "Yaw"), 3.0f);
  EXPECT_FLOAT_EQ(conf.Float("BasicStateInfo", "AngleYaw"), 0.75f);
}

TEST_F(MirrorTest, CallbackMemory) {
  // Six lost reports in a row set KeepLoss at the seventh message; recovery clears it.
  const int location[] = {0, 1, 1, 1, 1, 1, 1};
  for (int i = 0; i < 7; ++i) {
    worker.LocationMsgCallback(Data<std_msgs::Int8>(location[i]));
    // Looking at the tag instead of the value also catches a KeepLoss written too early as 0.
    EXPECT_EQ(conf.store->GetData("Location", "KeepLoss").tag, i < 6 ? DataValue::kAbsent : DataValue::kInteger) << i;
  }
  EXPECT_EQ(conf.Int("Location", "KeepLoss"), 1);
  worker.LocationMsgCallback(Data<std_msgs::Int8>(0));
  EXPECT_EQ(conf.Int("Location", "KeepLoss"), 0);

  // The planner's 999 ends a running goal once; not a goal being prepared.
  conf.store->UpdateData("TaskInfo", "Tasking", int32_t{3});
  worker.PlannerStatusCallback(Data<std_msgs::Int32>(999));
  EXPECT_EQ(conf.Int("TaskInfo", "Tasking"), 4);
  // No other planner status comes in between, so the second 999 is a repeat and must leave this
  // new goal running.
  conf.store->UpdateData("TaskInfo", "Tasking", int32_t{3});
  worker.PlannerStatusCallback(Data<std_msgs::Int32>(999));
  EXPECT_EQ(conf.Int("TaskInfo", "Tasking"), 3);
  conf.store->UpdateData("TaskInfo", "Tasking", int32_t{2});
  // The 0 makes the following 999 a change again. Without it the 999 would be ignored as a repeat,
  // and the check on a goal being prepared would prove nothing.
  worker.PlannerStatusCallback(Data<std_msgs::Int32>(0));
  worker.PlannerStatusCallback(Data<std_msgs::Int32>(999));
  EXPECT_EQ(conf.Int("TaskInfo", "Tasking"), 2);
  // While the planner reports a code, the obstacle topic does not touch ObsState.
  worker.PlannerStatusCallback(Data<std_msgs::Int32>(1102));
  // This 0 would clear ObsState if the planner's 1102 did not take precedence.
  worker.ObstacleStateCallback(Data<std_msgs::Int32>(0));
  EXPECT_EQ(conf.Int("PerceptionStateInfo", "ObsState"), 1);

  // Motor temperature hysteresis between 65 and 75 (robot document).
  worker.MotorTemperatureCallback(Array({40.0f, 76.0f, 55.0f}));
  // The state follows the 76.0, above the upper limit, while the stored MotorTemperature is 55.0
  // and not the greatest reading.
  EXPECT_EQ(conf.Int("BasicStateInfo", "MotorState"), 1);
  EXPECT_FLOAT_EQ(conf.Float("BasicStateInfo", "MotorTemperature"), 55.0f);
  // 70 lies between the limits and keeps the state at 1; the next reading shows that exactly 65 is
  // low enough to clear it.
  worker.MotorTemperatureCallback(Array({70.0f}));
  EXPECT_EQ(conf.Int("BasicStateInfo", "MotorState"), 1);
  worker.MotorTemperatureCallback(Array({65.0f}));
  EXPECT_EQ(conf.Int("BasicStateInfo", "MotorState"), 0);
  // A short array fills only the leading keys; an empty one none (and judges 0.0).
  EXPECT_FLOAT_EQ(conf.Float("JointTemperature", "FLHipY"), 76.0f);
  // FLHipX keeps the 65.0 of the last one-value array: missing readings leave a key alone instead
  // of zeroing it.
  worker.MotorTemperatureCallback(Array({}));
  EXPECT_FLOAT_EQ(conf.Float("JointTemperature", "FLHipX"), 65.0f);
  worker.PoseFeedbackCallback(Array({0.5f}));
  EXPECT_FLOAT_EQ(conf.Float("PoseFeedback", "Roll"), 0.5f);
  EXPECT_EQ(conf.store->GetData("PoseFeedback", "Pitch").tag, DataValue::kAbsent);

  // Battery temperatures: the greatest not above 100, a first entry above 100 stays; an empty
  // list leaves the key as it was.
  auto battery = Msg<korv_msgs::BatteryData>();
  // The first entry is the starting value of the search, so 150 stays and 30 does not beat it.
  battery->BatteryTemperature = {150.0f, 30.0f};
  worker.BatteryDataMsgCallback(battery);
  EXPECT_FLOAT_EQ(conf.Float("BatteryData", "BatteryTemperature"), 150.0f);
  battery->BatteryTemperature.clear();
  worker.BatteryDataMsgCallback(battery);
  EXPECT_FLOAT_EQ(conf.Float("BatteryData", "BatteryTemperature"), 150.0f);

  // Relocation: StatusLast is the previous status.
  worker.RelocationStatusCallback(Data<std_msgs::Int8>(0));
  // The 5 in the middle tells the previous status (5) from the first one (0).
  worker.RelocationStatusCallback(Data<std_msgs::Int8>(5));
  worker.RelocationStatusCallback(Data<std_msgs::Int8>(1));
  EXPECT_EQ(conf.Int("Relocation", "StatusLast"), 5);
  EXPECT_EQ(conf.Int("Relocation", "Status"), 1);

  // Battery fraction far outside 0..1 saturates instead of overflowing.
  worker.BatteryLevelM27Callback(Data<std_msgs::Float32>(1e30f));
  EXPECT_EQ(conf.Int("BasicStateInfo", "Electricity"), INT32_MAX);
}

}  // namespace
