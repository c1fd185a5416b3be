// The obstacle cloud of a safety height map.
#pragma once

#include <string>

#include <grid_map/grid_map.h>

#include "safety/velocity_corrector.h"

namespace safety {

constexpr const char* kElevationLayer = "elevation";
constexpr const char* kAccessibilityLayer = "accessibility";
constexpr float kAccessibleBelow = 0.9f;  // accessibility below this: the cell is free

// Clears the elevation of every free cell (accessibility below 0.9; a NaN accessibility keeps
// the elevation), writes it back into the map, and fills cloud with one point per cell that
// still has a valid elevation: the cell's centre and its elevation, with the map's frame and
// stamp (pcl stamps are microseconds). Returns false, leaving map and cloud untouched, when
// the map lacks one of the two layers; missing then names it.
bool obstacleCloudFromMap(grid_map::GridMap& map, Cloud& cloud, std::string& missing);

}  // namespace safety
