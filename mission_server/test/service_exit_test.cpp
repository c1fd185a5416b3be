// A map service call that is still blocked in a service that never answers when the process ends:
// the call fails within its limit, and the process still exits cleanly, without a crash or a leak
// report (ros::shutdown drops the call's connection, and the exit waits for the call's thread).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "bridge_fixture.h"
#include "mission_server/bridge/ros_worker.h"
#include "test_doubles/fake_nav_stack.h"

using namespace std::chrono_literals;

TEST(ServiceCallAtExit, ACallBlockedInAHangingServiceLetsTheProcessEnd) {
  const pid_t service = fork();
  if (service == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with this process, after the exit checked the call
    execl(HANGING_MAP_SERVICES, HANGING_MAP_SERVICES, static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(service, 0);
  ASSERT_TRUE(test_doubles::WaitFor([] { return ros::service::exists("/change_map", false); }, 30s));
  BridgeConf conf;
  auto worker = std::make_unique<ROSWorker>(conf.config.get(), conf.store.get());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(worker->CallSwitchMap("/maps/a.yaml"), -1);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 9s);
  worker.reset();  // the call's own thread stays blocked in the service until the process ends
}
