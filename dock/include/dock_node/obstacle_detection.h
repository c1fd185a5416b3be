// Rear obstacle check: watches the obstacle cloud while enabled, splits it into four sectors around
// the robot and keeps the distance of the nearest obstacle cluster behind it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>

#include "shared/point_cloud_process.h"
#include "shared/zt_logger.h"

template <typename PointT>
class ObstacleDetection {
 public:
  using Cloud = pcl::PointCloud<PointT>;
  using CloudPtr = typename Cloud::Ptr;

  ObstacleDetection();
  ~ObstacleDetection();
  ObstacleDetection(const ObstacleDetection&) = delete;
  ObstacleDetection& operator=(const ObstacleDetection&) = delete;

  void PointsDataCallback(const sensor_msgs::PointCloud2ConstPtr& msg);
  void clearPointCloud();
  void RegionalDivision(const CloudPtr& cloud);
  // Nearest obstacle of the sector "front", "right", "back" or "left": (found, distance in m).
  std::pair<bool, float> ObstacleIndirction(const std::string& direction);
  std::pair<bool, float> ObstacleDistance(const CloudPtr& sector);

  std::atomic<bool> mIsObstacle{false};
  std::atomic<float> mObstacleDistance{0.0f};
  std::atomic<bool> mEnable{false};

  // Sector clouds of the last processed cloud (x, y kept, z set to 0).
  const CloudPtr& front() const { return mFrontCloud; }
  const CloudPtr& right() const { return mRightCloud; }
  const CloudPtr& back() const { return mBackCloud; }
  const CloudPtr& left() const { return mLeftCloud; }

 private:
  ros::NodeHandle mNodeHandle;
  CloudPtr mCloud, mFrontCloud, mRightCloud, mBackCloud, mLeftCloud;
  PointCloudProcess<PointT> mPointCloudProcess;
  ros::Subscriber mSubscriber;
  std::shared_ptr<ZtLogger> mLogger;
};
