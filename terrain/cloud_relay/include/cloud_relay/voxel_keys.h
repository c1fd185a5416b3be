// Voxel keys of the 4 m cube around a cloud's origin: 0.1 m voxels (0.2 m across the centre), keyed
// by kind << 16 | index, and the text message that carries one cloud's keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cloud_relay {

// Voxel index of the cube's origin on x, y and z.
constexpr float CENTER[3] = {20.0f, 20.0f, 20.0f};
constexpr int32_t kBarrierKind = 3;

struct VoxelPoint {
  float x, y, z;
};

constexpr int32_t kVoxelCount = 64000;

// The voxels of one cloud, each with the last point that fell into it, in ascending key order.
// A dense table over the 64,000 indices: an insertion costs one store, the ascending walk one pass
// over the flags, and both stay well inside a lidar period for a full cloud.
class BaseInfo {
 public:
  explicit BaseInfo(int32_t kind = kBarrierKind);
  int32_t kind() const { return kind_; }
  void clear();
  void store(int32_t index, const VoxelPoint& point);
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The point stored under a key; nullptr for a voxel without points.
  const VoxelPoint* find(int32_t key) const;
  // Visits the keys in ascending order.
  template <class F>
  void forEachKey(F&& f) const {
    if (count_ == 0) return;
    for (int32_t index = 0; index < kVoxelCount; ++index)
      if (used_[index]) f((kind_ << 16) | index);
  }

 private:
  int32_t kind_;
  size_t count_ = 0;
  std::vector<uint8_t> used_;
  std::vector<VoxelPoint> points_;
};

// The key of a point inside the cube (each coordinate in [-2, 2]); false when the voxel index
// falls outside 0..63999.
bool VoxelKey(float x, float y, float z, int32_t kind, int32_t* key);
// The same for the voxel index alone (the key without its kind).
bool VoxelIndex(float x, float y, float z, int32_t* index);

// Stores the point in info under its voxel key, when it has one; a later point of a voxel
// replaces the earlier one.
void Index_Conversions(BaseInfo& info, float x, float y, float z);

// The keys of info in ascending order.
std::vector<int32_t> CollectKeys(const BaseInfo& info);

// Keys as decimal integers separated by "," (no spaces, no line end).
std::string VoxelKeyMessage(const std::vector<int32_t>& keys);

}  // namespace cloud_relay
