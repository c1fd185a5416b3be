// reflector_segmenter: always-on localization of the charging station's two reflective posts.
// Each lidar message starts a pass over the messages buffered so far; the pass publishes the
// lidar's pose relative to the posts, or that they were not found, and its outcome code.
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>

#include <geometry_msgs/PoseStamped.h>
#include <reflector_segmenter/CustomMsg.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>
#include <std_msgs/Int32.h>
#include <std_msgs/UInt16.h>

#include "reflector_post/post_pose.h"
#include "reflector_post/segmenter_pass.h"
#include "shared/bundle_paths.h"
#include "shared/zt_logger.h"

namespace {

constexpr const char* kRosLogger = "ros.reflector_segmenter";
using segmenter::kMaxBufferedMessages;

// All state of the program; only the spinning thread touches it.
segmenter::Messages livox_data;
// Messages that must be buffered before a pass runs; at 1, a single message is enough.
size_t TO_MERGE_CNT = 1;
int refle_point_num = 1;
std_msgs::Int32 refle_status_msg;
std_msgs::UInt16 refle_error_code_msg;
ros::Publisher pub_pcl_out2, pub_pcl_out3, pub_pcl_out4;
ros::Publisher pub_current_robot_pose, pub_current_status, refle_error_code_pub;
// Constructed before main runs; its first use is in the lidar callback, after main has called
// initialize.
std::shared_ptr<ZtLogger> reflector_segmenter_log = std::make_shared<ZtLogger>("reflector_segmenter");

std::string Format(const char* fmt, va_list args) {
  char text[ZtLogger::kComposeBuffer];
  // Text longer than the buffer is cut to fit and still ends in a terminator.
  std::vsnprintf(text, sizeof text, fmt, args);
  return text;
}

// A line through rosconsole at the given level, then the same text through the wrapper at info.
void LogTwice(ros::console::Level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void LogTwice(ros::console::Level level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const std::string text = Format(fmt, args);
  va_end(args);
  // The finished text goes in as an argument, so rosconsole does not read a percent sign in it as
  // a format.
  ROS_LOG(level, kRosLogger, "%s", text.c_str());
  reflector_segmenter_log->info(text);
}

// Status is 1 with kPostsFound and 0 with the failure codes. The two values travel on separate
// topics, so a subscriber cannot rely on the status arriving before its code.
void PublishOutcome(uint16_t code, int status) {
  refle_status_msg.data = status;
  refle_error_code_msg.data = code;
  pub_current_status.publish(refle_status_msg);
  refle_error_code_pub.publish(refle_error_code_msg);
}

// Needs a pass that ended in kPostsFound: RunPass fills the three clouds only then, and they are
// dereferenced here. The logged x includes kPoseForward, as the x in the published pose does.
void PublishPosts(const segmenter::PassResult& pass) {
  const double x = pass.position[0] + segmenter::kPoseForward;
  ROS_LOG(ros::console::levels::Info, kRosLogger, "Lidar x = %f  ", x);
  ROS_LOG(ros::console::levels::Info, kRosLogger, "Lidar y = %f  ", pass.position[1]);
  ROS_LOG(ros::console::levels::Info, kRosLogger, "Lidar yaw = %f  ", pass.yaw);
  reflector_segmenter_log->info("Lidar x = %f  ", x);
  reflector_segmenter_log->info("Lidar y = %f  ", pass.position[1]);
  reflector_segmenter_log->info("Lidar yaw = %f  ", pass.yaw);

  pub_pcl_out2.publish(post_pose::MakeDebugCloud(*pass.filtered));
  pub_pcl_out3.publish(post_pose::MakeDebugCloud(*pass.first));
  pub_pcl_out4.publish(post_pose::MakeDebugCloud(*pass.second));
  pub_current_robot_pose.publish(post_pose::MakePose(pass.position, pass.yaw, segmenter::kPoseForward));
  PublishOutcome(segmenter::kPostsFound, 1);
}

// Buffers the message and runs a pass over the whole buffer. A failed pass keeps the messages, so
// sparse reflections add up over several frames until there are enough points; a successful one
// empties the buffer.
void LivoxMsgCbk1(const reflector_segmenter::CustomMsgConstPtr& msg) {
  if (!msg) return;
  livox_data.push_back(msg);
  while (livox_data.size() > kMaxBufferedMessages) livox_data.pop_front();
  if (livox_data.size() < TO_MERGE_CNT) return;

  const segmenter::PassResult pass = segmenter::RunPass(livox_data);
  // RunPass counts from 1, so 12 retained points are logged as 13, and 39 of them are the fewest
  // that get past the point check.
  refle_point_num = pass.pointCount;
  // The count is set only when more than two clusters were filtered for tall ones; a negative
  // value skips the line.
  if (pass.selectedCount >= 0) LogTwice(ros::console::levels::Info, "pointcloud_num = %d  ", pass.selectedCount);
  switch (pass.code) {
    case segmenter::kNotEnoughPoints:
      LogTwice(ros::console::levels::Error, "have not enough refle point,point_num = %d  ", refle_point_num);
      refle_point_num = 1;
      PublishOutcome(pass.code, 0);
      return;  // the messages stay for the next pass
    case segmenter::kTooFewClusters:
      // Set when at least two clusters were selected but no pair was spaced closely enough to 0.8
      // m. The value is the best pair's deviation in metres: centroids 1.2 m apart give about 0.4.
      if (pass.pairDeviation >= 0)
        LogTwice(ros::console::levels::Warn, "The error of eight centimeters between the two reflective pillars is %f",
                 pass.pairDeviation);
      LogTwice(ros::console::levels::Info, "clusterIndices_num = %d  ", static_cast<int>(pass.clusterCount));
      PublishOutcome(pass.code, 0);
      return;
    default:
      PublishPosts(pass);
      // The next pose is then computed only from messages that arrive after this one.
      livox_data.clear();
  }
}

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "reflector_segmenter");
  ros::NodeHandle nh;
  ROS_LOG(ros::console::levels::Info, kRosLogger, "start reflector_segmenter");
  ZtLogger::initialize("reflector_segmenter", std::string(bundle::kLogDir) + "/", bundle::kLogProperties, 3000);

  // Callbacks run only inside ros::spin on this thread, so LivoxMsgCbk1 cannot run before the
  // publishers below are set.
  ros::Subscriber lidar = nh.subscribe<reflector_segmenter::CustomMsg>("/livox/lidar", 10, LivoxMsgCbk1);
  pub_pcl_out2 = nh.advertise<sensor_msgs::PointCloud2>("/reflectivity_points", 10);
  pub_pcl_out3 = nh.advertise<sensor_msgs::PointCloud2>("/cluster1", 10);
  pub_pcl_out4 = nh.advertise<sensor_msgs::PointCloud2>("/cluster2", 10);
  pub_current_robot_pose = nh.advertise<geometry_msgs::PoseStamped>("/pose_in_apriltag_corrected", 10);
  pub_current_status = nh.advertise<std_msgs::Int32>("/tag_status", 10);
  refle_error_code_pub = nh.advertise<std_msgs::UInt16>("/nimb_error_code", 10);
  ros::spin();

  // The ROS handles go before the node does, not at static destruction.
  lidar.shutdown();
  // These globals outlive main, so each is overwritten with an empty publisher to release its
  // handle here.
  for (ros::Publisher* pub : {&pub_pcl_out2, &pub_pcl_out3, &pub_pcl_out4, &pub_current_robot_pose,
                              &pub_current_status, &refle_error_code_pub})
    *pub = ros::Publisher();
  livox_data.clear();
  return 0;
}
