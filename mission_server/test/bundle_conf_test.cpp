// Every model's configuration set loads from the installed bundle, from the directories the
// program computes from its own place (app/lib/mission_server/).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "mission_server/core/data_worker.h"
#include "mission_server/core/toml_worker.h"
#include "shared/bundle_paths.h"

namespace {

// The root must end in a slash, as the relative path is appended directly.
const std::string kProgramDir = std::string(bundle::kRoot) + "app/lib/mission_server";

TEST(BundleConfiguration, EveryModelLoads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* model : {"m27", "m27q", "m27qv", "m33", "m41", "m41v"}) {
    SCOPED_TRACE(model);
    TomlWorker config(model, kProgramDir);
    EXPECT_EQ(config.robot_type(), TomlWorker::RobotTypeOf(model));
    // Building the store as well shows that each model's set is complete enough for it.
    DataWorker store(&config);
    EXPECT_EQ(config.GetData("ChargePoint", "PosX").tag, DataValue::kFloat);
    EXPECT_FALSE(config.GetFeatureFlag("enable_protocol_validation"));
  }
}

TEST(BundleConfiguration, MapZeroFilesExist) {
  TomlWorker config("m41", kProgramDir);
  const std::string dir = config.RequireString(TomlWorker::Doc::kMap, {"0", "map_path"});
  const std::string stem = config.RequireString(TomlWorker::Doc::kMap, {"0", "map_perfix"});
  const auto suffixes = config.RequireStringArray(TomlWorker::Doc::kMap, {"0", "map_suffix"});
  // Must stop the test on failure, since suffixes[0] is used below.
  ASSERT_EQ(suffixes.size(), 3u);
  for (const auto& s : suffixes) EXPECT_EQ(access((dir + stem + s).c_str(), R_OK), 0) << dir + stem + s;
  std::ifstream image(dir + stem + suffixes[0]);
  std::string line;
  // Each pass overwrites the line, so the third one is left for the comparison.
  for (int i = 0; i < 3; ++i) std::getline(image, line);
  EXPECT_EQ(line, "20 20");  // the size line the map worker reads
}

// The inner scope destroys the first worker before the second one loads, so 2.5 can only come from
// the written file. That file stays in the bundle's override directory after the test.
TEST(BundleConfiguration, ChargePointIsWrittenIntoTheOverrideDirectory) {
  {
    TomlWorker config("m27", kProgramDir);
    ASSERT_TRUE(config.SetData("ChargePoint", {{"PosX", 2.5}, {"PosY", 1.0}, {"PosZ", 0.0}, {"AngleYaw", 0.5}}));
  }
  EXPECT_EQ(access((std::string(bundle::kRoot) + "system/conf/mission_server/data.toml").c_str(), R_OK), 0);
  TomlWorker again("m27", kProgramDir);
  EXPECT_FLOAT_EQ(again.GetData("ChargePoint", "PosX").f, 2.5f);
}

TEST(BundleConfiguration, SnapshotGoesToTheBundlePath) {
  TomlWorker config("m41", kProgramDir);
  DataWorker store(&config);
  // The explicit int32_t stores an integer, which the snapshot prints as 3. The comparison below
  // also depends on the spaces around the colon.
  store.UpdateData("TaskInfo", "Tasking", int32_t{3});
  ASSERT_TRUE(store.WriteSnapshot(bundle::kMissionServerSnapshot));
  std::ifstream in(bundle::kMissionServerSnapshot);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"Tasking\" : 3"), std::string::npos) << text;
}

}  // namespace
