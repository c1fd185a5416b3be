// Footprint boxes as line-list markers.
#pragma once

#include <string>

#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <ros/duration.h>
#include <ros/time.h>
#include <visualization_msgs/MarkerArray.h>

namespace box_markers {

struct BoxStyle {
  std::string frame;
  ros::Time stamp;
  bool highlight_last = false;  // draw the last box in the hit colour
  ros::Duration lifetime;       // zero: shown until replaced
};

// One LINE_LIST marker "base_marker_<n>" (id n) per four points of `corners`, the corners of box n
// in order around it; the marker holds the box's four edges in the xy plane. Points after the last
// whole box are ignored: callers refuse a cloud whose size is not a multiple of four.
visualization_msgs::MarkerArray BoxOutlines(const pcl::PointCloud<pcl::PointXYZ>& corners, const BoxStyle& style);

}  // namespace box_markers
