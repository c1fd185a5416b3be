/*
 * Tests GridMap on small maps whose cell centres can be worked out by hand. Covered are the
 * rounding and rejection of geometries, layer bookkeeping, the conversion between positions and
 * indices with and without a shifted start index, and cell validity. Many cases sit on a boundary,
 * such as the map's edge or the first index outside.
 */
#include "grid_map/grid_map.h"

#include <cmath>
#include <stdexcept>

#include <gtest/gtest.h>

using grid_map::GridMap;
using grid_map::Index;
using grid_map::Length;
using grid_map::Position;

namespace {

// The helper checks with EXPECT because gtest's ASSERT macros return without a value and so need a
// void function.
GridMap squareMap(double side, double resolution, const Position& centre = Position::Zero()) {
  GridMap map({"elevation"});
  EXPECT_TRUE(map.setGeometry(Length(side, side), resolution, centre));
  return map;
}

}  // namespace

TEST(GridMapGeometry, SizeAndLengthFollowWholeCells) {
  GridMap map({"a", "b"});
  ASSERT_TRUE(map.setGeometry(Length(4.0, 2.02), 0.05, Position(1.0, -2.0)));
  EXPECT_EQ(map.getSize()(0), 80);
  EXPECT_EQ(map.getSize()(1), 40);  // 40.4 cells round to 40
  EXPECT_NEAR(map.getLength()(1), 2.0, 1e-12);
  EXPECT_EQ(map.get("a").rows(), 80);
  EXPECT_EQ(map.get("b").cols(), 40);
  // The layers were added before the geometry, so this also shows that setGeometry fills existing
  // layers.
  EXPECT_TRUE(std::isnan(map.get("a")(3, 3)));
}

TEST(GridMapGeometry, RejectsBadGeometryAndKeepsTheOldOne) {
  GridMap map = squareMap(1.0, 0.1);
  const double nan = std::nan("");
  // Two of the pairs pass the sign and finiteness checks: 1e9 / 1e-3 is 1e12 cells, above the
  // bound per side, and 0.01 / 0.1 is a tenth of a cell, which rounds to zero.
  for (const auto& bad : {std::make_pair(Length(1.0, 1.0), 0.0), std::make_pair(Length(1.0, 1.0), -0.1),
                          std::make_pair(Length(1.0, 1.0), nan), std::make_pair(Length(0.0, 1.0), 0.1),
                          std::make_pair(Length(1.0, nan), 0.1), std::make_pair(Length(1e9, 1.0), 1e-3),
                          std::make_pair(Length(0.01, 0.01), 0.1)}) {
    EXPECT_FALSE(map.setGeometry(bad.first, bad.second)) << bad.first.transpose() << " @ " << bad.second;
  }
  EXPECT_EQ(map.getSize()(0), 10);
}

TEST(GridMapLayers, AddExistsGetErase) {
  GridMap map = squareMap(1.0, 0.5);
  EXPECT_FALSE(map.exists("accessibility"));
  map.add("accessibility", 1.0f);
  EXPECT_TRUE(map.exists("accessibility"));
  EXPECT_FLOAT_EQ(map.get("accessibility")(1, 1), 1.0f);
  // The map is 2 x 2, so a 3 x 2 matrix is refused and its name must not be registered either.
  EXPECT_FALSE(map.add("wrong", grid_map::Matrix::Zero(3, 2)));
  EXPECT_FALSE(map.exists("wrong"));
  EXPECT_TRUE(map.add("elevation", grid_map::Matrix::Constant(2, 2, 0.5f)));  // replaces
  // Replacing "elevation" must not list it twice.
  EXPECT_EQ(map.getLayers().size(), 2u);
  EXPECT_THROW(map.get("missing"), std::out_of_range);
  EXPECT_TRUE(map.erase("elevation"));
  EXPECT_FALSE(map.erase("elevation"));
  EXPECT_EQ(map.getLayers(), std::vector<std::string>{"accessibility"});
}

// Cell (0, 0) is the corner with the largest x and y; rows run down x, columns down y.
TEST(GridMapIndexing, CellCentresFollowTheMessageConvention) {
  GridMap map = squareMap(2.0, 0.5, Position(10.0, 20.0));
  struct Case {
    Index index;
    Position centre;
  };
  // The corner lies at (11, 21). Index (1, 2) is 1.5 cells down in x and 2.5 in y: 11 - 0.75 =
  // 10.25 and 21 - 1.25 = 19.75.
  for (const Case& c : {Case{Index(0, 0), Position(10.75, 20.75)}, Case{Index(3, 0), Position(9.25, 20.75)},
                        Case{Index(0, 3), Position(10.75, 19.25)}, Case{Index(1, 2), Position(10.25, 19.75)}}) {
    Position p;
    ASSERT_TRUE(map.getPosition(c.index, p));
    EXPECT_NEAR(p.x(), c.centre.x(), 1e-12) << c.index.transpose();
    EXPECT_NEAR(p.y(), c.centre.y(), 1e-12) << c.index.transpose();
    Index back;
    ASSERT_TRUE(map.getIndex(p, back));
    EXPECT_TRUE((back == c.index).all());
  }
  Position p;
  EXPECT_FALSE(map.getPosition(Index(4, 0), p));
  EXPECT_FALSE(map.getPosition(Index(0, -1), p));
  Index i;
  EXPECT_FALSE(map.getIndex(Position(11.01, 20.0), i));
  // x = 11 is the upper edge and gives row 0. y = 19 is the lower edge, where (21 - 19) / 0.5 = 4
  // is one too many and is clamped to column 3.
  EXPECT_TRUE(map.getIndex(Position(11.0, 19.0), i));  // the far edges still belong to the map
  EXPECT_TRUE((i == Index(0, 3)).all());
}

TEST(GridMapIndexing, StartIndexWrapsTheBuffer) {
  GridMap map = squareMap(2.0, 0.5);
  EXPECT_FALSE(map.setStartIndex(Index(4, 0)));
  ASSERT_TRUE(map.setStartIndex(Index(1, 3)));
  EXPECT_TRUE((map.getUnwrappedIndex(Index(1, 3)) == Index(0, 0)).all());
  // Subtracting the start index gives (-1, -3), which wraps by 4 to (3, 1).
  EXPECT_TRUE((map.getUnwrappedIndex(Index(0, 0)) == Index(3, 1)).all());
  EXPECT_TRUE((map.getBufferIndex(Index(3, 1)) == Index(0, 0)).all());
  Position p;
  ASSERT_TRUE(map.getPosition(Index(1, 3), p));  // the storage cell holding the corner cell
  EXPECT_NEAR(p.x(), 0.75, 1e-12);
  EXPECT_NEAR(p.y(), 0.75, 1e-12);
  Index i;
  // The corner is (1, 1), so the offsets are 3.5 and 1.5 cells, hence unwrapped (3, 1). Adding the
  // start index gives (4, 4), which wraps to (0, 0).
  ASSERT_TRUE(map.getIndex(Position(-0.75, 0.25), i));  // unwrapped (3, 1)
  EXPECT_TRUE((i == Index(0, 0)).all());
}

TEST(GridMapCells, ValidityAndThreeDimensionalPoints) {
  GridMap map = squareMap(1.0, 0.5);
  map.add("accessibility", 1.0f);
  // This is the only elevation cell with a value; the others keep the NaN from setGeometry.
  map.at("elevation", Index(1, 0)) = 0.3f;
  grid_map::Position3 p;
  EXPECT_FALSE(map.getPosition3("elevation", Index(0, 0), p));  // NaN
  ASSERT_TRUE(map.getPosition3("elevation", Index(1, 0), p));
  // Row 1 is 1.5 cells below the edge at 0.5: 0.5 - 0.75 = -0.25.
  EXPECT_NEAR(p.x(), -0.25, 1e-12);
  EXPECT_NEAR(p.y(), 0.25, 1e-12);
  // The wider tolerance is for the height, which is stored as a float.
  EXPECT_NEAR(p.z(), 0.3, 1e-6);
  EXPECT_FALSE(map.getPosition3("missing", Index(1, 0), p));
  // With no basic layers set, every layer counts, and elevation is NaN here although accessibility
  // is 1.
  EXPECT_FALSE(map.isValid(Index(0, 0)));
  EXPECT_TRUE(map.isValid(Index(1, 0)));
  map.setBasicLayers({"accessibility"});
  // The same cell becomes valid because elevation is no longer consulted.
  EXPECT_TRUE(map.isValid(Index(0, 0)));
}
