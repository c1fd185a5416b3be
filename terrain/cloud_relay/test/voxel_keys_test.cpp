// Voxel keys of single points and clouds, and the message text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include <sensor_msgs/point_cloud2_iterator.h>

#include "cloud_relay/cloud_keys.h"

namespace cloud_relay {
namespace {

struct KeyCase {
  float x, y, z;
  bool has_key;
  int32_t key;
};

TEST(VoxelKeyTest, PointsAcrossTheCube) {
  const KeyCase cases[] = {
      {0, 0, 0, true, 227788},        // indices 20, 20, 20: index 31180
      {0.05f, -0.05f, 0, true, 227788},  // index 20 spans -0.1 .. 0.1
      {0.1f, 0, 0, true, 227828},     {-0.15f, 0, 0, true, 227748},
      {1.0f, 0.5f, 0.3f, true, 232993},  // indices 30, 25, 23: index 36385
      {2, 2, -2, true, 196608},       // index 0
      {-2, -2, -2, false, 0},         // index -1600
      {2, 2, 2, false, 0},            // index 64000
  };
  for (const auto& c : cases) {
    int32_t key = -1;
    EXPECT_EQ(VoxelKey(c.x, c.y, c.z, kBarrierKind, &key), c.has_key) << c.x << " " << c.y << " " << c.z;
    if (c.has_key) EXPECT_EQ(key, c.key) << c.x << " " << c.y << " " << c.z;
  }
}

sensor_msgs::PointCloud2 Cloud(const std::vector<VoxelPoint>& points) {
  sensor_msgs::PointCloud2 msg;
  sensor_msgs::PointCloud2Modifier modifier(msg);
  modifier.setPointCloud2FieldsByString(1, "xyz");
  modifier.resize(points.size());
  sensor_msgs::PointCloud2Iterator<float> x(msg, "x"), y(msg, "y"), z(msg, "z");
  for (const auto& p : points) {
    *x = p.x, *y = p.y, *z = p.z;
    ++x, ++y, ++z;
  }
  return msg;
}

std::string MessageOf(const std::vector<VoxelPoint>& points, BaseInfo& barrier) {
  FillVoxels(Cloud(points), barrier);
  return VoxelKeyMessage(CollectKeys(barrier));
}

TEST(CloudKeysTest, OneMessagePerCloudInAscendingOrder) {
  BaseInfo barrier;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Two keys: 13 characters, ascending whatever the cloud order; repeats and points outside the
  // cube or not finite give nothing.
  EXPECT_EQ(MessageOf({{0, 0, 0}, {2, 2, -2}, {0.02f, 0, 0}, {2.5f, 0, 0}, {0, 0, 2.1f}, {nan, 0, 0}, {0, 0, nan}},
                      barrier),
            "196608,227788");
  // Voxels (1, 40, iz) and (2, 0, iz) share one index, as do ix 0 and ix 1: the key goes out once.
  int32_t a = 0, b = 0, c = 0, d = 0;
  ASSERT_TRUE(VoxelKey(-1.95f, 2.0f, 0, kBarrierKind, &a));  // ix 1, iy 40
  ASSERT_TRUE(VoxelKey(-1.85f, -2.0f, 0, kBarrierKind, &b));  // ix 2, iy 0
  ASSERT_TRUE(VoxelKey(-2.0f, 0, 0, kBarrierKind, &c));  // ix 0
  ASSERT_TRUE(VoxelKey(-1.95f, 0, 0, kBarrierKind, &d));  // ix 1
  EXPECT_EQ(a, b);
  EXPECT_EQ(c, d);
  EXPECT_EQ(MessageOf({{-1.95f, 2.0f, 0}, {-1.85f, -2.0f, 0}}, barrier), std::to_string(a));
  // The map is emptied for every cloud: the next cloud's message holds its own voxels only.
  EXPECT_EQ(MessageOf({{0.1f, 0, 0}}, barrier), "227828");
  EXPECT_EQ(MessageOf({{3, 3, 3}}, barrier), "");
  EXPECT_TRUE(barrier.empty());
  // A later point of a voxel replaces the earlier one.
  FillVoxels(Cloud({{0.01f, 0.02f, 0.03f}, {0.04f, 0.05f, 0.06f}}), barrier);
  ASSERT_NE(barrier.find(227788), nullptr);
  EXPECT_FLOAT_EQ(barrier.find(227788)->x, 0.04f);
  EXPECT_EQ(barrier.find(227789), nullptr);
}

}  // namespace
}  // namespace cloud_relay
