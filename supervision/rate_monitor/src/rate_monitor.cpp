// rate_monitor: logs an error whenever the IMU, leg-odometry or lidar stream has been silent for a
// whole checking period. Only messages are counted; their content is not looked at.
#include <mutex>
#include <string>
#include <unordered_map>

#include <geometry_msgs/PoseWithCovarianceStamped.h>
#include <livox_ros_driver2/CustomMsg.h>
#include <ros/ros.h>
#include <sensor_msgs/Imu.h>

namespace {

constexpr const char* kLogger = "ros.rate_watch";
constexpr double kRepeatSeconds = 0.15;  // least gap between two "late" lines of the IMU or leg odometry

// Messages per stream since its last check, and when each stream was last reported late.
std::unordered_map<std::string, int> messageCounts;
std::unordered_map<std::string, double> lastPrintTime;
std::mutex countMutex;

void count(const char* key) {
  std::lock_guard<std::mutex> lock(countMutex);
  messageCounts[key] += 1;
}

void imuCallback(const sensor_msgs::Imu::ConstPtr&) { count("imu_topic"); }
void legOdomCallback(const geometry_msgs::PoseWithCovarianceStamped::ConstPtr&) { count("leg_odom_topic"); }
void lidarCallback(const livox_ros_driver2::CustomMsg::ConstPtr&) { count("lidar_topic"); }

// Caller holds countMutex.
void reportIfSilent(const char* key, const char* line) {
  if (messageCounts[key] != 0) return;
  const double t = ros::Time::now().toSec();
  if (t - lastPrintTime[key] > kRepeatSeconds) {
    lastPrintTime[key] = ros::Time::now().toSec();
    ROS_LOG(::ros::console::levels::Error, kLogger, "%s", line);
  }
}

// Every 0.02 s: the IMU and the leg odometry.
void timerCallback(const ros::TimerEvent&) {
  std::lock_guard<std::mutex> lock(countMutex);
  reportIfSilent("imu_topic", "imu is late !");
  reportIfSilent("leg_odom_topic", "leg odom is late !");
  messageCounts["imu_topic"] = 0;
  messageCounts["leg_odom_topic"] = 0;
}

// Every 0.15 s: the lidar, reported on every silent period.
void timerCallback2(const ros::TimerEvent&) {
  std::lock_guard<std::mutex> lock(countMutex);
  if (messageCounts["lidar_topic"] == 0) ROS_LOG(::ros::console::levels::Error, kLogger, "lidar is late !");
  messageCounts["lidar_topic"] = 0;
}

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "rate_monitor");
  ros::NodeHandle nh;
  ros::NodeHandle private_nh("~");

  std::string imuTopic, legOdomTopic, lidarTopic;
  private_nh.param<std::string>("imuTopic", imuTopic, "/imu/data");
  private_nh.param<std::string>("legOdomTopic", legOdomTopic, "/leg_odom_1");
  private_nh.param<std::string>("lidarTopic", lidarTopic, "/livox/lidar");

  ros::Subscriber imuSub = nh.subscribe(imuTopic, 100, imuCallback);
  ros::Subscriber legOdomSub = nh.subscribe(legOdomTopic, 100, legOdomCallback);
  ros::Subscriber lidarSub = nh.subscribe(lidarTopic, 10, lidarCallback);

  {
    // The first check of each stream reports nothing.
    std::lock_guard<std::mutex> lock(countMutex);
    messageCounts["imu_topic"] = 1;
    messageCounts["leg_odom_topic"] = 1;
    messageCounts["lidar_topic"] = 1;
    lastPrintTime["imu_topic"] = 0;
    lastPrintTime["leg_odom_topic"] = 0;
  }
  ros::Timer timer = nh.createTimer(ros::Duration(0.02), timerCallback);
  ros::Timer timer2 = nh.createTimer(ros::Duration(0.15), timerCallback2);

  ros::spin();
  return 0;
}
