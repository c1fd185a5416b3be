// Packages of the grid exporter, built directly and as they arrive over a real connection.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <pcl_conversions/pcl_conversions.h>
#include <ros/ros.h>

#include "grid_export/grid_map_transfer.h"
#include "test_doubles/fake_peers.h"

namespace {

// Builds the value from its bytes, lowest first, whatever the host's order: 0x39, 0x30, 0, 0 gives
// 12345. The top byte is widened before its shift, as a byte of 0x80 or more would not fit a
// signed int there.
uint32_t Word(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
float Value(const std::vector<uint8_t>& b, size_t at) {
  const uint32_t w = Word(b, at);
  float f;
  std::memcpy(&f, &w, 4);
  return f;
}

// These coordinates are exact in a float for the sizes used here, so the tests can compare them
// with EXPECT_EQ. The three formulas differ, which makes swapped axes show.
pcl::PointCloud<pcl::PointXYZ> Points(size_t n) {
  pcl::PointCloud<pcl::PointXYZ> cloud;
  for (size_t k = 0; k < n; ++k) cloud.push_back({0.5f * k, -1.0f * k, 0.25f + k});
  return cloud;
}

TEST(GridPackageTest, LayoutForEmptyTwoAndOversizedClouds) {
  GridMapTransfer transfer("127.0.0.1", 1);
  for (size_t n : {0u, 2u, 6740u, 7000u}) {  // 7000 points no longer fit a fixed 80,920-byte buffer
    const uint32_t size = transfer.constructPackage(Points(n));
    const auto& b = transfer.package();
    // Four words come before the points and six after them, 16 + 12 * n + 24 bytes, so 6740 points
    // make 80,920.
    ASSERT_EQ(size, 40 + 12 * n);
    ASSERT_EQ(b.size(), size);
    EXPECT_EQ(Word(b, 0), size);
    EXPECT_EQ(Word(b, 4), 12345u);
    EXPECT_EQ(Word(b, 8), 1u);
    EXPECT_EQ(Word(b, 12), 12 * n);
    // Samples large clouds instead of checking each point: 6740 gives a step of 962 and eight
    // points, while 2 gives a step of 1 and both points.
    for (size_t k = 0; k < n; k += std::max<size_t>(1, n / 7)) {
      EXPECT_EQ(Value(b, 16 + 12 * k), 0.5f * k);
      EXPECT_EQ(Value(b, 20 + 12 * k), -1.0f * k);
      EXPECT_EQ(Value(b, 24 + 12 * k), 0.25f + k);
    }
    EXPECT_EQ(Word(b, size - 4), 54321u);
  }
  const auto& b = transfer.package();
  // 54321 is 0xD431. Comparing raw bytes pins the byte order without relying on Word.
  EXPECT_EQ(std::vector<uint8_t>(b.end() - 4, b.end()), (std::vector<uint8_t>{0x31, 0xD4, 0x00, 0x00}));
}

TEST(GridPackageTest, TimeFieldIsMillisecondsSinceThePreviousPackage) {
  GridMapTransfer transfer("127.0.0.1", 1);
  transfer.constructPackage(Points(0));
  // Without points the trailer starts at byte 16, so its first field, the time, is read there. The
  // first package has no predecessor and carries 0.1.
  EXPECT_FLOAT_EQ(Value(transfer.package(), 16), 0.1f);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  transfer.constructPackage(Points(0));
  const float ms = Value(transfer.package(), 16);
  // The lower bound leaves some slack under the 50 ms sleep, and the upper one allows for a
  // heavily loaded machine.
  EXPECT_GE(ms, 40.0f);
  EXPECT_LT(ms, 5000.0f);
}

sensor_msgs::PointCloud2 Message(size_t n, const ros::Time& stamp) {
  sensor_msgs::PointCloud2 msg;
  pcl::toROSMsg(Points(n), msg);
  msg.header.stamp = stamp;
  return msg;
}

// Last, as it shuts ROS down: the whole path from the topic to the receiver's bytes.
TEST(GridStreamTest, EachCloudIsOneCountAndOnePackageOnTheConnection) {
  test_doubles::FakeTcpPeer receiver;
  ros::NodeHandle nh;
  ros::Publisher pub = nh.advertise<sensor_msgs::PointCloud2>("/plane_seg/quadrangels", 10);
  // Held by pointer so that the test can destroy it at a chosen moment and time the destructor.
  auto transfer = std::make_unique<GridMapTransfer>("127.0.0.1", receiver.port());
  std::thread spinner([&] { transfer->run(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Both sides must be ready: a cloud published before the subscription exists would be lost, and
  // one before the connection could not reach the receiver.
  while (!(transfer->connected() && pub.getNumSubscribers() > 0) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(transfer->connected());

  const ros::Time stamp(1700000000, 123456789);
  pub.publish(Message(0, stamp));
  // A count word and an empty package make 4 + 40 = 44 bytes. The two-point cloud adds 4 + 64 =
  // 68, for 112 in total.
  ASSERT_TRUE(receiver.waitForBytes(44, std::chrono::seconds(10)));
  pub.publish(Message(2, stamp));
  ASSERT_TRUE(receiver.waitForBytes(44 + 68, std::chrono::seconds(10)));
  const std::string got = receiver.received();
  const std::vector<uint8_t> b(got.begin(), got.end());
  ASSERT_EQ(b.size(), 112u);
  // Count 1, then size 40 (0x28), then 12345 (0x3039), each with its lowest byte first.
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 12),
            (std::vector<uint8_t>{0x01, 0, 0, 0, 0x28, 0, 0, 0, 0x39, 0x30, 0, 0}));
  EXPECT_FLOAT_EQ(Value(b, 4 + 16), 0.1f);  // the first package after connecting
  EXPECT_EQ(Word(b, 4 + 20), 1700000000u);
  EXPECT_EQ(Word(b, 4 + 24), 123456789u);
  EXPECT_NEAR(Word(b, 4 + 28), static_cast<double>(time(nullptr)), 60.0);
  EXPECT_EQ(Word(b, 44), 1u);
  EXPECT_EQ(Word(b, 48), 64u);
  EXPECT_EQ(Word(b, 48 + 12), 24u);
  // The second package starts at 48, after its count at 44. Its 24 bytes of points put the time
  // field at 48 + 16 + 24.
  EXPECT_GT(Value(b, 48 + 40), 0.0f);

  // Shutdown ends the spin, and the transfer's destructor ends its reconnect thread at once.
  ros::shutdown();
  // The spinner runs a method of the transfer, so it must end before the transfer is destroyed.
  spinner.join();
  const auto t0 = std::chrono::steady_clock::now();
  transfer.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "grid_export_test", ros::init_options::AnonymousName | ros::init_options::NoSigintHandler);
  // roscpp shuts the node down when its last handle goes, so this one keeps it running from test
  // to test.
  ros::NodeHandle nh;
  return RUN_ALL_TESTS();
}
