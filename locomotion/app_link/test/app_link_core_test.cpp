// The app link's datagrams, its sender lists and the obstacle sides, without ROS.
#include <arpa/inet.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_link/app_datagrams.h"
#include "app_link/obstacle_sides.h"
#include "app_link/report_receivers.h"

using namespace app_link;

namespace {

// The raw bytes of one record in host byte order, the shorter of the two command lengths.
std::string Datagram(uint32_t code, int32_t value, int32_t type = 0) {
  const SendDataStruct record{code, value, type};
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// Appends the height as a trailer, which makes 16 bytes out of 12.
std::string WithFloat(std::string datagram, float f) {
  return datagram.append(reinterpret_cast<const char*>(&f), sizeof f);
}

Command Decode(const std::string& bytes) { return DecodeCommand(bytes.data(), bytes.size()); }

// Meant for valid literals: the result of inet_pton is not checked, and a bad text would leave
// 0.0.0.0.
sockaddr_in Source(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

// The port is arbitrary, as only the address is used.
in_addr Address(const char* ip) { return Source(ip, 1).sin_addr; }

}  // namespace

// Varies the top byte, gives the type field a value that must not matter, and sends two terrain
// modes to show that this value is not limited.
TEST(DecodeCommand, KnownCodesUnderAnyTopByteAndTheirValues) {
  struct Case {
    std::string bytes;
    CommandKind kind;
    int32_t value;
    double step;
  } cases[] = {
      {Datagram(0x3101EE01, 5), CommandKind::kTerrainMode, 5, 0},
      {Datagram(0x3101EE01, 20), CommandKind::kTerrainMode, 20, 0},
      {Datagram(0x0001EE02, 1), CommandKind::kBrakeMode, 1, 0},
      {Datagram(0xFF01EE02, 2, 7), CommandKind::kBrakeMode, 2, 0},
      {Datagram(0x3101EE03, 0), CommandKind::kVelSource, 0, 0},
      {Datagram(0x3101EE03, 2), CommandKind::kVelSource, 2, 0},
      {Datagram(0x3101EE04, 1), CommandKind::kStepHeight, 1, 0.08},
      {Datagram(0x3101EE04, 2), CommandKind::kStepHeight, 2, 0.28},
      // The trailer 9A 99 19 3E is the float32 0.15.
      {Datagram(0x3101EE04, 0) + std::string("\x9a\x99\x19\x3e", 4), CommandKind::kStepHeight, 0,
       static_cast<double>(0.15f)},
      {Datagram(0x3101EEFF, 0), CommandKind::kOther, 0, 0},
      {Datagram(0x3100EE02, 1), CommandKind::kOther, 1, 0},  // a report code is no command
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Command command = Decode(c.bytes);
    EXPECT_EQ(command.kind, c.kind);
    EXPECT_EQ(command.value, c.value);
    // Exact equality works because the presets are constants and the float is widened without
    // rounding; kinds without a height must leave it at 0.
    EXPECT_EQ(command.step_height, c.step);
  }
}

// The values lie just outside the accepted ranges where there is a range: brake modes 0 and 3
// around 1 to 2, velocity sources -1 and 3 around 0 to 2.
TEST(DecodeCommand, RefusesUnknownModesAndUnusableStepHeights) {
  const std::string refused[] = {
      Datagram(0x3101EE02, 0),
      Datagram(0x3101EE02, 3),
      Datagram(0x3101EE03, 3),
      Datagram(0x3101EE03, -1),
      Datagram(0x3101EE04, 7),
      Datagram(0x3101EE04, 0),  // the height itself is missing
      WithFloat(Datagram(0x3101EE04, 0), std::numeric_limits<float>::quiet_NaN()),
      WithFloat(Datagram(0x3101EE04, 0), std::numeric_limits<float>::infinity()),
      WithFloat(Datagram(0x3101EE04, 0), -0.01f),
      WithFloat(Datagram(0x3101EE04, 0), 0.29f),
  };
  for (const std::string& bytes : refused) {
    const Command command = Decode(bytes);
    EXPECT_EQ(command.kind, CommandKind::kRefused) << command.value;
    EXPECT_FALSE(command.reason.empty());
  }
  // Both bounds are accepted. 0.28f is about 0.2800000012 when widened, so a comparison in double
  // precision against 0.28 would refuse it.
  EXPECT_EQ(Decode(WithFloat(Datagram(0x3101EE04, 0), 0.0f)).kind, CommandKind::kStepHeight);
  EXPECT_EQ(Decode(WithFloat(Datagram(0x3101EE04, 0), 0.28f)).kind, CommandKind::kStepHeight);
}

TEST(DecodeCommand, OnlyTheTwoCommandLengthsAreRead) {
  // Includes the neighbours of 12 and 16, so that a range check in place of the two exact lengths
  // would fail.
  for (size_t length : {0, 1, 11, 13, 15, 17, 2048}) EXPECT_FALSE(IsCommandLength(length)) << length;
  EXPECT_TRUE(IsCommandLength(12));
  EXPECT_TRUE(IsCommandLength(16));
  // Code and value are complete in these 11 bytes, yet the length alone must refuse them.
  EXPECT_EQ(Decode(Datagram(0x3101EE02, 1).substr(0, 11)).kind, CommandKind::kRefused);
}

TEST(AllowedSenders, AddressesAndNetworks) {
  AllowedSenders allowed;
  // Mixes a comma with a blank and a blank alone as separators, and passes no place for the
  // reason, which parse accepts.
  ASSERT_TRUE(allowed.parse("127.0.0.0/8, 192.168.1.0/24 10.0.0.7", nullptr));
  for (const char* ip : {"127.0.0.1", "127.255.0.9", "192.168.1.200", "10.0.0.7"})
    EXPECT_TRUE(allowed.allows(Address(ip))) << ip;
  for (const char* ip : {"128.0.0.1", "192.168.2.1", "10.0.0.8", "0.0.0.0"}) EXPECT_FALSE(allowed.allows(Address(ip))) << ip;

  // A second successful parse replaces the list. Prefix 0 gives mask 0, under which every address
  // equals the stored 0.
  ASSERT_TRUE(allowed.parse("0.0.0.0/0", nullptr));
  EXPECT_TRUE(allowed.allows(Address("8.8.8.8")));

  // In turn: two texts without an entry, a prefix above 32, an empty prefix, an address with a
  // byte missing, a host name and a prefix with trailing text.
  for (const char* bad : {"", " , ", "127.0.0.1/33", "127.0.0.1/", "127.0.0/8", "localhost", "10.0.0.1/8x"}) {
    std::string why;
    EXPECT_FALSE(allowed.parse(bad, &why)) << bad;
    EXPECT_FALSE(why.empty());
  }
  EXPECT_TRUE(allowed.allows(Address("8.8.8.8"))) << "a failed parse keeps the former list";
}

// Four datagrams from three sources: the repeated port 43901 must refresh its entry, not add one.
TEST(ReportReceivers, OrderedByAddressThenPortWithoutDuplicates) {
  ReportReceivers receivers(8, 10.0);
  receivers.seen(Source("127.0.0.1", 43901), 0.0);
  receivers.seen(Source("127.0.0.1", 5000), 0.0);
  receivers.seen(Source("127.0.0.1", 43901), 1.0);
  receivers.seen(Source("10.0.0.2", 7), 1.0);
  const auto list = receivers.current(1.0);
  ASSERT_EQ(list.size(), 3u);
  // Compared as stored, network byte order read as an unsigned number: 127.0.0.1 is 0x0100007F
  // and 10.0.0.2 0x0200000A; port 43901 is 0x7DAB and 5000 0x8813.
  const char* expected[] = {"127.0.0.1:43901", "127.0.0.1:5000", "10.0.0.2:7"};
  for (size_t k = 0; k < 3; ++k) {
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &list[k].sin_addr, ip, sizeof ip);
    EXPECT_EQ(std::string(ip) + ":" + std::to_string(ntohs(list[k].sin_port)), expected[k]);
  }
}

// Uses two places and a timeout of 10 s, so that expiry and eviction can be told apart by the
// times.
TEST(ReportReceivers, SilentReceiversExpireAndAFullListDropsTheLongestSilent) {
  ReportReceivers receivers(2, 10.0);
  receivers.seen(Source("127.0.0.1", 1), 0.0);
  receivers.seen(Source("127.0.0.1", 2), 5.0);
  // Port 1 has been silent for exactly 10 s, which is not yet more than the timeout.
  EXPECT_EQ(receivers.current(10.0).size(), 2u);
  EXPECT_EQ(receivers.current(12.0).size(), 1u);  // port 1 silent for 12 s
  // Refreshes port 2 at 14 s, so that at 16 s it is evicted for being older than port 3 at 15 s,
  // not because it expired.
  receivers.seen(Source("127.0.0.1", 2), 14.0);
  receivers.seen(Source("127.0.0.1", 3), 15.0);
  receivers.seen(Source("127.0.0.1", 4), 16.0);  // full: port 2 is the longest silent
  const auto list = receivers.current(16.0);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(ntohs(list[0].sin_port), 3);
  EXPECT_EQ(ntohs(list[1].sin_port), 4);
}

TEST(CommandWasCut, ScaledHandleAgainstTheCorrectedVelocityWhileTheHandleDrives) {
  // Maximum speeds 0.6 and 0.15, then the tolerated shortfalls 0.2 and 0.05. The y case with 0.12
  // is short by 0.03 and so not cut.
  const CorrectionLimits limits{0.6, 0.15, 0.2, 0.05};
  struct Case {
    int32_t source;
    float hx, hy, cx, cy;
    bool cut;
  } cases[] = {
      {1, 1.0f, 0.0f, 0.3f, 0.0f, true},    // 0.6 - 0.3 > 0.2
      {1, 1.0f, 0.0f, 0.45f, 0.0f, false},  // 0.6 - 0.45 < 0.2
      {1, -1.0f, 0.0f, 0.0f, 0.0f, true},   // magnitudes
      {1, 0.5f, 0.0f, 0.0f, 0.0f, true},    // 0.3 - 0 > 0.2
      {1, 0.3f, 0.0f, 0.0f, 0.0f, false},   // 0.18: raw 0.3 would have passed the limit
      {1, 0.0f, 1.0f, 0.0f, 0.0f, true},    // 0.15 - 0 > 0.05
      {1, 0.0f, 1.0f, 0.0f, 0.12f, false},
      {2, 1.0f, 0.0f, 0.0f, 0.0f, false},   // navigation drives: the handle is not compared
      {-1, 1.0f, 0.0f, 0.0f, 0.0f, false},  // source not reported yet
  };
  for (const Case& c : cases)
    EXPECT_EQ(CommandWasCut(limits, c.source, c.hx, c.hy, c.cx, c.cy), c.cut)
        << c.source << " " << c.hx << " " << c.hy << " " << c.cx << " " << c.cy;
}

namespace {

pcl::PointCloud<pcl::PointXYZ>::Ptr Cloud(const std::vector<pcl::PointXYZ>& points) {
  pcl::PointCloud<pcl::PointXYZ>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZ>);
  for (const auto& p : points) cloud->push_back(p);
  return cloud;
}

// Points along x = const across y0..y1 (or y = const across x0..x1), 1 cm apart, at two heights.
std::vector<pcl::PointXYZ> WallAtX(float x, float y0, float y1) {
  std::vector<pcl::PointXYZ> out;
  // The small margin keeps the last point when the rounding of repeated 0.01f steps carries y
  // slightly past y1.
  for (float y = y0; y <= y1 + 1e-5f; y += 0.01f)
    for (float z : {0.05f, 0.25f}) out.push_back({x, y, z});
  return out;
}
std::vector<pcl::PointXYZ> WallAtY(float y, float x0, float x1) {
  std::vector<pcl::PointXYZ> out;
  // Same margin as in WallAtX, here for x.
  for (float x = x0; x <= x1 + 1e-5f; x += 0.01f)
    for (float z : {0.05f, 0.25f}) out.push_back({x, y, z});
  return out;
}

}  // namespace

// Each wall fills well over five voxels of 0.1 m. The front wall spans y from -0.45 to 0.45, which
// is ten columns at two heights, so 20 voxels; the left wall has six columns and 12 voxels.
TEST(ObstacleSides, WallsGiveTheirSides) {
  // One instance serves all the cases, so that points left over from an earlier cloud would show
  // up, above all in the empty case at the end.
  ObstacleSides sides(ObstacleFilterParams{});
  struct Case {
    const char* name;
    std::vector<pcl::PointXYZ> points;
    std::vector<Side> expected;
  } cases[] = {
      {"front", WallAtX(0.4f, -0.45f, 0.45f), {Side::kFront}},
      {"back", WallAtX(-0.4f, -0.45f, 0.45f), {Side::kBack}},
      {"left", WallAtY(0.4f, -0.28f, 0.28f), {Side::kLeft}},
      {"right", WallAtY(-0.4f, -0.28f, 0.28f), {Side::kRight}},
      {"beyond the crop box", WallAtX(0.6f, -0.45f, 0.45f), {}},
      {"inside the body", WallAtY(0.1f, -0.25f, 0.25f), {}},
      {"empty", {}, {}},
  };
  // The wall at 0.6 is removed by the crop, while the one at y = 0.1 passes it and is rejected by
  // SideOfPoint.
  for (auto& c : cases) {
    EXPECT_EQ(sides.sides(Cloud(c.points)), c.expected) << c.name;
  }
  // The walls are added in the order front, right, back, but the result must come as front, back,
  // right.
  auto all = WallAtX(0.4f, -0.45f, 0.45f);
  for (const auto& wall : {WallAtY(-0.4f, -0.28f, 0.28f), WallAtX(-0.4f, -0.45f, 0.45f)})
    all.insert(all.end(), wall.begin(), wall.end());
  EXPECT_EQ(sides.sides(Cloud(all)), (std::vector<Side>{Side::kFront, Side::kBack, Side::kRight}));
}

TEST(ObstacleSides, MoreThanFiveVoxelsAreNeededAndNansCountNowhere) {
  ObstacleSides sides(ObstacleFilterParams{});
  // Voxels of 0.1 m: points 0.1 m apart across y fall into one voxel each, one height only.
  std::vector<pcl::PointXYZ> five, six;
  // Gives y = -0.15, -0.05, 0.05, 0.15 and 0.25, the middles of neighbouring voxels, so that
  // rounding cannot merge two points.
  for (int k = 0; k < 5; ++k) five.push_back({0.4f, -0.2f + 0.1f * k + 0.05f, 0.05f});
  six = five;
  six.push_back({0.4f, 0.35f, 0.05f});
  // Five voxels are counted but not reported, as the count must exceed kSidePointsMin; the sixth
  // at y = 0.35 tips it.
  EXPECT_EQ(sides.count(Cloud(five)).front, 5);
  EXPECT_TRUE(sides.sides(Cloud(five)).empty());
  EXPECT_EQ(sides.sides(Cloud(six)), std::vector<Side>{Side::kFront});

  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Starts from the five voxels at the limit, so that a single NaN point counted as front would
  // already report that side.
  auto with_nans = five;
  for (int k = 0; k < 20; ++k) with_nans.push_back({0.4f, nan, 0.05f});
  for (int k = 0; k < 20; ++k) with_nans.push_back({nan, 0.4f, 0.05f});
  EXPECT_TRUE(sides.sides(Cloud(with_nans)).empty());
}

// Probes the borders between the regions. For points that are not counted the side column is only
// a filler.
TEST(ObstacleSides, SideOfOnePoint) {
  struct Case {
    pcl::PointXYZ p;
    bool counted;
    Side side;
  } cases[] = {
      {{0.1f, 0.1f, 0}, false, Side::kFront},  // inside the body rectangle
      {{0.31f, 0.49f, 0}, true, Side::kFront},
      {{0.31f, 0.5f, 0}, true, Side::kLeft},   // not front: |y| < 0.5 is strict
      {{-0.31f, -0.49f, 0}, true, Side::kBack},
      {{0.0f, 0.25f, 0}, false, Side::kFront},  // beside the body, short of the side band
      {{0.0f, 0.31f, 0}, true, Side::kLeft},
      {{0.0f, -0.31f, 0}, true, Side::kRight},
      {{0.29f, 0.19f, 0}, false, Side::kFront},  // inside the body rectangle, near its corner
      {{0.3f, 0.0f, 0}, true, Side::kFront},     // 0.3f widened lies just beyond the body's 0.3
  };
  for (const Case& c : cases) {
    Side side = Side::kFront;
    EXPECT_EQ(SideOfPoint(c.p, &side), c.counted) << c.p;
    // Compared only for counted points, because SideOfPoint leaves the output alone when it
    // returns false.
    if (c.counted) EXPECT_EQ(side, c.side) << c.p;
  }
}
