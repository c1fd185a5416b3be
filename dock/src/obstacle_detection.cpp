/*
 * Turns each obstacle cloud into a flag and a distance for what lies behind the robot. While
 * mEnable is set, the callback empties the buffers, decodes the message, splits the points by
 * bearing into four sectors, clusters the rear one and keeps the nearest cluster that overlaps the
 * driving band. Readers take the outcome from mIsObstacle and mObstacleDistance, which hold the
 * last processed cloud's values even after the check is switched off.
 */
#include "dock_node/obstacle_detection.h"
#include "shared/cloud_message.h"

#include <cmath>
#include <limits>

#include <pcl_conversions/pcl_conversions.h>

namespace {
constexpr float kPi = static_cast<float>(M_PI);
constexpr float kClusterTolerance = 0.5f;
constexpr int kClusterMinimum = 5;
constexpr float kBandHalfWidth = 0.25f;  // only clusters reaching into |y| < 0.25 m are in the way
constexpr float kBodyOffset = 0.5f;      // from the cloud's origin to the robot's rear
}  // namespace

template <typename PointT>
ObstacleDetection<PointT>::ObstacleDetection()
    : mNodeHandle(),
      mCloud(new Cloud),
      mFrontCloud(new Cloud),
      mRightCloud(new Cloud),
      mBackCloud(new Cloud),
      mLeftCloud(new Cloud) {
  mLogger = std::make_shared<ZtLogger>("ObstacleDetection");
  // Subscribed last, so that a callback on a spinner thread finds the clouds and the logger in
  // place.
  mSubscriber = mNodeHandle.subscribe("/korvane_local_relief_map_mid360/obstacle_pointcloud", 100,
                                      &ObstacleDetection::PointsDataCallback, this);
}

template <typename PointT>
ObstacleDetection<PointT>::~ObstacleDetection() {
  // Cleared first, so a callback that still comes in returns at its first test.
  mEnable = false;
  mSubscriber.shutdown();
}

template <typename PointT>
void ObstacleDetection<PointT>::PointsDataCallback(const sensor_msgs::PointCloud2ConstPtr& msg) {
  if (!mEnable || !msg) return;
  // The result is stored only once it is known: a reader on another thread must never see the
  // "no obstacle" of a cloud still being processed.
  clearPointCloud();
  nimb::CloudFromMessage(*msg, *mCloud);
  RegionalDivision(mCloud);
  // Only the rear sector decides the result.
  const auto back = ObstacleIndirction("back");
  mIsObstacle = back.first;
  mObstacleDistance = back.second;
  if (back.first) mLogger->debug("back direction clostest distance is %f", back.second);
}

template <typename PointT>
void ObstacleDetection<PointT>::clearPointCloud() {
  mCloud->points.clear();
  mFrontCloud->points.clear();
  mRightCloud->points.clear();
  mBackCloud->points.clear();
  mLeftCloud->points.clear();
}

// A negative bearing is to the right. The bounds are half-open, so a point on a diagonal belongs
// to one sector only. The rear sector straddles the jump from pi to -pi and therefore needs an
// "or": (-0.8, 0.1) has the bearing 3.02, above 2.36, and goes to the back.
template <typename PointT>
void ObstacleDetection<PointT>::RegionalDivision(const CloudPtr& cloud) {
  for (const auto& p : cloud->points) {
    const float theta = std::atan2(p.y, p.x);
    PointT flat = p;
    // Without height the clustering measures horizontal distance alone.
    flat.z = 0.0f;
    if (theta > -kPi / 4 && theta <= kPi / 4)
      mFrontCloud->points.push_back(flat);
    else if (theta > -3 * kPi / 4 && theta <= -kPi / 4)
      mRightCloud->points.push_back(flat);
    else if (theta > 3 * kPi / 4 || theta <= -3 * kPi / 4)
      mBackCloud->points.push_back(flat);
    else
      mLeftCloud->points.push_back(flat);
  }
}

template <typename PointT>
std::pair<bool, float> ObstacleDetection<PointT>::ObstacleIndirction(const std::string& direction) {
  if (direction == "front") return ObstacleDistance(mFrontCloud);
  if (direction == "right") return ObstacleDistance(mRightCloud);
  if (direction == "back") return ObstacleDistance(mBackCloud);
  if (direction == "left") return ObstacleDistance(mLeftCloud);
  return {false, -1.0f};
}

template <typename PointT>
std::pair<bool, float> ObstacleDetection<PointT>::ObstacleDistance(const CloudPtr& sector) {
  // The sector clouds only get points appended; the clustering needs a consistent organisation.
  sector->width = static_cast<uint32_t>(sector->points.size());
  sector->height = 1;
  std::vector<pcl::PointIndices> clusters;
  // A failed clustering and one without clusters both count as no obstacle.
  if (!mPointCloudProcess.PointsCloudClustering(sector, clusters, kClusterTolerance, kClusterMinimum) ||
      clusters.empty())
    return {false, -1.0f};
  mLogger->debug("clusting size is %li", static_cast<long>(clusters.size()));

  const float none = std::numeric_limits<float>::max();
  float best = none;
  for (const auto& cluster : clusters) {
    // lowest() is the most negative float; min() would be a tiny positive one and break the
    // maximum for negative y.
    float minY = std::numeric_limits<float>::max(), maxY = std::numeric_limits<float>::lowest();
    float nearestX = std::numeric_limits<float>::max();
    for (int index : cluster.indices) {
      const PointT& p = sector->points[index];
      minY = std::min(minY, p.y);
      maxY = std::max(maxY, p.y);
      nearestX = std::min(nearestX, std::fabs(p.x));
    }
    // This tests the overlap of the whole y span: a cluster from -1.0 to 1.0 counts, one from 0.25
    // to 0.6 does not.
    if (minY >= kBandHalfWidth || maxY <= -kBandHalfWidth) {
      mLogger->debug("Outrange max y is %f, min y is %f", maxY, minY);
      continue;
    }
    // The robot meets a cluster at its nearest point, not at its middle.
    best = std::min(best, nearestX - kBodyOffset);
  }
  if (best == none) return {false, -1.0f};
  // A nearest |x| of 0.8 gives 0.3. Below 0.5 the distance turns negative, so the flag, not the
  // sign, tells whether there is an obstacle.
  return {true, best};
}

template class ObstacleDetection<pcl::PointXYZ>;
