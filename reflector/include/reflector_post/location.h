// The charging-post locator: while switched on, finds the two reflective posts in each lidar frame
// and publishes the lidar's pose relative to them, or that they were not found.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include <charge/CustomMsg.h>
#include <charge/charge_srv.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <ros/ros.h>

#include "shared/point_cloud_process.h"
#include "shared/zt_logger.h"

class Location {
 public:
  using Cloud = pcl::PointCloud<pcl::PointXYZ>;
  using CloudPtr = Cloud::Ptr;
  using Centre = std::array<double, 3>;

  Location();
  ~Location();

  bool ServiceCallback(charge::charge_srv::Request& req, charge::charge_srv::Response& res);
  void PointsDataCallback(const charge::CustomMsgConstPtr& msg);

  // The work of one frame, without publishing: true with the pose when both posts were found.
  bool LocatePosts(const charge::CustomMsg& msg, Centre* position, double* yaw);

  void ReciAndTransformPoints(const charge::CustomMsg& msg, int threshold);
  bool FilterReflectiveColumn(const std::vector<pcl::PointIndices>& clusters, std::vector<CloudPtr>& candidates);
  void FindTargetRefleColu(const std::vector<CloudPtr>& candidates);
  void FilterOutSuctionPoints(const CloudPtr& post, CloudPtr& out);
  void CalculateCenter(const CloudPtr& cloud, Centre& centre);
  static Centre calculateLidarPosition(const Centre& first, const Centre& second);
  static double calculateLidarYaw(const Centre& first, const Centre& second);

  void pubRCPointCloud();
  void pubPose(const Centre& position, double yaw);
  void pubTagStatus(int value);

  bool enabled() const { return mEnabled; }

 private:
  ros::NodeHandle mNodeHandle;
  bool mEnabled = false;
  int mReflectivityThreshold = 200;
  float mOutlierRadius = 0.3f;
  int mOutlierMinNeighbours = 20;
  float mPostRadius = 0.045f;
  CloudPtr mReflectiveCloud, mLeftPostCloud, mRightPostCloud;
  int32_t mLeftPostIndex = -1, mRightPostIndex = -1;
  Centre mLeftPostCentre{}, mRightPostCentre{};
  PointCloudProcess<pcl::PointXYZ> mPointCloudProcess;
  std::shared_ptr<ZtLogger> mLogger;
  ros::Subscriber mLidarSub;
  ros::Publisher mLeftCloudPub, mRightCloudPub, mPosePub, mTagStatusPub;
  ros::ServiceServer mLocationService;
};
