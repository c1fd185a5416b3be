// The system's own ROS types must carry the checksums that their peers outside the system declare.
#include <gtest/gtest.h>

#include <charge/BatteryData.h>
#include <charge/CustomMsg.h>
#include <charge/charge_srv.h>
#include <grid_map_msgs/GridMap.h>
#include <imu_driver/ImuDriverCmdResp.h>
#include <korv_msgs/BatteryData.h>
#include <livox_ros_driver2/CustomMsg.h>
#include <nav_msgs/GPYBM.h>
#include <nav_msgs/GetMapAction.h>
#include <nav_msgs/LoadMap.h>
#include <nav_msgs/MoveBaseAction.h>
#include <nav_msgs/MoveBaseDirectLineAction.h>
#include <nav_msgs/Odometry.h>
#include <nav_msgs/UpdateMap.h>
#include <reflector_segmenter/CustomMsg.h>

using ros::message_traits::MD5Sum;
using ros::message_traits::md5sum;

// roscpp refuses a connection when the checksums of the two ends differ, so a copied definition
// can talk to the driver only while its checksum is identical. Editing a field in one copy breaks
// this.
TEST(MsgChecksums, LidarFrameCopiesMatchTheDriver) {
  const std::string driver = "e4d6829bdfe657cb6c21a746c86b21a6";
  EXPECT_EQ(md5sum<livox_ros_driver2::CustomMsg>(), driver);
  EXPECT_EQ(md5sum<charge::CustomMsg>(), driver);
  EXPECT_EQ(md5sum<reflector_segmenter::CustomMsg>(), driver);
}

TEST(MsgChecksums, CommandServices) {
  // The service trait returns a C string; wrapping it makes the comparison one of text, not of
  // addresses. Both services share one checksum, so a client built with either type can call a
  // server of the other.
  EXPECT_EQ(std::string(ros::service_traits::md5sum<charge::charge_srv>()), "2696de195e037a6fce295a2d76bdbcf4");
  EXPECT_EQ(std::string(ros::service_traits::md5sum<nav_msgs::UpdateMap>()), "2696de195e037a6fce295a2d76bdbcf4");
}

TEST(MsgChecksums, StockNavTypesUnchanged) {
  // The checksums of the stock nav_msgs definitions.
  EXPECT_EQ(md5sum<nav_msgs::Odometry>(), "cd5e73d190d741a2f92e81eda573aca7");
  EXPECT_EQ(std::string(ros::service_traits::md5sum<nav_msgs::LoadMap>()), "22e647fdfbe3b23c8c9f419908afaebd");
  EXPECT_EQ(md5sum<nav_msgs::GetMapAction>(), "e611ad23fbf237c031b7536416dc7cd7");
}

TEST(MsgChecksums, HandDeclaredRecords) {
  EXPECT_EQ(md5sum<korv_msgs::BatteryData>(), "8a8467ba282ceca6104334e04df944ec");
  EXPECT_EQ(md5sum<charge::BatteryData>(), "8a8467ba282ceca6104334e04df944ec");
  EXPECT_EQ(md5sum<nav_msgs::GPYBM>(), "68fc0d62d1210edbeae4cd44936b7a3d");
  // A copy: EXPECT_EQ binds a reference, and the trait's constant is declared, never defined.
  EXPECT_EQ(uint64_t{MD5Sum<nav_msgs::GPYBM>::static_value1}, 0x68fc0d62d1210edbULL);
}

TEST(MsgChecksums, WireLayoutOfHandDeclaredRecords) {
  korv_msgs::BatteryData b;
  b.BatteryTemperature = {21.5f, 22.0f};
  // 9 uint16/int16, 5 uint8, array length and two floats.
  EXPECT_EQ(ros::serialization::serializationLength(b), 9u * 2 + 5 + 4 + 2 * 4);
  nav_msgs::GPYBM g;
  g.SerialNO = "ab";
  g.StationID = "c";
  // 2 strings, 16 float64, 4 uint32 and 1 int32.
  EXPECT_EQ(ros::serialization::serializationLength(g), (4u + 2) + (4 + 1) + 16 * 8 + 5 * 4);
}

TEST(MsgChecksums, DirectLineGoalCarriesTheBackwardFlagAfterThePose) {
  nav_msgs::MoveBaseDirectLineGoal goal;
  goal.target_pose.header.frame_id = "map";
  goal.is_backward_mode = true;
  // A ROS bool takes one byte whatever its value. The frame name counts on both sides and cancels
  // out.
  EXPECT_EQ(ros::serialization::serializationLength(goal),
            ros::serialization::serializationLength(goal.target_pose) + 1);
  nav_msgs::MoveBaseGoal plain;
  // The ordinary goal is the pose alone, so an extra field slipping into it would show up here.
  EXPECT_EQ(ros::serialization::serializationLength(plain),
            ros::serialization::serializationLength(plain.target_pose));
}
