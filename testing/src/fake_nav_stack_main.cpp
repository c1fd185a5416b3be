// fake_nav_stack: the navigation stack's side for tests of the whole mission server. Serves both
// move actions (goals succeed), the map services and the six reconfiguration services, and
// publishes a fixed pose on "/odom" and a battery level on "/battery/level" at 10 Hz, until
// SIGTERM or SIGINT.
#include <std_msgs/UInt8.h>
#include <nav_msgs/Odometry.h>

#include "test_doubles/fake_nav_stack.h"

int main(int argc, char** argv) {
  ros::init(argc, argv, "fake_nav_stack");
  ros::NodeHandle node;
  test_doubles::FakeMoveBase move_base("move_base");
  test_doubles::FakeDirectLine direct_line("move_base_direct_line");
  test_doubles::FakeMapServices maps;
  test_doubles::FakeReconfigureServices reconfigure;
  ros::Publisher odom = node.advertise<nav_msgs::Odometry>("/odom", 1);
  ros::Publisher level = node.advertise<std_msgs::UInt8>("/battery/level", 1);
  nav_msgs::Odometry pose;
  pose.pose.pose.position.x = 1.25;
  pose.pose.pose.position.y = -0.5;
  pose.pose.pose.orientation.z = 0.7071068;
  pose.pose.pose.orientation.w = 0.7071068;
  std_msgs::UInt8 percent;
  percent.data = 66;
  ros::Rate rate(10);
  while (ros::ok()) {
    odom.publish(pose);
    level.publish(percent);
    rate.sleep();
  }
  return 0;
}
