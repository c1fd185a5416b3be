/*
 * Turns a cloud of box corners into one line-list marker per group of four points. BoxOutlines
 * walks the groups in order and asks EdgeColour for one colour per box, which it gives to both
 * ends of each edge.
 */
#include "box_markers/box_markers.h"

#include <geometry_msgs/Point.h>
#include <std_msgs/ColorRGBA.h>

namespace box_markers {

namespace {

std_msgs::ColorRGBA EdgeColour(bool hit) {
  std_msgs::ColorRGBA c;
  c.r = hit ? 1 : 250;
  c.g = hit ? 200 : 20;
  c.b = hit ? 200 : 250;
  c.a = 1;
  return c;
}

}  // namespace

visualization_msgs::MarkerArray BoxOutlines(const pcl::PointCloud<pcl::PointXYZ>& corners, const BoxStyle& style) {
  visualization_msgs::MarkerArray array;
  const size_t boxes = corners.size() / 4;
  for (size_t n = 0; n < boxes; ++n) {
    visualization_msgs::Marker m;
    m.header.frame_id = style.frame;
    m.header.stamp = style.stamp;
    m.ns = "base_marker_" + std::to_string(n);
    m.id = static_cast<int>(n);
    m.type = visualization_msgs::Marker::LINE_LIST;
    m.action = visualization_msgs::Marker::ADD;
    m.pose.orientation.w = 1.0;
    m.scale.x = m.scale.y = m.scale.z = 0.015;
    m.color.a = 1.0;
    m.lifetime = style.lifetime;
    const std_msgs::ColorRGBA colour = EdgeColour(style.highlight_last && n + 1 == boxes);
    for (int edge = 0; edge < 4; ++edge) {
      // A line list draws points in pairs, so both ends of an edge are pushed and shared corners
      // appear twice: 0-1, 1-2, 2-3, 3-0. The modulo closes the outline.
      for (int end : {edge, (edge + 1) % 4}) {
        const auto& c = corners.points[4 * n + end];
        geometry_msgs::Point p;
        p.x = c.x;
        p.y = c.y;
        m.points.push_back(p);
        m.colors.push_back(colour);
      }
    }
    array.markers.push_back(m);
  }
  return array;
}

}  // namespace box_markers
