// Lidar frames for the reflective-point segmenter, which subscribes with its own copy of the
// lidar message type.
#pragma once

#include <cstdint>
#include <vector>

#include <charge/CustomMsg.h>
#include <reflector_segmenter/CustomMsg.h>

#include "test_doubles/scan_generators.h"

namespace test_doubles {

// The same frame under the segmenter's message type, field for field.
reflector_segmenter::CustomMsg ToSegmenterScan(const charge::CustomMsg& scan);

// A frame of exactly these points (reflectivity 250 unless given), point_num their number.
reflector_segmenter::CustomMsg SegmenterScan(const std::vector<XYZ>& points, uint8_t reflectivity = 250);

// The reflectivity of every point that has `from` becomes `to` (MakePostScan's clutter has 230).
void SetReflectivity(charge::CustomMsg& scan, uint8_t from, uint8_t to);

}  // namespace test_doubles
