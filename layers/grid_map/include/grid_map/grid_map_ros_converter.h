// Conversion between GridMap and grid_map_msgs/GridMap.
//
// Each layer travels as a std_msgs/Float32MultiArray with two layout dimensions: column-major
// data has "column_index" first (size columns, stride rows x columns) and "row_index" second
// (size rows, stride rows); row-major data has them the other way round. The message's
// outer and inner start indices are the map's start index (rows, columns).
#pragma once

#include <grid_map_msgs/GridMap.h>

#include "grid_map/grid_map.h"

namespace grid_map {

class GridMapRosConverter {
 public:
  // Fills map from the message. Returns false, leaving map unchanged, when the message does not
  // describe a consistent map: a bad geometry, a layer count that does not match the data
  // count, a layout that is neither column- nor row-major, a layer size or data length that does
  // not match the geometry, or a start index outside the map.
  static bool fromMessage(const grid_map_msgs::GridMap& message, GridMap& map);
  // Writes every layer column-major.
  static void toMessage(const GridMap& map, grid_map_msgs::GridMap& message);
};

}  // namespace grid_map
