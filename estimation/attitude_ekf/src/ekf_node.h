// The node body of attitude_ekf: ROS node "ekf" around the pose-fusion filter.
#pragma once

// Runs the node until ROS shuts down (0), or returns 1 for unusable extrinsics parameters.
int call(int argc, char** argv);
