// Start-up parameters of the docking node: required values, TOML overrides, clamps, pile choice.
#include <gtest/gtest.h>

#include "dock_node/charging_piles.h"
#include "dock_node/param_reader.h"
#include "test_doubles/fake_motion_host.h"
#include "test_params.h"
#include "test_pile.h"

namespace {

TEST(DockParams, TomlOverridesOnlyWithTheExactKind) {
  test_doubles::FakeMotionHost host;
  struct Case {
    const char* toml;
    float avoid;
    int tagTimeout;
    std::string backWay;
  };
  const std::vector<Case> cases = {
      {"", 0.5f, 1, "auto"},
      {"ObstacleAvoidDis = 1\n", 0.5f, 1, "auto"},  // an integer is no float: the ROS value stays
      {"ObstacleAvoidDis = 1.0\ntag_receive_timeout = 3\n", 1.0f, 3, "auto"},
      {"tag_receive_timeout = 2.5\nback_way = 7\n", 0.5f, 1, "auto"},
      {"back_way = \"fixed\"\nback_distance = 0.7\n", 0.5f, 1, "fixed"},
  };
  for (const auto& c : cases) {
    dock_test::SetDockParams(host.port(), c.toml);
    ros::NodeHandle("~").setParam("back_distance", 1.0);
    TestPile pile;
    EXPECT_FLOAT_EQ(pile.ObstacleAvoidDis(), c.avoid) << c.toml;
    EXPECT_EQ(pile.TagReceiveTimeout(), c.tagTimeout) << c.toml;
    EXPECT_EQ(pile.BackWay(), c.backWay) << c.toml;
    if (c.backWay == "fixed") EXPECT_FLOAT_EQ(pile.BackDistance(), 0.7f);
  }
}

TEST(DockParams, PostureHeightIsClamped) {
  test_doubles::FakeMotionHost host;
  for (auto c : std::vector<std::pair<double, float>>{{-0.5, -0.2f}, {0.1, -0.05f}, {-0.1, -0.1f}}) {
    dock_test::SetDockParams(host.port());
    ros::NodeHandle("~").setParam("adjust_posture_height", c.first);
    TestPile pile;
    EXPECT_FLOAT_EQ(pile.AdjustPostureHeight(), c.second) << c.first;
  }
}

TEST(DockParams, MissingRequiredParameterEndsStartUp) {
  test_doubles::FakeMotionHost host;
  dock_test::SetDockParams(host.port());
  ros::NodeHandle("~").deleteParam("tag_receive_timeout");
  EXPECT_THROW(TestPile(), StartupError);

  // A fixed way back needs its distance, whether the ROS value or the TOML file says "fixed".
  dock_test::SetDockParams(host.port());
  ros::NodeHandle("~").setParam("back_way", std::string("fixed"));
  EXPECT_THROW(TestPile(), StartupError);
  dock_test::SetDockParams(host.port(), "back_way = \"fixed\"\n");
  EXPECT_THROW(TestPile(), StartupError);

  // The networked pile needs its link's parameters.
  for (const char* name : {"charge_pile_ip", "charge_pile_port", "local_charge_pile_port"}) {
    dock_test::SetDockParams(host.port());
    ros::NodeHandle("~").deleteParam(name);
    EXPECT_THROW(MakeChargingPile("Net"), StartupError) << name;
  }

  dock_test::SetDockParams(host.port(), "this is not toml");
  EXPECT_THROW(TestPile(), std::runtime_error);
}

// A port outside 1 to 65535 (70000 would bind 4464) or an address that is not IPv4 stops the
// start-up, naming the parameter.
TEST(DockParams, PortsAndAddressesAreChecked) {
  test_doubles::FakeMotionHost host;
  struct Case {
    const char* name;
    XmlRpc::XmlRpcValue value;
  };
  const std::vector<Case> cases = {
      {"local_port", 70000},         {"local_port", 0},
      {"local_handle_port", -1},     {"control_port", 65536},
      {"local_control_port", 0},     {"charge_pile_port", 70000},
      {"local_charge_pile_port", 0}, {"local_ip", "127.0.0.1; x"},
      {"control_ip", "localhost"},   {"charge_pile_ip", "10.0.0"},
  };
  for (const auto& c : cases) {
    dock_test::SetDockParams(host.port());
    ros::NodeHandle("~").setParam(c.name, c.value);
    try {
      MakeChargingPile("Net");
      ADD_FAILURE() << c.name << " accepted";
    } catch (const StartupError& e) {
      EXPECT_NE(std::string(e.what()).find(c.name), std::string::npos) << e.what();
    }
  }
  // The TOML override is checked as well.
  dock_test::SetDockParams(host.port(), "local_handle_port = 70000\n");
  EXPECT_THROW(TestPile(), StartupError);
}

TEST(DockParams, PileVariantByExactType) {
  test_doubles::FakeMotionHost host;
  for (auto c : std::vector<std::pair<std::string, bool>>{{"Net", true}, {"net", false}, {"Net ", false}, {"", false}}) {
    dock_test::SetDockParams(host.port());
    auto pile = MakeChargingPile(c.first);
    EXPECT_EQ(dynamic_cast<NetChargingPile*>(pile.get()) != nullptr, c.second) << "[" << c.first << "]";
    EXPECT_EQ(pile->ChargingPileType(), c.first);
    pile->StartThreads();  // the threads start and stop with a complete object
  }
}

}  // namespace
