// The reflective-point segmenter's work on the lidar messages buffered for one pass: the
// reflective points of all of them, their clusters, the two posts and the lidar's pose.
#pragma once

#include <cstdint>
#include <deque>

#include <reflector_segmenter/CustomMsg.h>

#include "reflector_post/post_pose.h"

namespace segmenter {

// Outcome of a pass on the shared error-code topic: module 0x07, bit 7 set on a fault.
constexpr uint16_t kPostsFound = 0x0700;
constexpr uint16_t kTooFewClusters = 0x8702;
constexpr uint16_t kNotEnoughPoints = 0x8703;

// Pose x reads 0 where the lidar stands this far from the post line.
constexpr double kPoseForward = 0.8;

// A failed pass keeps its messages for the next one. Beyond this many (half a second of a 10 Hz
// lidar) the oldest go first, so that with the station out of sight memory and the work of a
// pass stay bounded, and a pass stays well within the lidar period.
constexpr size_t kMaxBufferedMessages = 5;

using Messages = std::deque<reflector_segmenter::CustomMsgConstPtr>;

struct PassResult {
  uint16_t code = kNotEnoughPoints;
  int pointCount = 1;            // 1 plus the reflective points retained from all messages
  size_t clusterCount = 0;       // clusters found, before selection
  int selectedCount = -1;        // clusters the ratio test kept; -1 when it did not run
  double pairDeviation = -1.0;   // best |spacing - 0.8| when no pair was close enough, else -1
  // Set when the posts were found: the outlier-filtered cloud and the points kept for each post.
  post_pose::CloudPtr filtered, first, second;
  post_pose::Centre position{};  // lidar in the post frame
  double yaw = 0.0;
};

// One pass over the messages, oldest first; null entries are skipped.
PassResult RunPass(const Messages& messages);

}  // namespace segmenter
