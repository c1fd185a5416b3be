// Euclidean clustering of a point cloud, shared by the rear obstacle check and the post locator.
#pragma once

#include <vector>

#include <pcl/PointIndices.h>
#include <pcl/point_cloud.h>

template <typename PointT>
class PointCloudProcess {
 public:
  using CloudPtr = typename pcl::PointCloud<PointT>::Ptr;

  // Splits the cloud into clusters of at least `minimum` (at most 20000) points whose neighbours lie
  // within `tolerance` metres. False, with `clusters` untouched, for a missing or empty cloud.
  bool PointsCloudClustering(const CloudPtr& cloud, std::vector<pcl::PointIndices>& clusters, float tolerance,
                             int minimum) const;
};
