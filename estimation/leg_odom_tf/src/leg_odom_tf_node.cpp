// leg_odom_tf_node: broadcasts "leg_odom" -> "base_link" at the IMU's rate, with the leg
// odometry's last position and the IMU's orientation.
#include <geometry_msgs/TransformStamped.h>
#include <nav_msgs/Odometry.h>
#include <ros/ros.h>
#include <sensor_msgs/Imu.h>
#include <tf/transform_broadcaster.h>

#include <cmath>

namespace {

// Only the position is used; written and read on the single spin thread.
nav_msgs::Odometry odomMsg_;

void leg_odom_callback(const nav_msgs::Odometry::ConstPtr& msg) {
  odomMsg_.pose.pose.position = msg->pose.pose.position;
}

void imu_callback(const sensor_msgs::Imu::ConstPtr& msg, tf::TransformBroadcaster* broadcaster) {
  const auto& q = msg->orientation;
  const double norm = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  // A zero (or broken) quaternion is no rotation at all: send nothing rather than a bad frame.
  if (!(norm > 1e-9) || !std::isfinite(norm)) return;
  geometry_msgs::TransformStamped t;
  t.header.stamp = msg->header.stamp;
  t.header.frame_id = "leg_odom";
  t.child_frame_id = "base_link";
  t.transform.translation.x = odomMsg_.pose.pose.position.x;
  t.transform.translation.y = odomMsg_.pose.pose.position.y;
  t.transform.translation.z = odomMsg_.pose.pose.position.z;
  t.transform.rotation.x = q.x / norm;
  t.transform.rotation.y = q.y / norm;
  t.transform.rotation.z = q.z / norm;
  t.transform.rotation.w = q.w / norm;
  broadcaster->sendTransform(t);
}

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "leg_odom_tf_node");
  ros::NodeHandle nh;
  tf::TransformBroadcaster broadcaster;
  ros::Subscriber imu = nh.subscribe<sensor_msgs::Imu>(
      "/imu/data", 1, [&broadcaster](const sensor_msgs::Imu::ConstPtr& m) { imu_callback(m, &broadcaster); });
  ros::Subscriber odom = nh.subscribe("/leg_odom", 1, leg_odom_callback);
  ros::spin();
  return 0;
}
