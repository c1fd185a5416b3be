/*
 * Groups the points of a cloud by distance, using PCL's Euclidean cluster extraction over a k-d
 * tree.
 */
#include "shared/point_cloud_process.h"

#include <pcl/point_types.h>
#include <pcl/search/kdtree.h>
#include <pcl/segmentation/extract_clusters.h>

template <typename PointT>
bool PointCloudProcess<PointT>::PointsCloudClustering(const CloudPtr& cloud, std::vector<pcl::PointIndices>& clusters,
                                                      float tolerance, int minimum) const {
  if (!cloud || cloud->points.empty()) return false;
  typename pcl::search::KdTree<PointT>::Ptr tree(new pcl::search::KdTree<PointT>(true));
  tree->setInputCloud(cloud);
  pcl::EuclideanClusterExtraction<PointT> extraction;
  extraction.setClusterTolerance(tolerance);
  extraction.setMinClusterSize(minimum);
  extraction.setMaxClusterSize(20000);
  extraction.setSearchMethod(tree);
  extraction.setInputCloud(cloud);
  extraction.extract(clusters);
  return true;
}

// The template's body is in this source file, so other files can link only to the point types
// instantiated here; another type needs its own line.
template class PointCloudProcess<pcl::PointXYZ>;
