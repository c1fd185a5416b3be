// The navigation-stack reconfiguration against fake set_parameters services on a real master.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <fstream>

#include "bridge_fixture.h"
#include "mission_server/bridge/ros_reconfigure.h"
#include "test_doubles/fake_nav_stack.h"

using test_doubles::FakeReconfigureServices;

using namespace std::chrono_literals;

namespace {

double DoubleOf(const dynamic_reconfigure::Config& c, const std::string& name) {
  for (const auto& p : c.doubles)
    if (p.name == name) return p.value;
  return NAN;
}

class ReconfigureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    services = std::make_unique<FakeReconfigureServices>();
    reconfigure = std::make_unique<ROSReconfigure>(ros::NodeHandle(), conf.config.get());
    ASSERT_TRUE(reconfigure->WaitForServices(10.0));
  }
  BridgeConf conf;
  std::unique_ptr<FakeReconfigureServices> services;
  std::unique_ptr<ROSReconfigure> reconfigure;
};

TEST_F(ReconfigureTest, EachSettingIsSentOnceWhileInForce) {
  reconfigure->SetHighSpeed();
  reconfigure->SetHighSpeed();
  auto calls = services->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].service, 3);
  EXPECT_EQ(calls[1].service, 5);
  EXPECT_DOUBLE_EQ(DoubleOf(calls[0].config, "max_vel_x"), 0.9);  // nav_config HIGH_SPEED

  // Middle speed takes nav_config_new's normal table; normal speed then is a change.
  services->Clear();
  reconfigure->SetMiddleSpeed();
  reconfigure->SetNormalSpeed();
  calls = services->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_DOUBLE_EQ(DoubleOf(calls[0].config, "max_vel_x"), 0.7);
  EXPECT_EQ(calls[1].config, calls[3].config);

  services->Clear();
  reconfigure->DisableCostmap();
  reconfigure->DisableCostmap();
  calls = services->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].service, 0);
  EXPECT_EQ(calls[1].service, 1);
  ASSERT_EQ(calls[0].config.bools.size(), 1u);
  EXPECT_EQ(calls[0].config.bools[0].name, "enabled");
  EXPECT_FALSE(calls[0].config.bools[0].value);

  services->Clear();
  reconfigure->SetBackwardMode();
  calls = services->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].config.ints.at(0).value, 4);  // orientation_mode
  EXPECT_DOUBLE_EQ(calls[1].config.doubles.at(0).value, 1e-7);
  ASSERT_EQ(calls[2].config.ints.size(), 2u);  // width and height in one request
  EXPECT_EQ(calls[2].config.ints[0].value, 8);

  // A new set (navigation stack restarted) sends everything again.
  services->Clear();
  reconfigure = std::make_unique<ROSReconfigure>(ros::NodeHandle(), conf.config.get());
  reconfigure->SetHighSpeed();
  EXPECT_EQ(services->calls().size(), 2u);
}

TEST_F(ReconfigureTest, AFailedSettingIsSentAgain) {
  services->SetFailing(1, true);
  reconfigure->DisableCostmap();
  EXPECT_EQ(services->calls().size(), 3u);  // the remaining requests still go out
  reconfigure->DisableCostmap();
  EXPECT_EQ(services->calls().size(), 6u);
  services->SetFailing(1, false);
  reconfigure->DisableCostmap();
  reconfigure->DisableCostmap();
  EXPECT_EQ(services->calls().size(), 9u);
}

TEST_F(ReconfigureTest, AHangingServiceFailsItsSettingWithinTheLimit) {
  services->SetHanging(3, true);
  const auto start = std::chrono::steady_clock::now();
  reconfigure->SetHighSpeed();  // services 3 (hanging) and 5
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2500ms);  // the 3 s limit, not an early failure
  EXPECT_LT(took, 7s);
  EXPECT_EQ(services->CountFor(5), 1);
  // The late answer changes nothing: the setting is not in force and goes out again.
  services->SetHanging(3, false);
  ASSERT_TRUE(test_doubles::WaitFor([&] { return services->CountFor(3) == 1; }));
  reconfigure->SetHighSpeed();
  EXPECT_EQ(services->CountFor(3), 2);
  EXPECT_EQ(services->CountFor(5), 2);
  // A call still held when the reconfiguration and its services go away ends without harm.
  services->SetHanging(3, true);
  reconfigure->SetNormalSpeed();
  reconfigure.reset();
  services.reset();
}

TEST_F(ReconfigureTest, OnlyFloatsAndBooleansOfATableAreSent) {
  // nav_config_new's AUTO_NAV with an integer, a float, a boolean and a text entry.
  std::ofstream(conf.tree.override_dir() + "nav_config_new.toml")
      << "[AUTO_NAV]\ninflation = 3\nscale = 3.0\nuse_grid = true\nname = \"x\"\n";
  TomlWorker config("m41", conf.tree.program_dir());
  ROSReconfigure r(ros::NodeHandle(), &config);
  r.SetAutoNavMode();
  auto calls = services->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].service, 5);
  EXPECT_DOUBLE_EQ(DoubleOf(calls[0].config, "scale"), 3.0);
  EXPECT_TRUE(std::isnan(DoubleOf(calls[0].config, "inflation")));
  EXPECT_TRUE(calls[0].config.ints.empty());
  EXPECT_TRUE(calls[0].config.strs.empty());
  bool use_grid = false;
  for (const auto& b : calls[0].config.bools) use_grid |= b.name == "use_grid" && b.value;
  EXPECT_TRUE(use_grid);
}

TEST(ReconfigureWait, AMissingServiceBoundsTheWaitAndLeavesTheOthersUsable) {
  BridgeConf conf;
  FakeReconfigureServices services({4});
  ROSReconfigure r(ros::NodeHandle(), conf.config.get());
  EXPECT_FALSE(r.WaitForServices(1.0));
  EXPECT_EQ(r.MissingServices(), std::vector<std::string>{FakeReconfigureServices::kNames[4]});
  r.SetSmallCostMap();
  EXPECT_EQ(services.CountFor(5), 1);
}

}  // namespace
