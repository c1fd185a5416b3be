/*
 * Decides from a patch of points and their normals whether the ground is flat, a slope or a stair,
 * and strips the lowest ground layer from a scan. detect() goes from coarse to detailed: a line
 * fit of the side profile, then the dominant normal, then a height histogram whose layers are
 * judged as thick or thin. The first conclusive test ends it. Points and normals must correspond
 * by index. No result is kept between calls.
 */
#include "mode_selector/terrain_classifier.h"

#include <algorithm>
#include <cmath>

#include <Eigen/Dense>
#include <pcl/filters/voxel_grid.h>

namespace mode_selector {

namespace {

constexpr float kPatchLeaf = 0.1f;        // m, voxel of the profile fit
constexpr double kLayerBin = 0.03;        // m, height bins of the layer search
constexpr int kRadiusPasses = 3;
constexpr float kSlopeRadii[kRadiusPasses] = {0.17453292f, 0.12217305f, 0.08726646f};       // 10, 7, 5 degrees
constexpr float kThickLayerRadii[kRadiusPasses] = {0.2617994f, 0.2443461f, 0.20943952f};    // 15, 14, 12 degrees
constexpr int kThickRun = 5;              // consecutive major windows of a thick layer
constexpr double kHighLayer = -0.2;       // m; a big step whose top lies higher is no stair
constexpr float kIndustrialTop = -0.55f;  // m; the ground layer below the body lies lower

// Histogram of heights in `count` bins of height `bin` from zmin, with the z sum of each bin.
struct Histogram {
  std::vector<int> count;
  std::vector<double> zsum;
  Histogram(int bins) : count(bins, 0), zsum(bins, 0.0) {}
  // The index is clamped at both ends, so a height on the upper edge goes into the last bin. With
  // zmin -0.5 and bin 0.03, z = -0.43 falls into bin 2.
  void add(float z, float zmin, double bin) {
    const int last = static_cast<int>(count.size()) - 1;
    const int i = std::min(static_cast<int>(std::floor((z - zmin) / bin)), last);
    ++count[std::max(i, 0)];
    zsum[std::max(i, 0)] += z;
  }
};

void PrintVector(std::ostream* out, const char* label, const Eigen::Vector3f& v) {
  if (out) *out << label << v.x() << " " << v.y() << " " << v.z() << "\n";
}

}  // namespace

double BodyPitch(double x, double y, double z, double w) {
  // Row 2, column 0 of the rotation matrix is -sin(pitch).
  const double r20 = 2.0 * (x * z - w * y);
  return std::asin(std::max(-1.0, std::min(1.0, -r20)));
}

TerrainClassifier::TerrainClassifier(const SelectorParams& params, Reporting reporting)
    : params_(params), reporting_(std::move(reporting)) {}

bool TerrainClassifier::pitched(double body_pitch) const {
  if (trace()) *trace() << "base pitch : " << body_pitch << " --> " << body_pitch << "\n";
  return std::fabs(body_pitch) > params_.base_pitch_threshold;
}

int TerrainClassifier::detect(const Cloud& P, const Normals& N, double body_pitch) const {
  std::ostream* out = trace();
  if (P.size() < 1.5 * params_.slope_points_num_threshold) {
    if (out) *out << "cloud size : " << P.size() << ", too small!\n";
    return kTooFewPoints;
  }
  Cloud::Ptr input(new Cloud(P));
  Cloud F;
  pcl::VoxelGrid<pcl::PointXYZ> grid;
  grid.setLeafSize(kPatchLeaf, kPatchLeaf, kPatchLeaf);
  grid.setInputCloud(input);
  grid.filter(F);
  if (out) *out << "cloud size : " << P.size() << " --> " << F.size() << "\n";

  // Profile line a x + c z = -1 through the thinned points, y left out.
  Eigen::MatrixXd A(F.size(), 2);
  for (size_t i = 0; i < F.size(); ++i) A.row(i) << F.points[i].x, F.points[i].z;
  // Flat ground at z = -0.5 gives (0, 2), normalised to (0, 1). A rise of 0.1 per metre gives
  // (-0.2, 2), whose normalised c of 0.995 is the cosine of the 5.7 degree incline.
  Eigen::Vector2d ac = A.colPivHouseholderQr().solve(Eigen::VectorXd::Constant(F.size(), -1.0));
  if (ac.y() < 0) ac = -ac;
  if (ac.squaredNorm() > 0) ac /= ac.norm();
  if (out) *out << "ac : " << ac.x() << " " << ac.y() << "\n";
  if (ac.y() > params_.cos_cloud_pitch) return kFlat;

  Eigen::Vector3f dominant = Eigen::Vector3f::Zero();
  int support = 0;
  judgeSlope(N, kRadiusPasses, kSlopeRadii, dominant, support);
  PrintVector(out, "norm_nearest : ", dominant);
  if (out) *out << "near_size : " << support << "\n";
  // A dominant normal that is nearly upright does not settle it, however many agree: the treads of
  // a stair look like that too, so the heights decide.
  if (dominant.z() < params_.cos_slope_angle && support > params_.slope_points_num_threshold) return kSlope;

  float zmin = P.points[0].z, zmax = P.points[0].z;
  for (const auto& p : P.points) {
    zmin = std::min(zmin, p.z);
    zmax = std::max(zmax, p.z);
  }
  // The margin keeps the highest point under the upper edge of the histogram. The bins are then
  // stretched to fill h exactly: 0.10 m gives three bins of 0.033 m.
  const float h = static_cast<float>(zmax + 0.0001) - zmin;
  const int L = static_cast<int>(std::floor(h / kLayerBin));
  if (L < 1) {
    if (pitched(body_pitch)) return kStair;
    if (reporting_.warn) reporting_.warn("(int)((z_max - z_min) / 0.03) < 1");
    return kFlat;
  }
  const double bin = static_cast<double>(h) / L;
  const Layers layers = majorLayers(P, zmin, bin, L);
  if (layers.runs_at_least_5 > 0) {
    if (out) *out << "need judge, major layer num : " << layers.means.size() << "\n";
    if (layers.means.size() == 1) return judgeThickLayer(P, N, layers, zmin, bin);
    return kStair;
  }
  return judgeThinLayers(layers, body_pitch);
}

// Finds the heights where points gather. Overlapping windows of two bins keep a surface that
// straddles a bin edge from being split into two weak halves. Consecutive windows above the
// threshold form one run and yield one mean height; bins inside a run enter that mean twice, in
// both count and sum.
TerrainClassifier::Layers TerrainClassifier::majorLayers(const Cloud& P, float zmin, double bin, int L) const {
  Histogram bins(L);
  for (const auto& p : P.points) bins.add(p.z, zmin, bin);
  // Window i joins bins i and i + 1; the last window is the last bin alone.
  Histogram windows(L);
  for (int i = 0; i < L; ++i) {
    windows.count[i] = bins.count[i] + (i + 1 < L ? bins.count[i + 1] : 0);
    windows.zsum[i] = bins.zsum[i] + (i + 1 < L ? bins.zsum[i + 1] : 0.0);
  }
  Layers layers;
  int run = 0, run_count = 0;
  double run_zsum = 0.0;
  const auto close_run = [&](int end) {
    if (trace()) *trace() << "-\n";
    layers.means.push_back(run_zsum / run_count);
    layers.last_run_length = run;
    layers.last_run_end = end;
    if (run >= kThickRun) ++layers.runs_at_least_5;
    run = run_count = 0;
    run_zsum = 0.0;
  };
  for (int i = 0; i < L; ++i) {
    if (windows.count[i] > params_.major_layer_points_num_threshold) {
      if (trace()) *trace() << "major layer points num : " << windows.count[i] << "\n";
      ++run;
      run_count += windows.count[i];
      run_zsum += windows.zsum[i];
    } else if (run > 0) {
      close_run(i);
    }
  }
  if (run > 0) close_run(L);
  return layers;
}

int TerrainClassifier::judgeThickLayer(const Cloud& P, const Normals& N, const Layers& layers, float zmin,
                                       double bin) const {
  std::ostream* out = trace();
  // detect() calls this with a single layer, so the last run is that layer. It covers windows end
  // - length up to end - 1: with zmin -0.6, bin 0.03, end 8 and length 6 the band is -0.54 to
  // -0.36.
  const double z_low = zmin + (layers.last_run_end - layers.last_run_length) * bin;
  const double z_high = zmin + layers.last_run_end * bin;
  if (out) *out << "z_low : " << z_low << "   z_high : " << z_high << "\n";
  Normals level;
  size_t in_band = 0;
  for (size_t i = 0; i < P.size() && i < N.size(); ++i) {
    const double z = P.points[i].z;
    if (z < z_low || z >= z_high) continue;
    ++in_band;
    if (N[i].z() > params_.cos_slope_angle) level.push_back(N[i]);
  }
  if (out) *out << "norms size : " << N.size() << " --> " << in_band << " --> " << level.size() << "\n";
  Eigen::Vector3f dominant = Eigen::Vector3f::Zero();
  int support = 0;
  judgeSlope(level, kRadiusPasses, kThickLayerRadii, dominant, support);
  PrintVector(out, "norm_nearest : ", dominant);
  if (out) *out << "near_size : " << support << "\n";
  if (support > 0.5 * params_.slope_points_num_threshold) {
    if (out) *out << "judge slope\n";
    return kSlope;
  }
  if (out) *out << "judge stair\n";
  return kStair;
}

int TerrainClassifier::judgeThinLayers(Layers layers, double body_pitch) const {
  std::ostream* out = trace();
  if (pitched(body_pitch)) return kStair;
  if (out) *out << "z_v.size() : " << layers.means.size() << "\n";
  if (layers.means.size() < 2) return kFlat;
  std::vector<double>& z = layers.means;
  std::sort(z.begin(), z.end());
  for (size_t i = 0; i + 1 < z.size(); ++i) {
    if (z[i + 1] - z[i] > params_.near_major_layer_dz_threshold && z[i + 1] > kHighLayer) {
      if (out) *out << "z_v[i+1] : " << z[i + 1] << "   z_v[i] : " << z[i] << "\n";
      return kFlat;
    }
  }
  if (out) *out << "real stair\n";
  return kStair;
}

// Looks for the direction that the normals agree on. A round averages a subset, picks the member
// of A nearest to that average and gathers the normals around it, within a smaller radius each
// time. The radii are angles in radians used as distances between unit vectors, nearly equal when
// small: 10 degrees is 0.1745 against a chord of 0.1743. An empty A leaves chosen as passed in and
// support at 0.
void TerrainClassifier::judgeSlope(const Normals& A, int passes, const float* radii, Eigen::Vector3f& chosen,
                                   int& support) const {
  float best = 100000.0f;  // carries over from pass to pass
  std::vector<Normals> subsets(passes);
  for (int j = 0; j <= passes; ++j) {
    const Normals& S = j == 0 ? A : subsets[j - 1];
    if (!S.empty()) {
      Eigen::Vector3f mean = Eigen::Vector3f::Zero();
      for (const auto& u : S) mean += u;
      mean /= static_cast<float>(S.size());
      if (mean.squaredNorm() > 0) mean.normalize();
      for (const auto& u : A) {
        const float d = (u - mean).squaredNorm();
        if (d < best) {
          best = d;
          chosen = u;
        }
      }
    }
    // The extra last round refines chosen once more without gathering again, so support belongs to
    // the choice before it.
    if (j == passes) break;
    const auto r2 = static_cast<float>(static_cast<double>(radii[j]) * static_cast<double>(radii[j]));
    for (const auto& u : A)
      if ((u - chosen).squaredNorm() < r2) subsets[j].push_back(u);
  }
  support = passes > 0 ? static_cast<int>(subsets[passes - 1].size()) : 0;
}

// Removes the lowest dense layer below -0.55 m. output must be another cloud than input, since it
// is emptied before input is read.
void TerrainClassifier::dealIndustrialStair(const Cloud& input, Cloud& output) const {
  if (input.empty()) {
    output.clear();
    return;
  }
  float zmin = input.points[0].z;
  for (const auto& p : input.points) zmin = std::min(zmin, p.z);
  // Negative when nothing lies below kIndustrialTop; L is then below 1 and the cloud is passed on
  // unchanged.
  const float h = kIndustrialTop - zmin;
  const int L = static_cast<int>(std::floor(h / kLayerBin));
  if (L < 1) {
    output = input;
    return;
  }
  const double bin = static_cast<double>(h) / L;
  Histogram bins(L);
  for (const auto& p : input.points)
    if (p.z < kIndustrialTop) bins.add(p.z, zmin, bin);
  // Window i joins bins i and i - 1; window 0 is bin 0 alone.
  for (int i = 0; i < L; ++i) {
    const int count = bins.count[i] + (i > 0 ? bins.count[i - 1] : 0);
    if (count <= params_.industrial_base_layer_points_num_threshold) continue;
    const double f = (bins.zsum[i] + (i > 0 ? bins.zsum[i - 1] : 0.0)) / count;
    // Cut height from the layer mean f: f = -0.7 gives -0.52, while f = -1.0 gives -0.55, which is
    // more than 0.3 above f and is pulled down to -0.7.
    auto g = static_cast<float>(0.1 * f - 0.45);
    if (g - f > 0.3) g = static_cast<float>(f + 0.3);
    output.points.clear();
    for (const auto& p : input.points)
      if (p.z > g) output.points.push_back(p);
    output.width = static_cast<uint32_t>(output.points.size());
    output.height = 1;
    return;
  }
  output = input;
}

}  // namespace mode_selector
