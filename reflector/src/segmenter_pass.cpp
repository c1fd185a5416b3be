#include "reflector_post/segmenter_pass.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "reflector_post/outlier_removal.h"
#include "shared/point_cloud_process.h"

namespace segmenter {

namespace {

using post_pose::Centre;
using post_pose::Centroid;
using post_pose::Cloud;
using post_pose::CloudPtr;

constexpr int kReflectivityThreshold = 236;
constexpr int kMinimumPointCount = 39;  // the pass count must exceed this
constexpr double kOutlierRadius = 0.3;
constexpr int kOutlierNeighbours = 20;
constexpr float kClusterTolerance = 0.1f;
constexpr int kClusterMinimum = 30;
constexpr double kTallRatio = 1.8;
constexpr float kPostSpacing = 0.8f;  // metres between the two posts' centres
// As the post locator: a pair is accepted only when its spacing is within 8 cm of kPostSpacing,
// so that a post is never paired with clutter metres away.
constexpr float kPairBound = 0.08f;
constexpr double kPostRadius = 0.045;

bool Retained(const reflector_segmenter::CustomPoint& p) {
  // Points behind the lidar count as well. A non-finite coordinate fails every bound.
  const double ax = std::fabs(static_cast<double>(p.x));
  return p.reflectivity > kReflectivityThreshold && ax > 0.7 && ax < 4.0 && p.y > -2.0f && p.y < 2.0f &&
         p.z > -1.0f && static_cast<double>(p.z) < 1.3;
}

CloudPtr ReflectivePoints(const Messages& messages) {
  CloudPtr cloud(new Cloud);
  for (const auto& msg : messages) {
    if (!msg) continue;
    const size_t count = std::min<size_t>(msg->point_num, msg->points.size());
    for (size_t k = 0; k < count; ++k) {
      const auto& p = msg->points[k];
      if (Retained(p)) cloud->points.emplace_back(p.x, p.y, p.z);
    }
  }
  cloud->width = static_cast<uint32_t>(cloud->points.size());
  cloud->height = 1;
  return cloud;
}

// Of more than two clusters only the tall ones; two clusters are taken as they are.
std::vector<CloudPtr> SelectClusters(const Cloud& filtered, const std::vector<pcl::PointIndices>& clusters,
                                     PassResult& result) {
  std::vector<CloudPtr> selected;
  if (clusters.size() == 2) {
    for (const auto& cluster : clusters) selected.push_back(post_pose::CopyCluster(filtered, cluster));
  } else if (clusters.size() > 2) {
    for (const auto& cluster : clusters) {
      CloudPtr cloud = post_pose::CopyCluster(filtered, cluster);
      const auto [dy, dz] = post_pose::YZExtents(*cloud);
      // A zero y extent gives an infinite ratio (kept) or, with a zero z extent, NaN (dropped).
      const float ratio = std::fabs(dz) / std::fabs(dy);
      if (static_cast<double>(ratio) > kTallRatio) selected.push_back(cloud);
    }
    result.selectedCount = static_cast<int>(selected.size());
  }
  return selected;
}

// The pair whose spacing is closest to kPostSpacing, first the member with the greater y.
bool PairPosts(const std::vector<CloudPtr>& selected, size_t* first, size_t* second, PassResult& result) {
  std::vector<pcl::PointXYZ> centroids;
  centroids.reserve(selected.size());
  for (const auto& c : selected) centroids.push_back(Centroid(*c));
  float best = std::numeric_limits<float>::max();
  size_t bestK = 0, bestI = 0;
  for (size_t k = 0; k < selected.size(); ++k) {
    for (size_t i = k + 1; i < selected.size(); ++i) {
      const float ex = centroids[k].x - centroids[i].x, ey = centroids[k].y - centroids[i].y,
                  ez = centroids[k].z - centroids[i].z;
      const float deviation = std::fabs(std::sqrt(ex * ex + ey * ey + ez * ez) - kPostSpacing);
      if (deviation < best) {
        best = deviation;
        bestK = k;
        bestI = i;
      }
    }
  }
  if (!(best < kPairBound)) {
    result.pairDeviation = best;
    return false;
  }
  const bool firstIsK = centroids[bestK].y > centroids[bestI].y;
  *first = firstIsK ? bestK : bestI;
  *second = firstIsK ? bestI : bestK;
  return true;
}

// The points on the lidar's side of the post: x above the centroid's less the post radius.
CloudPtr FacingPoints(const Cloud& post) {
  const pcl::PointXYZ c = Centroid(post);
  CloudPtr kept(new Cloud);
  for (const auto& p : post.points)
    if (static_cast<double>(p.x) > static_cast<double>(c.x) - kPostRadius) kept->points.push_back(p);
  kept->width = static_cast<uint32_t>(kept->points.size());
  kept->height = 1;
  return kept;
}

// The points lie on the face towards the lidar: the centre sits one radius further away from it.
Centre PostCentre(const Cloud& facing) {
  const pcl::PointXYZ c = Centroid(facing);
  const double x = static_cast<double>(c.x) +
                   kPostRadius * std::sin(std::atan2(static_cast<double>(c.x), static_cast<double>(c.y)));
  return {static_cast<double>(static_cast<float>(x)), c.y, 0.0};
}

}  // namespace

PassResult RunPass(const Messages& messages) {
  PassResult result;
  const CloudPtr reflective = ReflectivePoints(messages);
  result.pointCount = 1 + static_cast<int>(reflective->points.size());
  if (result.pointCount <= kMinimumPointCount) return result;

  const CloudPtr filtered(new Cloud);
  post_pose::RemoveOutliers(*reflective, kOutlierRadius, kOutlierNeighbours, *filtered);
  std::vector<pcl::PointIndices> clusters;
  PointCloudProcess<pcl::PointXYZ>().PointsCloudClustering(filtered, clusters, kClusterTolerance, kClusterMinimum);
  result.clusterCount = clusters.size();

  result.code = kTooFewClusters;
  const std::vector<CloudPtr> selected = SelectClusters(*filtered, clusters, result);
  size_t first = 0, second = 0;
  if (selected.size() < 2 || !PairPosts(selected, &first, &second, result)) return result;

  result.code = kPostsFound;
  result.filtered = filtered;
  result.first = FacingPoints(*selected[first]);
  result.second = FacingPoints(*selected[second]);
  const Centre a = PostCentre(*result.first), b = PostCentre(*result.second);
  result.position = post_pose::calculateLidarPosition(a, b);
  result.yaw = post_pose::calculateLidarYaw(a, b);
  return result;
}

}  // namespace segmenter
