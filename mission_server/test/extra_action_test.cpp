// The service threads: which ones start for each robot type, and that every one started is joined
// at shut-down. Each model runs in a child process of its own, since the stop flag and ROS's
// shut-down cannot be undone.
#include <gtest/gtest.h>
#include <ros/ros.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "conf_fixture.h"
#include "mission_server/core/clean_handler.h"
#include "mission_server/core/data_worker.h"
#include "mission_server/core/toml_worker.h"
#include "mission_server/operator/doing_worker.h"
#include "mission_server/operator/extra_action.h"

namespace {

const pthread_t kJoined = static_cast<pthread_t>(-1);

// Starts the threads of the model as the server does, stops the program, joins them. Prints the
// slots started ("started:[ 5 7]") and every handle that was not reset, then exits with status 0
// when each started handle reads -1 after the join and each other handle stayed 0.
[[noreturn]] void RunModel(const char* model) {
  int faults = 0;
  {
    ConfTree tree;
    tree.UseFreeLocalPorts();
    TomlWorker config(model, tree.program_dir());
    DataWorker store(&config);
    DoingWorker registry(&config, &store);
    ros::NodeHandle node;  // the node is up before the threads start, as the ROS side makes it
    ExtraAction extra;
    bool started[ExtraAction::kSlotCount];
    std::string list;
    for (int slot = 0; slot < ExtraAction::kSlotCount; ++slot) {
      started[slot] = extra.handle(static_cast<ExtraAction::Slot>(slot)) != 0;
      if (started[slot]) list += " " + std::to_string(slot);
    }
    fprintf(stderr, "started:[%s]\n", list.c_str());
    CleanHandler::run_loop = false;
    ros::shutdown();
    extra.JoinAll();
    for (int slot = 0; slot < ExtraAction::kSlotCount; ++slot) {
      const pthread_t handle = extra.handle(static_cast<ExtraAction::Slot>(slot));
      if (handle != (started[slot] ? kJoined : 0)) {
        fprintf(stderr, "slot %d not reset after the join\n", slot);
        ++faults;
      }
    }
  }
  exit(faults == 0 ? 0 : 1);
}

TEST(ExtraActionDeathTest, RobotTypesFourAndFiveRunTheRosSpinThreadAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string spin_only = "started:\\[ " + std::to_string(ExtraAction::kRosSpin) + "\\]";
  EXPECT_EXIT(RunModel("m27qv"), ::testing::ExitedWithCode(0), spin_only);
  EXPECT_EXIT(RunModel("m41v"), ::testing::ExitedWithCode(0), spin_only);
}

TEST(ExtraActionDeathTest, OtherRobotTypesAlsoRunTheServiceThreadsAndEveryOneIsJoined) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The spin thread and the snapshot saver at least; each started thread is joined and reset.
  const std::string spin_and_snapshot = "started:\\[.* " + std::to_string(ExtraAction::kRosSpin) + " .*" +
                                        std::to_string(ExtraAction::kSnapshot) + "\\]";
  for (const char* model : {"m41", "m27", "m33", "m27q"}) {
    SCOPED_TRACE(model);
    EXPECT_EXIT(RunModel(model), ::testing::ExitedWithCode(0), spin_and_snapshot);
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ros::init(argc, argv, "extra_action_test", ros::init_options::AnonymousName | ros::init_options::NoSigintHandler);
  return RUN_ALL_TESTS();
}
