// Radius outlier removal for the post localization programs: keeps the points that have at least
// `neighbours` other points within `radius`, with the decisions of PCL's RadiusOutlierRemoval on a
// dense cloud, but over a grid of radius-sized cells instead of a k-nearest search per point: the
// reflective clutter of a frame is sparse, and a nearest search has to reach far for each of its
// points.
#pragma once

#include "reflector_post/post_pose.h"

namespace post_pose {

// The kept points in their order, with the input's header and dense flag; width their number,
// height 1. Points with a non-finite coordinate are dropped; a radius of 0 or less keeps nothing.
void RemoveOutliers(const Cloud& in, double radius, int neighbours, Cloud& out);

}  // namespace post_pose
