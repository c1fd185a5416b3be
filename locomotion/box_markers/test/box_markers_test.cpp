/*
 * Checks the markers built by BoxOutlines from a fixed pair of squares: geometry and header
 * fields, the colour of the last box, and corner counts that do not fill a box. The tests share
 * two builders, one for the corner cloud and one for the style, so each varies just the height,
 * the highlight flag or the number of points.
 */
#include "box_markers/box_markers.h"

#include <gtest/gtest.h>

namespace {

using box_markers::BoxOutlines;
using box_markers::BoxStyle;

// Two unit squares side by side: corners of box n at x = 2n .. 2n + 1, z as given.
pcl::PointCloud<pcl::PointXYZ> TwoBoxes(float z) {
  // The corners go around each square, so neighbours in the cloud share an edge; another order
  // would make the expected edges diagonals.
  pcl::PointCloud<pcl::PointXYZ> c;
  for (int n = 0; n < 2; ++n) {
    const float x = 2.0f * n;
    c.push_back({x, 0, z});
    c.push_back({x + 1, 0, z});
    c.push_back({x + 1, 1, z});
    c.push_back({x, 1, z});
  }
  return c;
}

BoxStyle Style(bool highlight_last) {
  BoxStyle s;
  s.frame = "robot_position";
  s.stamp = ros::Time(12, 500);
  s.highlight_last = highlight_last;
  s.lifetime = ros::Duration(0.05);
  return s;
}

TEST(BoxOutlines, EachBoxIsOneLineListOfItsFourEdges) {
  // The height is 0.3 rather than zero so that the z check below proves the input height is
  // dropped.
  const auto array = BoxOutlines(TwoBoxes(0.3f), Style(false));
  ASSERT_EQ(array.markers.size(), 2u);
  // End points of the four edges of box 0, in pairs; box 1 is expected at the same places shifted
  // by 2 in x.
  const float edges[8][2] = {{0, 0}, {1, 0}, {1, 0}, {1, 1}, {1, 1}, {0, 1}, {0, 1}, {0, 0}};
  for (size_t n = 0; n < 2; ++n) {
    const auto& m = array.markers[n];
    EXPECT_EQ(m.ns, "base_marker_" + std::to_string(n));
    EXPECT_EQ(m.id, static_cast<int>(n));
    EXPECT_EQ(m.type, visualization_msgs::Marker::LINE_LIST);
    EXPECT_EQ(m.action, visualization_msgs::Marker::ADD);
    EXPECT_EQ(m.header.frame_id, "robot_position");
    EXPECT_EQ(m.header.stamp, ros::Time(12, 500));
    EXPECT_EQ(m.lifetime, ros::Duration(0.05));
    EXPECT_DOUBLE_EQ(m.scale.x, 0.015);
    EXPECT_DOUBLE_EQ(m.pose.orientation.w, 1.0);
    ASSERT_EQ(m.points.size(), 8u);
    ASSERT_EQ(m.colors.size(), 8u);
    for (size_t k = 0; k < 8; ++k) {
      EXPECT_DOUBLE_EQ(m.points[k].x, edges[k][0] + 2.0 * n) << "box " << n << " point " << k;
      EXPECT_DOUBLE_EQ(m.points[k].y, edges[k][1]) << "box " << n << " point " << k;
      EXPECT_DOUBLE_EQ(m.points[k].z, 0.0) << "outlines lie in the xy plane";
    }
  }
}

TEST(BoxOutlines, OnlyTheLastBoxTakesTheHitColourWhenAsked) {
  for (bool highlight : {false, true}) {
    const auto array = BoxOutlines(TwoBoxes(0.0f), Style(highlight));
    ASSERT_EQ(array.markers.size(), 2u);
    for (size_t n = 0; n < 2; ++n) {
      const bool hit = highlight && n == 1;
      for (const auto& c : array.markers[n].colors) {
        EXPECT_FLOAT_EQ(c.r, hit ? 1.0f : 250.0f) << "highlight " << highlight << " box " << n;
        EXPECT_FLOAT_EQ(c.g, hit ? 200.0f : 20.0f);
        EXPECT_FLOAT_EQ(c.b, hit ? 200.0f : 250.0f);
        EXPECT_FLOAT_EQ(c.a, 1.0f);
      }
    }
  }
}

TEST(BoxOutlines, PointsAfterTheLastWholeBoxAreIgnored) {
  auto corners = TwoBoxes(0.0f);
  // Nine points still make two boxes, as 9 / 4 is 2 in integer division.
  corners.push_back({9, 9, 0});
  EXPECT_EQ(BoxOutlines(corners, Style(true)).markers.size(), 2u);
  EXPECT_TRUE(BoxOutlines(pcl::PointCloud<pcl::PointXYZ>(), Style(true)).markers.empty());
}

}  // namespace
