// A ROS point cloud message into a PCL cloud. The library's own conversion takes the address of
// the first point even when the message holds none (undefined behaviour); an empty message gives
// an empty cloud here, with the message's header.
#pragma once

#include <pcl/point_cloud.h>
#include <pcl_conversions/pcl_conversions.h>
#include <sensor_msgs/PointCloud2.h>

namespace nimb {

template <typename PointT>
void CloudFromMessage(const sensor_msgs::PointCloud2& message, pcl::PointCloud<PointT>& cloud) {
  if (message.width == 0 || message.height == 0 || message.data.empty()) {
    cloud.clear();
    pcl_conversions::toPCL(message.header, cloud.header);
    cloud.is_dense = message.is_dense;
    return;
  }
  pcl::fromROSMsg(message, cloud);
}

}  // namespace nimb
