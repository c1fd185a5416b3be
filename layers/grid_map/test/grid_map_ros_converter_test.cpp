/*
 * Tests the conversion in both directions. A handwritten 3 x 2 message pins the layout
 * independently of toMessage, so an error made alike in reading and writing cannot hide in the
 * round trip. The rejection test breaks that same message in one way per case and checks that the
 * target map survives.
 */
#include "grid_map/grid_map_ros_converter.h"

#include <functional>

#include <gtest/gtest.h>

using grid_map::GridMap;
using grid_map::GridMapRosConverter;
using grid_map::Index;

namespace {

// A 3 x 2 map message written by hand, column-major: cell (r, c) is data[c * 3 + r].
grid_map_msgs::GridMap handWrittenMessage() {
  grid_map_msgs::GridMap m;
  m.info.header.frame_id = "base_link";
  m.info.header.stamp = ros::Time(12, 500);
  m.info.resolution = 0.1;
  m.info.length_x = 0.3;
  m.info.length_y = 0.2;
  m.info.pose.position.x = 1.0;
  m.info.pose.position.y = -1.0;
  m.layers = {"elevation", "accessibility"};
  // The base separates the layers: the same cell differs by 100 between them, so mixed-up layers
  // would show.
  for (float base : {0.0f, 100.0f}) {
    std_msgs::Float32MultiArray a;
    a.layout.dim.resize(2);
    a.layout.dim[0].label = "column_index";
    a.layout.dim[0].size = 2;
    a.layout.dim[0].stride = 6;
    a.layout.dim[1].label = "row_index";
    a.layout.dim[1].size = 3;
    a.layout.dim[1].stride = 3;
    for (int i = 0; i < 6; ++i) a.data.push_back(base + i);
    m.data.push_back(a);
  }
  return m;
}

}  // namespace

TEST(GridMapRosConverter, ReadsColumnMajorLayersAndGeometry) {
  GridMap map;
  ASSERT_TRUE(GridMapRosConverter::fromMessage(handWrittenMessage(), map));
  EXPECT_EQ(map.getSize()(0), 3);
  EXPECT_EQ(map.getSize()(1), 2);
  EXPECT_EQ(map.getFrameId(), "base_link");
  EXPECT_EQ(map.getTimestamp(), 12000000500u);
  // Row 2, column 1 is data[1 * 3 + 2], which is 5.
  EXPECT_FLOAT_EQ(map.at("elevation", Index(2, 1)), 5.0f);
  EXPECT_FLOAT_EQ(map.at("elevation", Index(1, 0)), 1.0f);
  EXPECT_FLOAT_EQ(map.at("accessibility", Index(0, 1)), 103.0f);
  grid_map::Position p;
  ASSERT_TRUE(map.getPosition(Index(0, 0), p));
  // Half the length reaches the edge and half a cell comes back: 1.0 + 0.15 - 0.05 = 1.1 in x, and
  // -1.0 + 0.1 - 0.05 = -0.95 in y.
  EXPECT_NEAR(p.x(), 1.1, 1e-9);
  EXPECT_NEAR(p.y(), -0.95, 1e-9);
}

TEST(GridMapRosConverter, ReadsRowMajorLayers) {
  auto m = handWrittenMessage();
  auto& a = m.data[0];
  // The swap carries the sizes along, so the outer dimension now has 3 rows and the inner one 2
  // columns.
  std::swap(a.layout.dim[0], a.layout.dim[1]);
  a.layout.dim[0].label = "row_index";
  a.layout.dim[1].label = "column_index";
  a.data = {0, 3, 1, 4, 2, 5};  // row by row
  GridMap map;
  ASSERT_TRUE(GridMapRosConverter::fromMessage(m, map));
  EXPECT_FLOAT_EQ(map.at("elevation", Index(2, 1)), 5.0f);
  // In row order, cell (0, 1) is the second value, 3; read as column-major it would be data[3],
  // which is 4.
  EXPECT_FLOAT_EQ(map.at("elevation", Index(0, 1)), 3.0f);
}

TEST(GridMapRosConverter, RoundTripKeepsLayersStartIndexAndStamp) {
  GridMap map({"elevation", "accessibility"});
  // This gives 5 x 4 cells. It must precede the cell values and the start index, because it resets
  // both.
  ASSERT_TRUE(map.setGeometry(grid_map::Length(0.5, 0.4), 0.1, grid_map::Position(0.2, 0.3)));
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 4; ++c) map.at("elevation", Index(r, c)) = r * 10 + c;
  map.setStartIndex(Index(2, 3));
  map.setBasicLayers({"elevation"});
  map.setFrameId("odom");
  map.setTimestamp(1234567890123ull);
  grid_map_msgs::GridMap message;
  GridMapRosConverter::toMessage(map, message);
  EXPECT_EQ(message.data[0].layout.dim[0].label, "column_index");
  EXPECT_EQ(message.data[0].layout.dim[1].label, "row_index");
  // Cell (3, 1) was filled with 3 * 10 + 1 = 31 and sits after one full column of 5, at position
  // 8.
  EXPECT_FLOAT_EQ(message.data[0].data[1 * 5 + 3], 31.0f);  // column-major
  EXPECT_EQ(message.outer_start_index, 2);
  EXPECT_EQ(message.inner_start_index, 3);
  GridMap back;
  ASSERT_TRUE(GridMapRosConverter::fromMessage(message, back));
  EXPECT_EQ(back.getLayers(), map.getLayers());
  EXPECT_EQ(back.getBasicLayers(), map.getBasicLayers());
  EXPECT_TRUE((back.getStartIndex() == Index(2, 3)).all());
  EXPECT_EQ(back.getTimestamp(), map.getTimestamp());
  EXPECT_TRUE(back.get("elevation").isApprox(map.get("elevation")));
  // This layer was never filled. NaN is unequal to itself, so a comparison like the one above
  // would fail here even for a perfect copy.
  EXPECT_TRUE(back.get("accessibility").array().isNaN().all());
  EXPECT_NEAR(back.getPosition().y(), 0.3, 1e-12);
}

TEST(GridMapRosConverter, InconsistentMessagesAreRejectedAndLeaveTheMap) {
  using Edit = std::function<void(grid_map_msgs::GridMap&)>;
  // Several cases sit right at a limit: a start row of 3 is the first one outside 3 rows, and an
  // offset of 7 is one past the 6 values.
  const std::vector<std::pair<const char*, Edit>> cases = {
      {"fewer data than layers", [](auto& m) { m.data.pop_back(); }},
      {"more data than layers", [](auto& m) { m.layers.pop_back(); }},
      {"short data", [](auto& m) { m.data[1].data.pop_back(); }},
      {"long data", [](auto& m) { m.data[0].data.push_back(1.0f); }},
      {"wrong column count", [](auto& m) { m.data[0].layout.dim[0].size = 3; }},
      {"unknown label", [](auto& m) { m.data[0].layout.dim[0].label = "x"; }},
      {"one dimension", [](auto& m) { m.data[0].layout.dim.pop_back(); }},
      {"offset past the data", [](auto& m) { m.data[0].layout.data_offset = 7; }},
      {"zero resolution", [](auto& m) { m.info.resolution = 0.0; }},
      {"NaN length", [](auto& m) { m.info.length_x = std::nan(""); }},
      {"start index outside", [](auto& m) { m.outer_start_index = 3; }},
      {"unknown basic layer", [](auto& m) { m.basic_layers = {"colour"}; }},
  };
  for (const auto& c : cases) {
    // A fresh message per case keeps the edits from adding up, so each rejection is due to its own
    // edit.
    auto m = handWrittenMessage();
    c.second(m);
    // The message has no layer of this name, so replacing the map with the converted one would
    // lose it.
    GridMap map({"kept"});
    EXPECT_FALSE(GridMapRosConverter::fromMessage(m, map)) << c.first;
    EXPECT_TRUE(map.exists("kept")) << c.first;
  }
}
