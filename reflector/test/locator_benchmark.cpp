// Work per lidar frame of the post locator and of the reflective-point segmenter on the same
// frames, against the 100 ms between frames of a 10 Hz lidar.
//
// usage: locator_benchmark [frames per case]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include <pcl/filters/radius_outlier_removal.h>
#include <ros/ros.h>

#include "reflector_post/location.h"
#include "reflector_post/outlier_removal.h"
#include "reflector_post/segmenter_pass.h"
#include "test_doubles/segmenter_scans.h"

namespace {

// Mean ms of one call over `frames` calls, after one warm-up call.
double MsPerCall(int frames, const std::function<void()>& call) {
  call();
  const auto start = std::chrono::steady_clock::now();
  for (int k = 0; k < frames; ++k) call();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / frames;
}

// A frame of `points` points with `reflective` reflective ones: two posts 2 m ahead (unless out of
// sight) and the rest as scattered clutter, reflective for both programs.
charge::CustomMsg Frame(int points, int reflective, bool posts = true, uint32_t seed = 1) {
  test_doubles::ScanLayout scene;
  scene.totalPoints = points;
  scene.seed = seed;
  scene.reflectiveClutter = reflective;
  if (posts && reflective > 0) {
    scene.posts = {{2.0f, -0.4f}, {2.0f, 0.4f}};
    scene.pointsPerPost = reflective == 200 ? 100 : 300;
    scene.reflectiveClutter = reflective - 2 * scene.pointsPerPost;
  }
  charge::CustomMsg scan = test_doubles::MakePostScan(scene);
  test_doubles::SetReflectivity(scan, 230, 240);
  return scan;
}

}  // namespace

int main(int argc, char** argv) {
  ros::init(argc, argv, "locator_benchmark", ros::init_options::AnonymousName | ros::init_options::NoSigintHandler);
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  Location location;

  std::printf("%8s %11s | %-24s | %-24s | %9s\n", "", "", "        locator", "       segmenter", "");
  std::printf("%8s %11s | %5s %8s %9s | %5s %8s %9s | %9s %7s\n", "points", "reflective", "found", "ms/frame",
              "of 100ms", "found", "ms/pass", "of 100ms", "seg/loc", "frames");
  for (int points : {2000, 20000, 50000}) {
    for (int reflective : {0, 200, 2000}) {
      const charge::CustomMsg scan = Frame(points, reflective);
      segmenter::Messages buffered{boost::make_shared<reflector_segmenter::CustomMsg>(test_doubles::ToSegmenterScan(scan))};
      Location::Centre position;
      double yaw = 0;
      bool located = false;
      segmenter::PassResult pass;
      const double locMs = MsPerCall(frames, [&] { located = location.LocatePosts(scan, &position, &yaw); });
      const double segMs = MsPerCall(frames, [&] { pass = segmenter::RunPass(buffered); });
      std::printf("%8d %11d | %5s %8.3f %8.1f%% | %5s %8.3f %8.1f%% | %9.2f %7d\n", points, reflective,
                  located ? "yes" : "no", locMs, locMs, pass.code == segmenter::kPostsFound ? "yes" : "no", segMs,
                  segMs, segMs / locMs, frames);
    }
  }

  // The outlier removal both programs use, against PCL's filter with the same decisions.
  {
    const charge::CustomMsg scan = Frame(20000, 2000);
    post_pose::CloudPtr reflective(new post_pose::Cloud);
    for (const auto& p : scan.points)
      if (p.reflectivity > 200 && p.x > 0.4f && p.x < 4.0f) reflective->points.emplace_back(p.x, p.y, p.z);
    reflective->width = reflective->size();
    reflective->height = 1;
    post_pose::Cloud out;
    const double gridMs = MsPerCall(frames, [&] { post_pose::RemoveOutliers(*reflective, 0.3, 20, out); });
    const double pclMs = MsPerCall(frames, [&] {
      pcl::RadiusOutlierRemoval<pcl::PointXYZ> removal;
      removal.setInputCloud(reflective);
      removal.setRadiusSearch(0.3);
      removal.setMinNeighborsInRadius(20);
      removal.filter(out);
    });
    std::printf("outlier removal of %zu reflective points: %.3f ms, PCL's RadiusOutlierRemoval %.3f ms (%.2f of it)\n",
                reflective->size(), gridMs, pclMs, gridMs / pclMs);
  }

  // The segmenter's worst pass with the station out of sight: a full buffer of clutter frames.
  segmenter::Messages full;
  for (uint32_t k = 0; k < segmenter::kMaxBufferedMessages; ++k)
    full.push_back(boost::make_shared<reflector_segmenter::CustomMsg>(
        test_doubles::ToSegmenterScan(Frame(20000, 2000, false, 11 + k))));
  const double fullMs = MsPerCall(frames, [&] { segmenter::RunPass(full); });
  std::printf("segmenter, station out of sight, %zu buffered frames of 20000 points with 2000 reflective: "
              "%.3f ms/pass, %.1f%% of 100 ms\n",
              segmenter::kMaxBufferedMessages, fullMs, fullMs);
  return 0;
}
