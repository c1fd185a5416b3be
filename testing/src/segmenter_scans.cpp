/*
 * Supplies scans in the reflector segmenter's message type, either converted from a charge scan or
 * built from bare points, and can replace one reflectivity value in a charge scan before it is
 * converted.
 */
#include "test_doubles/segmenter_scans.h"

namespace test_doubles {

reflector_segmenter::CustomMsg ToSegmenterScan(const charge::CustomMsg& scan) {
  reflector_segmenter::CustomMsg msg;
  msg.header = scan.header;
  msg.timebase = scan.timebase;
  // Taken over as it is, not recounted, so a count that differs from the points survives the
  // conversion.
  msg.point_num = scan.point_num;
  msg.lidar_id = scan.lidar_id;
  msg.rsvd = scan.rsvd;
  msg.points.reserve(scan.points.size());
  for (const auto& p : scan.points) {
    reflector_segmenter::CustomPoint q;
    q.offset_time = p.offset_time;
    q.x = p.x;
    q.y = p.y;
    q.z = p.z;
    q.reflectivity = p.reflectivity;
    q.tag = p.tag;
    q.line = p.line;
    msg.points.push_back(q);
  }
  return msg;
}

// Fields not set here keep the zero that generated ROS messages start with.
reflector_segmenter::CustomMsg SegmenterScan(const std::vector<XYZ>& points, uint8_t reflectivity) {
  reflector_segmenter::CustomMsg msg;
  msg.header.frame_id = "livox_frame";
  for (const XYZ& p : points) {
    reflector_segmenter::CustomPoint q;
    q.x = p.x;
    q.y = p.y;
    q.z = p.z;
    q.reflectivity = reflectivity;
    msg.points.push_back(q);
  }
  msg.point_num = static_cast<uint32_t>(msg.points.size());
  return msg;
}

// Matches the exact value only: on a MakePostScan() scan, from = 250 changes the posts and leaves
// the clutter at 230.
void SetReflectivity(charge::CustomMsg& scan, uint8_t from, uint8_t to) {
  for (auto& p : scan.points)
    if (p.reflectivity == from) p.reflectivity = to;
}

}  // namespace test_doubles
