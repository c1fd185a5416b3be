/*
 * Odometry messages replace one stored pose, each scan is projected and fused with the pose stored
 * at that moment, and a timer turns the fused grid into the published messages. The constructor
 * reads the parameters first, since the topics, the map and the timer periods depend on them, and
 * subscribes only once the map exists. In the callbacks poseMutex_ guards the pose and mapMutex_
 * guards the map and lastPublished_; the two are never held together, so they cannot deadlock.
 */
#include "elevation_mapping/elevation_mapping.h"

#include <cstring>

#include <grid_map_msgs/GridMap.h>
#include <sensor_msgs/PointCloud2.h>

#include "grid_map/grid_map_ros_converter.h"

namespace elevation_mapping {

namespace {

template <class T>
void param(ros::NodeHandle& nh, const char* name, T& value) {
  // The current value doubles as the default, so a missing parameter leaves the variable as it was
  // and defaults must be assigned before the call.
  nh.param(name, value, value);
}

// Packs the points as one row of 12-byte records, three floats each; two points give a row_step of
// 24. An empty vector gives a cloud of width 0, which still tells subscribers that there are no
// obstacles.
sensor_msgs::PointCloud2 toCloud(const std::vector<Eigen::Vector3f>& points, const std_msgs::Header& header) {
  sensor_msgs::PointCloud2 cloud;
  cloud.header = header;
  cloud.height = 1;
  cloud.width = static_cast<uint32_t>(points.size());
  const char* names[] = {"x", "y", "z"};
  for (uint32_t i = 0; i < 3; ++i) {
    sensor_msgs::PointField field;
    field.name = names[i];
    field.offset = 4 * i;
    field.datatype = sensor_msgs::PointField::FLOAT32;
    field.count = 1;
    cloud.fields.push_back(field);
  }
  cloud.point_step = 12;
  cloud.row_step = cloud.point_step * cloud.width;
  cloud.is_dense = true;
  cloud.data.resize(cloud.row_step);
  for (size_t i = 0; i < points.size(); ++i) std::memcpy(&cloud.data[i * 12], points[i].data(), 12);
  return cloud;
}

}  // namespace

ElevationMapping::ElevationMapping(ros::NodeHandle& nodeHandle) : nodeHandle_(nodeHandle) {
  readParameters();
  map_ = std::make_unique<ReliefMap>(parameters_);

  obstaclePublisher_ = nodeHandle_.advertise<sensor_msgs::PointCloud2>(obstacleTopic_, 1);
  safetyMapPublisher_ = nodeHandle_.advertise<grid_map_msgs::GridMap>(safetyMapTopic_, 1);
  safetyMapCopyPublisher_ = nodeHandle_.advertise<grid_map_msgs::GridMap>(safetyMapCopyTopic_, 1);

  // The queues are set on copies of the handle, so nodeHandle_ itself keeps its queue. With
  // ownQueues_ false the copies keep that queue too.
  ros::NodeHandle scanHandle(nodeHandle_), odometryHandle(nodeHandle_), publicationHandle(nodeHandle_),
      ageingHandle(nodeHandle_);
  if (ownQueues_) {
    scanHandle.setCallbackQueue(&scanQueue);
    odometryHandle.setCallbackQueue(&odometryQueue);
    publicationHandle.setCallbackQueue(&publicationQueue);
    ageingHandle.setCallbackQueue(&ageingQueue);
  }
  scanSubscriber_ = scanHandle.subscribe(lidarTopic_, 10, &ElevationMapping::scanCallback, this,
                                         ros::TransportHints().tcpNoDelay());
  odometrySubscriber_ = odometryHandle.subscribe(odometryTopic_, 50, &ElevationMapping::odometryCallback, this,
                                                 ros::TransportHints().tcpNoDelay());
  publishTimer_ = publicationHandle.createTimer(ros::Duration(1.0 / publishRate_), &ElevationMapping::publish, this);
  ageingTimer_ = ageingHandle.createTimer(ros::Duration(1.0 / ageingRate_), &ElevationMapping::age, this);
  ROS_INFO("local relief map: %s and %s in, %.2f m map at %.3f m", lidarTopic_.c_str(), odometryTopic_.c_str(),
           parameters_.length, parameters_.resolution);
}

// Timers and subscribers call back through this, so they are stopped before the members they use
// are destroyed.
ElevationMapping::~ElevationMapping() {
  publishTimer_.stop();
  ageingTimer_.stop();
  scanSubscriber_.shutdown();
  odometrySubscriber_.shutdown();
}

void ElevationMapping::readParameters() {
  auto& p = parameters_;
  lidarTopic_ = "/livox/lidar";
  odometryTopic_ = "/leg_odom";
  obstacleTopic_ = "/korvane_local_relief_map_mid360/obstacle_pointcloud";
  safetyMapTopic_ = "/korvane_local_relief_map_mid360/height_map_safety";
  safetyMapCopyTopic_ = "/korvane_local_relief_map_for_safety/height_map_safety";
  frameId_ = "base_link";
  auto& nh = nodeHandle_;
  param(nh, "lidar_topic", lidarTopic_);
  param(nh, "odometry_topic", odometryTopic_);
  param(nh, "obstacle_topic", obstacleTopic_);
  param(nh, "safety_map_topic", safetyMapTopic_);
  param(nh, "safety_map_copy_topic", safetyMapCopyTopic_);
  param(nh, "frame_id", frameId_);
  param(nh, "length", p.length);
  param(nh, "resolution", p.resolution);
  param(nh, "lidar_x", p.lidarOffset.x());
  param(nh, "lidar_y", p.lidarOffset.y());
  param(nh, "lidar_z", p.lidarOffset.z());
  param(nh, "lidar_roll", p.lidarRoll);
  param(nh, "lidar_pitch", p.lidarPitch);
  param(nh, "lidar_yaw", p.lidarYaw);
  param(nh, "min_height", p.minHeight);
  param(nh, "max_height", p.maxHeight);
  param(nh, "body_front", p.bodyFront);
  param(nh, "body_back", p.bodyBack);
  param(nh, "body_side", p.bodySide);
  param(nh, "fusion_scans", p.fusionScans);
  param(nh, "cell_lifetime", p.cellLifetime);
  param(nh, "step_limit", p.stepLimit);
  param(nh, "slope_limit", p.slopeLimit);
  param(nh, "step_window", p.stepWindow);
  param(nh, "publish_rate", publishRate_);
  param(nh, "ageing_rate", ageingRate_);
  param(nh, "own_callback_queues", ownQueues_);
  int threads = static_cast<int>(threadCount);
  param(nh, "thread_count", threads);

  // One bad value resets the whole set, the lidar mounting and body box included, not only the
  // field named in the message.
  if (const char* bad = p.invalidField()) {
    ROS_ERROR("local relief map: invalid %s, all map parameters take their defaults", bad);
    p = ReliefMapParameters();
  }
  // The negated range also rejects NaN, which fails both comparisons. The rate is later inverted
  // into a period, 10 giving 0.1 s.
  if (!(publishRate_ > 0.0 && publishRate_ <= 1000.0)) {
    ROS_ERROR("local relief map: invalid publish_rate %f, using 10", publishRate_);
    publishRate_ = 10.0;
  }
  if (!(ageingRate_ > 0.0 && ageingRate_ <= 1000.0)) {
    ROS_ERROR("local relief map: invalid ageing_rate %f, using 2", ageingRate_);
    ageingRate_ = 2.0;
  }
  if (threads < 1 || threads > 64) {
    ROS_ERROR("local relief map: invalid thread_count %d, using 4", threads);
    threads = 4;
  }
  threadCount = static_cast<uint32_t>(threads);
}

void ElevationMapping::odometryCallback(const nav_msgs::Odometry::ConstPtr& odometry) {
  const auto& p = odometry->pose.pose;
  BodyPose pose;
  pose.position = Eigen::Vector3d(p.position.x, p.position.y, p.position.z);
  pose.orientation = Eigen::Quaterniond(p.orientation.w, p.orientation.x, p.orientation.y, p.orientation.z);
  // A near-zero quaternion holds no direction to normalise, so it is dropped like the non-finite
  // poses and the previous pose stays in use.
  if (!pose.position.allFinite() || !pose.orientation.coeffs().allFinite() || pose.orientation.norm() < 1e-6) {
    ROS_WARN_THROTTLE(5.0, "local relief map: odometry with an unusable pose dropped");
    return;
  }
  pose.orientation.normalize();
  std::lock_guard<std::mutex> lock(poseMutex_);
  pose_ = pose;
  havePose_ = true;
}

// The pose is the latest one received, not one matched to the scan's stamp, and it serves all
// points of the scan.
void ElevationMapping::scanCallback(const livox_ros_driver2::CustomMsg::ConstPtr& scan) {
  BodyPose pose;
  {
    std::lock_guard<std::mutex> lock(poseMutex_);
    if (!havePose_) {
      ROS_WARN_THROTTLE(5.0, "local relief map: scan before the first odometry dropped");
      return;
    }
    pose = pose_;
  }
  const size_t count = std::min<size_t>(scan->point_num, scan->points.size());
  // Held from startScan to fuseScan, so publication and ageing never see a half-collected scan.
  std::lock_guard<std::mutex> lock(mapMutex_);
  map_->startScan(pose, scan->header.stamp.toSec());
  for (size_t i = 0; i < count; ++i) {
    const auto& point = scan->points[i];
    map_->addPoint(point.x, point.y, point.z);
  }
  map_->fuseScan();
}

void ElevationMapping::publish(const ros::TimerEvent&) {
  grid_map::GridMap body;
  double time;
  {
    std::lock_guard<std::mutex> lock(mapMutex_);
    time = map_->mapTime();
    // Exact comparison works because lastPublished_ is a copy of an earlier mapTime(). The
    // negative test also keeps ros::Time from being built from -1.
    if (time < 0.0 || time == lastPublished_) return;  // nothing new since the last map
    lastPublished_ = time;
    map_->bodyMap(body);
  }
  // From here on only the local copy is used, so conversion and sending do not hold up the scan
  // callback. The stamp is the scan's time, not the time of sending.
  const ros::Time stamp(time);
  body.setFrameId(frameId_);
  body.setTimestamp(stamp.toNSec());
  grid_map_msgs::GridMap message;
  grid_map::GridMapRosConverter::toMessage(body, message);
  std_msgs::Header header;
  header.stamp = stamp;
  header.frame_id = frameId_;
  obstaclePublisher_.publish(toCloud(ReliefMap::obstaclePoints(body), header));
  safetyMapPublisher_.publish(message);
  safetyMapCopyPublisher_.publish(message);
}

void ElevationMapping::age(const ros::TimerEvent&) {
  // Cell times come from the scan stamps, so ageing needs ROS time and those stamps to share a
  // clock.
  const double now = ros::Time::now().toSec();
  std::lock_guard<std::mutex> lock(mapMutex_);
  map_->ageCells(now);
}

}  // namespace elevation_mapping
