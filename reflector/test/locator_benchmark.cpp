// Work of the post locator per lidar frame, against the 100 ms between frames of a 10 Hz lidar.
//
// usage: locator_benchmark [frames per case]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <ros/ros.h>

#include "reflector_post/location.h"
#include "test_doubles/scan_generators.h"

int main(int argc, char** argv) {
  ros::init(argc, argv, "locator_benchmark", ros::init_options::AnonymousName | ros::init_options::NoSigintHandler);
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Location location;

  std::printf("%8s %11s %6s %12s %12s %7s\n", "points", "reflective", "found", "ms/frame", "budget 100ms", "frames");
  for (int points : {2000, 20000, 50000}) {
    for (int reflective : {0, 200, 2000}) {
      test_doubles::ScanLayout scene;
      scene.totalPoints = points;
      if (reflective > 0) {
        // Two posts, the rest of the reflective points as scattered clutter.
        scene.posts = {{2.0f, -0.4f}, {2.0f, 0.4f}};
        scene.pointsPerPost = reflective == 200 ? 100 : 300;
        scene.reflectiveClutter = reflective - 2 * scene.pointsPerPost;
      }
      const charge::CustomMsg scan = test_doubles::MakePostScan(scene);
      Location::Centre position;
      double yaw = 0;
      bool found = location.LocatePosts(scan, &position, &yaw);  // warm-up
      const auto start = std::chrono::steady_clock::now();
      for (int k = 0; k < frames; ++k) found = location.LocatePosts(scan, &position, &yaw);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / frames;
      std::printf("%8d %11d %6s %12.3f %11.1f%% %7d\n", points, reflective, found ? "yes" : "no", ms, ms, frames);
    }
  }
  return 0;
}
