/*
 * Turns lidar frames into a pose relative to two reflective posts, but only while a service call
 * has switched it on. A frame passes through a fixed chain: bright points inside a box, outlier
 * removal, clustering, a test for tall shapes, pairing by spacing, and the centre of each post.
 * The steps hand their results on through member clouds and indices, so they depend on running in
 * that order. A frame that fails at a step publishes status 0 and no pose; a good one publishes
 * the clouds, the pose and status 1.
 */
#include "reflector_post/location.h"

#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <geometry_msgs/PoseStamped.h>
#include <sensor_msgs/PointCloud2.h>
#include <std_msgs/Int32.h>

#include "reflector_post/outlier_removal.h"
#include "reflector_post/post_pose.h"

namespace {

constexpr float kClusterTolerance = 0.1f;
constexpr int kClusterMinimum = 25;
// Frames with fewer points than this skip outlier removal and go to clustering as they are.
constexpr size_t kOutlierRemovalMinimum = 80;
constexpr float kTallRatio = 1.5f;
constexpr double kPostSpacing = 0.8;  // metres between the two posts' centres
// A pair is accepted when its spacing is within 8 cm of kPostSpacing: wider bounds pair a post
// with clutter up to 1.6 m away.
constexpr double kPairBound = 0.08;
constexpr double kCentreCorrection = 0.045;

using post_pose::Centroid;

}  // namespace

// The three clouds are allocated once and refilled for every frame, so the steps can use them
// without a null check. The logger is made before the subscription and the service because their
// callbacks write to it.
Location::Location()
    : mNodeHandle(),
      mReflectiveCloud(new Cloud),
      mLeftPostCloud(new Cloud),
      mRightPostCloud(new Cloud) {
  mLogger = std::make_shared<ZtLogger>("Location_node");
  mLidarSub = mNodeHandle.subscribe("/livox/lidar", 100, &Location::PointsDataCallback, this);
  mLeftCloudPub = mNodeHandle.advertise<sensor_msgs::PointCloud2>("/charge/left_rc", 10);
  mRightCloudPub = mNodeHandle.advertise<sensor_msgs::PointCloud2>("/charge/right_rc", 10);
  mPosePub = mNodeHandle.advertise<geometry_msgs::PoseStamped>("/pose_in_apriltag_corrected", 10);
  mTagStatusPub = mNodeHandle.advertise<std_msgs::Int32>("/tag_status", 10);
  mLocationService = mNodeHandle.advertiseService("/charge/reflective_column_srv", &Location::ServiceCallback, this);
}

Location::~Location() = default;

// Command 1 switches on and every other value switches off. The reply is the same in both cases.
bool Location::ServiceCallback(charge::charge_srv::Request& req, charge::charge_srv::Response& res) {
  res.result = 1;
  if (req.command == 1) {
    mLogger->info("Receive open reflective column command.");
    mEnabled = true;
  } else {
    mLogger->info("Receive close reflective column command.");
    mEnabled = false;
  }
  return true;
}

void Location::PointsDataCallback(const charge::CustomMsgConstPtr& msg) {
  // While switched off, a frame costs nothing and publishes nothing, not even status 0.
  if (!mEnabled) return;
  if (!msg) {
    mLogger->warn("PointsDataCallback receive points cloud data nothing.");
    return;
  }
  Centre position;
  double yaw = 0;
  if (!LocatePosts(*msg, &position, &yaw)) {
    pubTagStatus(0);
    return;
  }
  pubRCPointCloud();
  pubPose(position, yaw);
  pubTagStatus(1);
}

// Writes position and yaw only when it returns true. On an early return the post clouds and
// centres may still hold an earlier frame's values.
bool Location::LocatePosts(const charge::CustomMsg& msg, Centre* position, double* yaw) {
  ReciAndTransformPoints(msg, mReflectivityThreshold);

  if (mReflectiveCloud->points.size() >= kOutlierRemovalMinimum) {
    // The filtered points replace the cloud itself, so the cluster indices found next refer to the
    // filtered order. The cloud must not change again before the candidates are copied out of it.
    post_pose::RemoveOutliers(*mReflectiveCloud, mOutlierRadius, mOutlierMinNeighbours, *mReflectiveCloud);
  }

  std::vector<pcl::PointIndices> clusters;
  if (!mPointCloudProcess.PointsCloudClustering(mReflectiveCloud, clusters, kClusterTolerance, kClusterMinimum) ||
      clusters.size() < 2) {
    mLogger->error("After clustering, cluster size is [%li] less than 2.", static_cast<long>(clusters.size()));
    return false;
  }

  std::vector<CloudPtr> candidates;
  if (!FilterReflectiveColumn(clusters, candidates)) return false;
  FindTargetRefleColu(candidates);
  // The indices point into candidates, not clusters, and stay at -1 when no pair was accepted.
  if (mLeftPostIndex < 0 || mRightPostIndex < 0) return false;

  FilterOutSuctionPoints(candidates[mLeftPostIndex], mLeftPostCloud);
  FilterOutSuctionPoints(candidates[mRightPostIndex], mRightPostCloud);
  if (mLeftPostCloud->points.empty() || mRightPostCloud->points.empty()) {
    // No point lies near the candidate's centroid: its centre is not defined.
    mLogger->warn("A reflective pillar keeps no point near its centre, so return false.");
    return false;
  }
  // The right centre is passed first below, so the y axis of the post frame runs from the left
  // post to the right one.
  CalculateCenter(mLeftPostCloud, mLeftPostCentre);
  CalculateCenter(mRightPostCloud, mRightPostCentre);
  *position = calculateLidarPosition(mRightPostCentre, mLeftPostCentre);
  *yaw = calculateLidarYaw(mRightPostCentre, mLeftPostCentre);
  return true;
}

void Location::ReciAndTransformPoints(const charge::CustomMsg& msg, int threshold) {
  mReflectiveCloud->clear();
  // The smaller of the two counts is used, so a point_num larger than the array cannot lead past
  // its end.
  const size_t count = std::min<size_t>(msg.point_num, msg.points.size());
  for (size_t k = 0; k < count; ++k) {
    const auto& p = msg.points[k];
    // All bounds are exclusive, and a NaN coordinate fails its comparison, so such a point is
    // dropped. With a threshold of 200, a reflectivity of 200 is left out.
    if (p.reflectivity > threshold && static_cast<double>(p.x) > 0.4 && p.x < 4.0f && std::fabs(p.y) < 2.0f &&
        p.z > -1.0f && static_cast<double>(p.z) < 1.3) {
      mReflectiveCloud->points.emplace_back(p.x, p.y, p.z);
    }
  }
  // Points were added to the vector directly, which does not update the cloud's width and height.
  mReflectiveCloud->width = static_cast<uint32_t>(mReflectiveCloud->points.size());
  mReflectiveCloud->height = 1;
}

bool Location::FilterReflectiveColumn(const std::vector<pcl::PointIndices>& clusters,
                                      std::vector<CloudPtr>& candidates) {
  for (const auto& cluster : clusters) {
    CloudPtr cloud = post_pose::CopyCluster(*mReflectiveCloud, cluster);
    const auto [dy, dz] = post_pose::YZExtents(*cloud);
    // Without any extent in y the ratio would divide by zero.
    if (dy == 0.0f) continue;
    const float ratio = std::fabs(dz) / std::fabs(dy);
    mLogger->info("hhhhhhh: %f", ratio);
    if (ratio > kTallRatio) candidates.push_back(cloud);
  }
  if (candidates.size() >= 2) return true;
  mLogger->error("The number of reflective pillar is less than 2, so return false.");
  return false;
}

void Location::FindTargetRefleColu(const std::vector<CloudPtr>& candidates) {
  mLeftPostIndex = mRightPostIndex = -1;
  const size_t n = candidates.size();
  std::vector<pcl::PointXYZ> centroids;
  centroids.reserve(n);
  for (const auto& c : candidates) centroids.push_back(Centroid(*c));
  std::vector<bool> taken(n, false);
  std::set<std::pair<size_t, size_t>> pairs;
  double lastBest = std::numeric_limits<double>::max();
  // Written as i + 1 < n because n - 1 would wrap round for an empty list.
  for (size_t i = 0; i + 1 < n; ++i) {
    if (taken[i]) continue;
    taken[i] = true;
    double best = std::numeric_limits<double>::max();
    size_t partner = n;
    for (size_t j = i + 1; j < n; ++j) {
      if (taken[j]) continue;
      const float ex = centroids[i].x - centroids[j].x, ey = centroids[i].y - centroids[j].y,
                  ez = centroids[i].z - centroids[j].z;
      const float d = std::sqrt(ex * ex + ey * ey + ez * ez);
      const double e = std::fabs(d - kPostSpacing);
      if (e < best) {
        best = e;
        partner = j;
      }
    }
    // Kept only for the warning below: the error of the last candidate searched.
    lastBest = best;
    if (partner < n && best < kPairBound) {
      pairs.emplace(i, partner);
      taken[partner] = true;
    }
  }
  if (pairs.empty()) {
    mLogger->warn("The error of eight centimeters between the two reflective pillars is %f", lastBest);
    return;
  }
  // Of several pairs, the one whose post line is most nearly square to the lidar's view.
  auto chosen = *pairs.begin();
  float bestAngle = std::numeric_limits<float>::max();
  for (const auto& pr : pairs) {
    const auto& ci = centroids[pr.first];
    const auto& cj = centroids[pr.second];
    const float angle = std::fabs(std::atan2(ci.x - cj.x, ci.y - cj.y));
    if (angle < bestAngle) {
      bestAngle = angle;
      chosen = pr;
    }
  }
  const auto& ci = centroids[chosen.first];
  const auto& cj = centroids[chosen.second];
  // Left means the smaller y: for centroids at y -0.4 and 0.4 the midpoint is 0, and the first
  // becomes the left post.
  if (ci.y < (ci.y + cj.y) / 2) {
    mLeftPostIndex = static_cast<int32_t>(chosen.first);
    mRightPostIndex = static_cast<int32_t>(chosen.second);
  } else {
    mLeftPostIndex = static_cast<int32_t>(chosen.second);
    mRightPostIndex = static_cast<int32_t>(chosen.first);
  }
}

// Distance is measured in x and y only, so the full height of the post is kept. With a radius of
// 0.045, offsets of 0.03 and 0.03 (0.042) stay, while 0.04 and 0.03 (0.05) go. The result can be
// empty, which the caller checks before taking a centroid.
void Location::FilterOutSuctionPoints(const CloudPtr& post, CloudPtr& out) {
  out->points.clear();
  out->width = 0;
  out->height = 0;
  const pcl::PointXYZ c = Centroid(*post);
  for (const auto& p : post->points) {
    const float dx = p.x - c.x, dy = p.y - c.y;
    if (std::sqrt(dx * dx + dy * dy) < mPostRadius) {
      out->points.push_back(p);
      out->width = static_cast<uint32_t>(out->points.size());
      out->height = 1;
    }
  }
}

// The points lie on the post's face towards the lidar: the centre sits further away along x.
void Location::CalculateCenter(const CloudPtr& cloud, Centre& centre) {
  const pcl::PointXYZ c = Centroid(*cloud);
  // For x above 0 the sine equals x / sqrt(x² + y²), so the shift is full straight ahead and
  // smaller to the side: a centroid at (2, 0) moves to x 2.045, one at (1, 1) to about 1.032. y is
  // not corrected, and z is set to 0 to keep the pose planar.
  centre[0] = static_cast<double>(c.x) + kCentreCorrection * static_cast<double>(std::sin(std::fabs(std::atan2(c.x, c.y))));
  centre[1] = c.y;
  centre[2] = 0.0;
}

Location::Centre Location::calculateLidarPosition(const Centre& first, const Centre& second) {
  return post_pose::calculateLidarPosition(first, second);
}

double Location::calculateLidarYaw(const Centre& first, const Centre& second) {
  return post_pose::calculateLidarYaw(first, second);
}

// Shows the points behind the pose, so it has to follow a successful LocatePosts on the same
// frame.
void Location::pubRCPointCloud() {
  mLeftCloudPub.publish(post_pose::MakeDebugCloud(*mLeftPostCloud));
  mRightCloudPub.publish(post_pose::MakeDebugCloud(*mRightPostCloud));
}

// x reads 0 where the lidar stands 0.8 m (single precision) from the post line.
void Location::pubPose(const Centre& position, double yaw) {
  // Widened to double, 0.8f is about 0.800000012, so a position x of -0.8 is published as a tiny
  // positive number and not exactly 0.
  mPosePub.publish(post_pose::MakePose(position, yaw, static_cast<double>(0.8f)));
}

void Location::pubTagStatus(int value) {
  std_msgs::Int32 status;
  status.data = value;
  mTagStatusPub.publish(status);
}
