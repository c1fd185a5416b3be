/*
 * Numbers the voxels of a cube and keeps the occupied ones in a dense map, with a flag and a point
 * per index. A key carries a kind above bit 16 and the index below it. Index_Conversions() fills
 * the map, CollectKeys() lists its keys and VoxelKeyMessage() writes them as comma-separated
 * decimals.
 */
#include "cloud_relay/voxel_keys.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace cloud_relay {

namespace {

// trunc(trunc(10 c) + centre), with 10 c in float32 as the browser side expects.
int AxisIndex(float c, float centre) {
  const float scaled = 10.0f * c;
  // Truncating before the centre is added rounds toward zero: -0.15 with centre 20 gives -1.5, -1,
  // then 19, where truncating 18.5 once would give 18.
  return static_cast<int>(std::trunc(std::trunc(scaled) + centre));
}

}  // namespace

BaseInfo::BaseInfo(int32_t kind) : kind_(kind), used_(kVoxelCount, 0), points_(kVoxelCount) {}

void BaseInfo::clear() {
  if (count_ == 0) return;
  // Old points stay in points_; the zeroed flags alone hide them from find().
  std::fill(used_.begin(), used_.end(), 0);
  count_ = 0;
}

void BaseInfo::store(int32_t index, const VoxelPoint& point) {
  if (!used_[index]) {
    used_[index] = 1;
    ++count_;
  }
  points_[index] = point;
}

const VoxelPoint* BaseInfo::find(int32_t key) const {
  const int32_t index = key - (kind_ << 16);
  if (index < 0 || index >= kVoxelCount || !used_[index]) return nullptr;
  return &points_[index];
}

bool VoxelIndex(float x, float y, float z, int32_t* out) {
  const int64_t ix = std::abs(AxisIndex(x, CENTER[0]));
  const int64_t iy = std::abs(AxisIndex(y, CENTER[1]));
  const int64_t iz = std::abs(AxisIndex(z, CENTER[2]));
  // For example ix 30, iy 25, iz 23 give 22 * 1600 + 29 * 40 + 25 = 36385.
  const int64_t index = ix > 0 ? (iz - 1) * 1600 + (ix - 1) * 40 + iy : (iz - 1) * 1600 + iy;
  if (index < 0 || index >= kVoxelCount) return false;
  *out = static_cast<int32_t>(index);
  return true;
}

bool VoxelKey(float x, float y, float z, int32_t kind, int32_t* key) {
  int32_t index = 0;
  if (!VoxelIndex(x, y, z, &index)) return false;
  *key = (kind << 16) | index;
  return true;
}

void Index_Conversions(BaseInfo& info, float x, float y, float z) {
  int32_t index = 0;
  if (VoxelIndex(x, y, z, &index)) info.store(index, VoxelPoint{x, y, z});
}

std::vector<int32_t> CollectKeys(const BaseInfo& info) {
  std::vector<int32_t> keys;
  keys.reserve(info.size());
  info.forEachKey([&keys](int32_t key) { keys.push_back(key); });
  return keys;
}

std::string VoxelKeyMessage(const std::vector<int32_t>& keys) {
  std::string text;
  // Room for the longest int32, 11 characters with its sign, plus a comma per key; the surplus is
  // cut off at the end.
  text.resize(keys.size() * 12);
  char* out = &text[0];
  for (size_t k = 0; k < keys.size(); ++k) {
    if (k > 0) *out++ = ',';
    out = std::to_chars(out, out + 11, keys[k]).ptr;
  }
  text.resize(static_cast<size_t>(out - text.data()));
  return text;
}

}  // namespace cloud_relay
