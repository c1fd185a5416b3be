// The system's types cross a real ROS master: hand-declared and generated ones alike.
#include <gtest/gtest.h>
#include <ros/ros.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <charge/BatteryData.h>
#include <charge/charge_srv.h>
#include <grid_map_msgs/GridMap.h>
#include <korv_msgs/BatteryData.h>
#include <nav_msgs/GPYBM.h>

namespace {

// Polls every 20 ms on the steady clock, which wall-clock changes don't disturb. The last check
// after the deadline catches a condition that came true during the final sleep.
template <typename Pred>
bool waitUntil(Pred pred, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

// Returns null if nothing arrives in time, so callers must check before they dereference. Nothing
// here spins, so callbacks have to be served by another thread, such as an async spinner.
template <typename Msg>
typename Msg::ConstPtr roundTrip(const std::string& topic, const Msg& msg) {
  ros::NodeHandle nh;
  typename Msg::ConstPtr got;
  std::mutex m;
  // The callback holds references to got and m. The subscriber is declared after them and is
  // therefore destroyed first.
  auto sub = nh.subscribe<Msg>(topic, 1, [&](const typename Msg::ConstPtr& in) {
    std::lock_guard<std::mutex> lock(m);
    got = in;
  });
  auto pub = nh.advertise<Msg>(topic, 1);
  waitUntil([&] { return pub.getNumSubscribers() > 0; }, 10);
  waitUntil([&] {
    // Publishes again on each poll, since a message sent before the connection is up can be lost.
    // The lock is taken only afterwards, to read what the callback stored.
    pub.publish(msg);
    std::lock_guard<std::mutex> lock(m);
    return got != nullptr;
  }, 10);
  std::lock_guard<std::mutex> lock(m);
  return got;
}

}  // namespace

TEST(MsgRoundTrip, BatteryRecordReadAsTheDockingNodeReadsIt) {
  korv_msgs::BatteryData b;
  b.Voltage = 5400;
  b.Current = -1234;
  b.BatteryLevel = 87;
  b.BatteryNtc = 3;
  b.BatteryTemperature = {25.5f, 101.0f, 30.0f};
  // The template argument is explicit, so the record is bound as a charge::BatteryData and both
  // ends of the topic use that type.
  auto got = roundTrip<charge::BatteryData>("/battery_state", b);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Voltage, 5400);
  EXPECT_EQ(got->Current, -1234);
  EXPECT_EQ(got->BatteryLevel, 87);
  EXPECT_EQ(got->BatteryNtc, 3);
  EXPECT_EQ(got->BatteryTemperature, b.BatteryTemperature);
}

TEST(MsgRoundTrip, RtkRecord) {
  nav_msgs::GPYBM g;
  g.SerialNO = "RTK-7";
  g.Latitude = 31.25;
  // The negative value comes back intact only if the field is signed on both sides.
  g.DiffAge = -3;
  g.StationID = "S1";
  g.Rolling = -0.5;
  auto got = roundTrip<nav_msgs::GPYBM>("/rtk_data_raw", g);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->SerialNO, "RTK-7");
  EXPECT_DOUBLE_EQ(got->Latitude, 31.25);
  EXPECT_EQ(got->DiffAge, -3);
  EXPECT_EQ(got->StationID, "S1");
  EXPECT_DOUBLE_EQ(got->Rolling, -0.5);
}

TEST(MsgRoundTrip, GridMapAndCommandService) {
  grid_map_msgs::GridMap map;
  map.info.resolution = 0.05;
  map.layers = {"elevation", "accessibility"};
  // Two layers need two data arrays. The second stays empty, so a zero-length array crosses the
  // wire as well.
  map.data.resize(2);
  map.data[0].data = {1.0f, 2.0f};
  auto got = roundTrip<grid_map_msgs::GridMap>("/grid_roundtrip", map);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->layers, map.layers);
  EXPECT_EQ(got->data[0].data, map.data[0].data);

  ros::NodeHandle nh;
  // Naming the function type lets advertiseService deduce the request and response types, which it
  // can't do from a bare lambda.
  boost::function<bool(charge::charge_srv::Request&, charge::charge_srv::Response&)> handler =
      [](charge::charge_srv::Request& req, charge::charge_srv::Response& res) {
        res.result = req.command + 1;
        return true;
      };
  // The handle must stay in scope, as the service is withdrawn when its last copy goes.
  auto server = nh.advertiseService("/roundtrip_srv", handler);
  charge::charge_srv srv;
  srv.request.command = 41;
  // The timeout is in milliseconds, so this waits up to 10 s. The call below blocks this thread,
  // so the handler must run on another.
  ASSERT_TRUE(ros::service::waitForService("/roundtrip_srv", 10000));
  ASSERT_TRUE(ros::service::call("/roundtrip_srv", srv));
  EXPECT_EQ(srv.response.result, 42);
}
