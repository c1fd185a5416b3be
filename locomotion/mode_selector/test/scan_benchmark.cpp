// Time per scan of about 20,000 returns on a flat horizon (every pass runs), split into the
// preparation, the normals, the footprint collection and the classification, against the
// 100 ms scan period and the 10 ms goal.
//
// usage: scan_benchmark [--scans N]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <test_doubles/terrain_scans.h>

#include "mode_selector/gait_decision.h"

using namespace mode_selector;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  int scans = 20;
  for (int k = 1; k + 1 < argc; ++k)
    if (std::strcmp(argv[k], "--scans") == 0) scans = std::max(1, std::atoi(argv[k + 1]));
  SelectorParams params;
  params.derive();
  TerrainClassifier classifier(params, {});
  test_doubles::TerrainScene scene;
  scene.spacing = 0.019f;  // 190 x 106 returns
  const auto msg = test_doubles::MakeTerrainScan(scene);
  std::vector<ScanPoint> points;
  for (const auto& p : msg.points) points.push_back({p.x, p.y, p.z, p.tag});

  double prepare = 0, normals = 0, collect = 0, classify = 0, whole = 0;
  size_t prepared = 0;
  for (int s = 0; s < scans; ++s) {
    const auto t0 = Clock::now();
    ScanPreparation scan(params, classifier, nullptr);
    scan.prepare(points, ScanInputs{});
    const auto t1 = Clock::now();
    prepared = scan.prepared()->size();
    // Normals on their own first, so that the collection below finds them cached.
    for (size_t i = 0; i < prepared; ++i) {
      const auto& p = scan.prepared()->points[i];
      if (p.x >= -params.len_base_back && p.x <= 1.61 * 0.3 + params.len_base_front + 0.05 &&
          std::fabs(p.y) <= params.len_base_side)
        scan.normal(i);
    }
    const auto t2 = Clock::now();
    MotionPrediction prediction(params, {0.3, 0, 0}, {0.3, 0, 0});
    FootprintSets sets;
    Clock::duration c = {}, k = {};
    for (double t = 0; t < params.predict_t; t += params.detect_dt) {
      prediction.advanceTo(t);
      const FootprintPose pose = prediction.pose();
      const auto a = Clock::now();
      scan.collect(t == 0 ? nullptr : &pose, sets);
      const auto b = Clock::now();
      classifier.detect(sets.rear, sets.rear_normals, 0.0);
      classifier.detect(sets.front, sets.front_normals, 0.0);
      c += b - a;
      k += Clock::now() - b;
    }
    prepare += Ms(t1 - t0);
    normals += Ms(t2 - t1);
    collect += Ms(c);
    classify += Ms(k);

    // The whole flow as the node runs it, with the normals found on first need.
    const auto w0 = Clock::now();
    ScanPreparation fresh(params, classifier, nullptr);
    fresh.prepare(points, ScanInputs{});
    ScanHorizon(params, fresh, classifier, {0.3, 0, 0}, {0.3, 0, 0}, 0.0, nullptr);
    whole += Ms(Clock::now() - w0);
  }
  std::printf("mode selector scan: %zu returns, %zu prepared points, %d scans, flat horizon\n", points.size(), prepared,
              scans);
  std::printf("  preparation    %.3f ms\n", prepare / scans);
  std::printf("  normals        %.3f ms\n", normals / scans);
  std::printf("  footprints     %.3f ms\n", collect / scans);
  std::printf("  classification %.3f ms\n", classify / scans);
  std::printf("  whole scan     %.3f ms = %.3f of the 100 ms scan period, %.2f of the 10 ms goal\n", whole / scans,
              whole / scans / 100.0, whole / scans / 10.0);
  return 0;
}
