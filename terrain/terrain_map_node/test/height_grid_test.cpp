// The height grid's intake, cell values, nearest-cell search, smoothing and patch layout.
#include <cmath>

#include <gtest/gtest.h>

#include "terrain_map_node/height_grid.h"

using height_map::HeightGrid;
using height_map::HeightMapParameters;
using height_map::RobotPose;

namespace {

HeightMapParameters Small(int maxPoints = 10) {
  HeightMapParameters p;
  p.mapXMin = p.mapYMin = -3.0;
  p.mapXMax = p.mapYMax = 3.0;
  p.maxPoints = maxPoints;
  return p;
}

void Fill(HeightGrid& grid, double height) {
  for (double x = -2.0; x < 2.0; x += 0.05)
    for (double y = -2.0; y < 2.0; y += 0.05) grid.addPoint(x + 0.01, y + 0.01, height, 0.0);
}

}  // namespace

TEST(HeightGrid, CellValueBySpread) {
  struct Case {
    std::vector<double> heights;
    double expected;
  };
  const Case cases[] = {
      {{0.6, 0.0, 0.1, 0.2, 0.3, 0.35, 0.4, 0.45, 0.5, 0.55}, 0.1},   // spread 0.6: index 10 / 8 = 1
      {{0.4, 0.0, 0.1, 0.2, 0.3, 0.35, 0.36, 0.37, 0.38, 0.39}, 0.36},  // spread 0.4: index 5
      {{0.0, 0.2}, 0.2},
      {{0.9, 0.1, 0.2, 0.3, 0.0, 0.4, 0.5}, 0.0},  // 7 heights spread over 0.5: index 0
  };
  for (const auto& c : cases) {
    HeightGrid grid(Small());
    for (double h : c.heights) grid.addPoint(0.51, 0.51, h, 10.0);
    EXPECT_DOUBLE_EQ(grid.value(0.51, 0.51), c.expected);
  }
}

TEST(HeightGrid, OldestHeightLeavesFirstSoAGhostAgesOut) {
  HeightGrid grid(Small(3));
  for (double h : {5.0, 1.0, 3.0}) grid.addPoint(0.51, 0.51, h, 10.0);
  EXPECT_DOUBLE_EQ(grid.value(0.51, 0.51), 1.0);  // spread over 0.5: the smallest of three
  grid.addPoint(0.51, 0.51, 4.0, 10.0);
  EXPECT_EQ(*grid.cell(0.51, 0.51), (std::vector<double>{1.0, 3.0, 4.0})) << "5 arrived first and left first";

  // A ghost obstacle, then the floor keeps coming: after max_points floor heights it is gone,
  // however often patches are computed in between.
  HeightGrid ghost(Small(3));
  for (int i = 0; i < 3; ++i) ghost.addPoint(0.51, 0.51, 0.9, 10.0);
  for (int i = 0; i < 3; ++i) {
    ghost.value(0.51, 0.51);
    ghost.addPoint(0.51, 0.51, 0.0, 10.0);
  }
  EXPECT_DOUBLE_EQ(ghost.value(0.51, 0.51), 0.0);
}

TEST(HeightGrid, IntakeDropsPointsHighAboveTheRobotAndOffTheGrid) {
  HeightGrid grid(Small());
  grid.addPoint(0.51, 0.51, 0.3, 0.0);   // exactly 0.3 above: taken
  grid.addPoint(0.51, 0.51, 0.31, 0.0);  // above: dropped
  grid.addPoint(-3.06, 0.0, 0.0, 0.0);
  grid.addPoint(0.0, 3.0, 0.0, 0.0);
  EXPECT_EQ(grid.cell(0.51, 0.51)->size(), 1u);
  EXPECT_EQ(grid.cell(-3.06, 0.0), nullptr);
  EXPECT_NE(grid.cell(-3.01, 0.0), nullptr) << "row trunc(-0.2) = 0";
  EXPECT_EQ(grid.rows(), 120);
}

TEST(HeightGrid, EmptyCellsTakeTheLastNearCellAndFarOnesHaveNoData) {
  HeightGrid grid(Small());
  grid.addPoint(0.11, 0.11, 0.3, 1.0);
  grid.addPoint(0.11, 0.21, 0.7, 1.0);  // later in the search order
  EXPECT_DOUBLE_EQ(grid.value(0.16, 0.16), 0.7);
  // Two squares out: the last cell of the ring in row order, whatever lies earlier in it.
  HeightGrid ring(Small());
  ring.addPoint(-0.09, 0.11, 0.1, 1.0);  // row 58, column 62: first row of the ring
  ring.addPoint(0.01, 0.01, 0.2, 1.0);   // row 60, column 60: left side
  ring.addPoint(0.06, 0.21, 0.3, 1.0);   // row 61, column 64: right side, last
  EXPECT_DOUBLE_EQ(ring.value(0.01, 0.11), 0.3) << "from row 60, column 62";
  ring.addPoint(0.11, 0.01, 0.4, 1.0);   // row 62, column 60: last row of the ring
  EXPECT_DOUBLE_EQ(ring.value(0.01, 0.11), 0.4);
  EXPECT_TRUE(std::isnan(grid.value(2.5, 2.5))) << "nothing within the search radius";
  EXPECT_TRUE(std::isnan(grid.value(10.0, 0.0))) << "off the grid";
  HeightGrid empty(Small());
  EXPECT_TRUE(std::isnan(empty.value(0.0, 0.0))) << "the search ends on an empty grid";
}

TEST(HeightGrid, PatchDepthsLayoutAndSmoothing) {
  HeightMapParameters p = Small();
  HeightGrid flat(p);
  Fill(flat, 0.0);
  RobotPose pose;
  pose.pz = 0.5;
  auto patch = flat.patch(pose);
  ASSERT_EQ(patch.size(), 187u);
  for (const auto& s : patch) EXPECT_DOUBLE_EQ(s.z, 0.5);
  EXPECT_NEAR(patch[0].x, -0.8, 1e-9);
  EXPECT_NEAR(patch[0].y, -0.5, 1e-9);

  p.debug = true;
  HeightGrid debug(p);
  Fill(debug, 0.0);
  for (const auto& s : debug.patch(pose)) EXPECT_DOUBLE_EQ(s.z, 0.0);

  // Heading 90 degrees: sample (0, 0) at (px + 0.5, py - 0.8).
  RobotPose turned;
  turned.qz = std::sin(M_PI / 4);
  turned.qw = std::cos(M_PI / 4);
  EXPECT_NEAR(debug.patch(turned)[0].x, 0.5, 1e-9);
  EXPECT_NEAR(debug.patch(turned)[0].y, -0.8, 1e-9);

  // A lone high sample inside the border is smoothed away, a low one and a border one stay.
  HeightGrid spikes(p);
  Fill(spikes, 0.0);
  for (int k = 0; k < 10; ++k) {  // the floor height leaves these cells
    spikes.addPoint(-0.8 + 0.1 * 5 + 0.01, -0.5 + 0.1 * 5 + 0.01, 0.8, 1.0);  // sample (5, 5)
    spikes.addPoint(-0.8 + 0.1 * 8 + 0.01, -0.5 + 0.1 * 5 + 0.01, -0.8, 1.0);  // sample (8, 5)
    spikes.addPoint(-0.8 + 0.01, -0.5 + 0.1 * 5 + 0.01, 0.8, 1.0);              // sample (0, 5)
  }
  const auto smoothed = spikes.patch(RobotPose{});
  EXPECT_DOUBLE_EQ(smoothed[5 * 11 + 5].z, 0.0);
  EXPECT_NEAR(smoothed[8 * 11 + 5].z, -0.8, 1e-9);
  EXPECT_NEAR(smoothed[0 * 11 + 5].z, 0.8, 1e-9);

  p.resolutionTimes = 2.0;
  EXPECT_EQ(HeightGrid(p).patch(pose).size(), 748u);
  p.resolutionTimes = 0.05;
  EXPECT_EQ(HeightGrid(p).patch(pose).size(), 0u);
}

TEST(HeightMapParameters, OutOfRangeValuesAreRefused) {
  EXPECT_EQ(HeightMapParameters().invalidField(), nullptr);
  HeightMapParameters p;
  p.maxPoints = 0;
  EXPECT_STREQ(p.invalidField(), "max_points");
  p = HeightMapParameters();
  p.resolutionTimes = -1.0;
  EXPECT_STREQ(p.invalidField(), "resolution_times");
  p = HeightMapParameters();
  p.mapResolution = 0.0;
  EXPECT_STREQ(p.invalidField(), "map_resolution");
  p = HeightMapParameters();
  p.mapResolution = 0.0001;  // 360 million cells
  EXPECT_STREQ(p.invalidField(), "map_resolution");
}
