// The configuration set against real files in a bundle-shaped temporary tree.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <memory>

#include "conf_fixture.h"
#include "mission_server/core/toml_worker.h"

namespace {

using Doc = TomlWorker::Doc;

// Each test gets its own fixture, and so its own tree. A worker takes in its files when it is
// constructed, so a test writes its overrides first and calls Load after them; text written later
// reaches only workers made after that.
class TomlWorkerTest : public ::testing::Test {
 protected:
  // The "threadsafe" style re-executes the test binary for each death test instead of only
  // forking. The child runs the test again from its start, with a fixture of its own, up to the
  // statement under test, so file set-up ahead of an EXPECT_EXIT must be repeatable.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // Every call builds a separate worker over the same tree, which lets one test compare models or
  // imitate a restart.
  std::unique_ptr<TomlWorker> Load(const char* model) {
    return std::make_unique<TomlWorker>(model, tree_.program_dir());
  }
  // Marks each format file with its own model, so a test can tell which one was read.
  void MarkFormats() {
    // The mapping key is type and command joined by a dash, so GetMapping("1003", "1") gives back
    // the name of the model whose format file was loaded, for instance "m27q" from
    // format_m27q.toml.
    for (const char* m : {"m27", "m27q", "m27qv", "m33", "m41", "m41v"})
      ConfTree::Write(tree_.default_dir() + "format_" + m + ".toml",
                      std::string("BASIC = [\"Type\"]\n[MAPPING]\n1003-1 = \"") + m +
                          "\"\n[RECV_ITEMS]\n[SEND_ITEMS]\n");
  }
  ConfTree tree_;
};

// Pins the numbering of the models, which does not follow their names: m41 is 0 and m27 is 1. The
// mapping check shows that the format file belongs to the same model as the number.
TEST_F(TomlWorkerTest, EveryModelLoadsItsOwnFiles) {
  MarkFormats();
  struct Case { const char* model; int robot_type; bool has_module; };
  for (const Case& c : {Case{"m27", 1, false}, Case{"m27q", 3, true}, Case{"m27qv", 4, true},
                        Case{"m33", 2, false}, Case{"m41", 0, true}, Case{"m41v", 5, true}}) {
    SCOPED_TRACE(c.model);
    auto t = Load(c.model);
    EXPECT_EQ(t->robot_type(), c.robot_type);
    EXPECT_EQ(t->GetMapping("1003", "1"), c.model);
    // The lookup gives an optional, so a model without a module list, here m27 and m33, shows up
    // as no value and not as an empty list.
    EXPECT_EQ(t->FindStringArray(Doc::kModule, {"Modules"}).has_value(), c.has_module);
    EXPECT_EQ(t->RequireString(Doc::kConfig, {"HOST_IP"}), "127.0.0.1");
  }
}

// Robot files are shared between models: m33 takes its level from robot_m27.toml (27) and m27q
// from robot_m41.toml (41). Different numbers in the two files reveal which one was read.
TEST_F(TomlWorkerTest, RobotFileFollowsTheModelArgument) {
  ConfTree::Write(tree_.override_dir() + "robot_m27.toml", "LOW_BATTERY_LEVEL = 27\n");
  ConfTree::Write(tree_.override_dir() + "robot_m41.toml", "LOW_BATTERY_LEVEL = 41\n");
  EXPECT_EQ(Load("m33")->RequireInteger(Doc::kRobot, {"LOW_BATTERY_LEVEL"}), 27);
  EXPECT_EQ(Load("m27q")->RequireInteger(Doc::kRobot, {"LOW_BATTERY_LEVEL"}), 41);
}

// The model argument picks the config file, and ROBOT_TYPE in the merged config then picks format
// and modules. With model m41 and type 4 the mapping reads "m27qv", the model that has number 4,
// while LED_SERIAL still comes from m41's own config.
TEST_F(TomlWorkerTest, OverrideRobotTypeChoosesFormatAndModule) {
  MarkFormats();
  ConfTree::Write(tree_.default_dir() + "module_vos.toml", "Modules = [\"vos\"]\n");
  ConfTree::Write(tree_.override_dir() + "config.toml", "ROBOT_TYPE = 4\n");
  auto t = Load("m41");
  EXPECT_EQ(t->GetMapping("1003", "1"), "m27qv");
  EXPECT_EQ(t->GetModules("Modules"), std::vector<std::string>{"vos"});
  EXPECT_EQ(t->FindString(Doc::kConfig, {"LED_SERIAL"}), "/dev/ttyS1");  // still m41's config
}

// Merging works on top-level keys. The override's BODYCONTROL_CONFIG takes the place of the
// default table as a whole, so tolerance_x is gone, and an override that changes one entry of a
// table has to repeat the others it wants to keep.
TEST_F(TomlWorkerTest, OverrideReplacesWholeTablesAndAddsKeys) {
  ConfTree::Write(tree_.override_dir() + "nav_config_new.toml",
                  "[BODYCONTROL_CONFIG]\nbodycontrol_count = 3\n[EXTRA]\nx = 1.0\n");
  auto t = Load("m41");
  EXPECT_EQ(t->FindInteger(Doc::kNavConfigNew, {"BODYCONTROL_CONFIG", "bodycontrol_count"}), 3);
  EXPECT_FALSE(t->Contains(Doc::kNavConfigNew, {"BODYCONTROL_CONFIG", "tolerance_x"}));
  EXPECT_EQ(t->FindFloat(Doc::kNavConfigNew, {"EXTRA", "x"}), 1.0);
  EXPECT_TRUE(t->Contains(Doc::kNavConfigNew, {"LOW_SPEED"}));  // untouched default
}

// Lookups do not convert between types: a mismatch gives no value, and so does a path that tries
// to go on below a plain value such as T.a.
TEST_F(TomlWorkerTest, TypedLookups) {
  ConfTree::Write(tree_.override_dir() + "nav_config.toml", "[T]\na = 1\nb = true\nc = 2.5\nd = \"x\"\ne = [1]\n");
  auto t = Load("m27");
  EXPECT_FALSE(t->FindFloat(Doc::kNavConfig, {"T", "a"}).has_value());  // an integer is not a float
  EXPECT_FALSE(t->FindInteger(Doc::kNavConfig, {"T", "d"}).has_value());
  EXPECT_FALSE(t->FindString(Doc::kNavConfig, {"T", "a", "deeper"}).has_value());
  auto table = t->FindTable(Doc::kNavConfig, {"T"});
  ASSERT_TRUE(table.has_value());
  // Five keys are written and four come back. The check is an ASSERT because the lines below index
  // the result and would read past its end if it were shorter.
  ASSERT_EQ(table->size(), 4u);  // the array is left out
  // Pairs are expected in the order a, b, c, d. std::get throws when the variant holds another
  // type, so these lines check the stored type as well as the value.
  EXPECT_EQ(std::get<int64_t>((*table)[0].second), 1);
  EXPECT_EQ(std::get<bool>((*table)[1].second), true);
  EXPECT_EQ(std::get<double>((*table)[2].second), 2.5);
  EXPECT_EQ(std::get<std::string>((*table)[3].second), "x");
  // An empty path stands for the root of the document, so this lists the top-level keys of the map
  // file.
  EXPECT_EQ(t->FindKeys(Doc::kMap, {}), std::vector<std::string>{"0"});
}

// Absent entries are ordinary results here: an unknown mapping gives an empty string and an
// unknown parameter list an empty vector, even where the whole table is absent.
TEST_F(TomlWorkerTest, FormatLookups) {
  ConfTree::Write(tree_.default_dir() + "format_m41.toml",
                  "BASIC = [\"Type\", \"Command\"]\n[MAPPING]\n1003-1 = \"Control\"\n"
                  "[RECV_ITEMS]\nTaskInfo = [\"PosX\", \"PosY\"]\n[SEND_ITEMS]\nJointTemperature = [\"J1\"]\n");
  auto t = Load("m41");
  EXPECT_EQ(t->GetBasicParameter(), (std::vector<std::string>{"Type", "Command"}));
  EXPECT_EQ(t->GetMapping("1003", "1"), "Control");
  EXPECT_EQ(t->GetMapping("1003", "2"), "");
  EXPECT_TRUE(t->GetSubItems("Control").empty());  // no SUBITEMS table at all
  EXPECT_EQ(t->GetRecvParameters("TaskInfo"), (std::vector<std::string>{"PosX", "PosY"}));
  EXPECT_TRUE(t->GetRecvParameters("Nothing").empty());
  EXPECT_EQ(t->GetSendParameters("JointTemperature"), std::vector<std::string>{"J1"});
}

// Everything but a real boolean true reads as off: the string "true", a missing key, a
// FEATURE_CONFIG that is no table, and an empty document.
TEST_F(TomlWorkerTest, FeatureFlagIsTrueOnlyForABooleanTrue) {
  struct Case { const char* text; bool expected; };
  for (const Case& c : {Case{"[FEATURE_CONFIG]\nenable_protocol_validation = true\n", true},
                        Case{"[FEATURE_CONFIG]\nenable_protocol_validation = \"true\"\n", false},
                        Case{"[FEATURE_CONFIG]\nother = true\n", false},
                        Case{"FEATURE_CONFIG = 1\n", false}, Case{"", false}}) {
    SCOPED_TRACE(c.text);
    ConfTree::Write(tree_.override_dir() + "nav_config_new.toml", c.text);
    // The file of the same name in the configure directory is emptied too, so that it cannot
    // supply a flag of its own.
    ConfTree::Write(tree_.configure_dir() + "nav_config_new.toml", "");
    EXPECT_EQ(Load("m41")->GetFeatureFlag("enable_protocol_validation"), c.expected);
  }
}

// A value comes back with a tag for its type, and the tag has to be looked at before a field is
// used. Missing keys, missing tables and unsupported types share the tag kAbsent.
TEST_F(TomlWorkerTest, GetDataGivesTaggedValues) {
  ConfTree::Write(tree_.override_dir() + "data.toml",
                  "[ChargePoint]\nPosX = 1.5\nN = 7\nBig = 9000000000\nT = \"a\"\nB = true\n");
  auto t = Load("m41");
  DataValue v = t->GetData("ChargePoint", "PosX");
  EXPECT_EQ(v.tag, DataValue::kFloat);
  EXPECT_FLOAT_EQ(v.f, 1.5f);
  EXPECT_EQ(t->GetData("ChargePoint", "N").i, 7);
  // Integers are held in 32 bits and saturate instead of wrapping: 9000000000 is above 2147483647
  // and reads as that maximum.
  EXPECT_EQ(t->GetData("ChargePoint", "Big").i, INT32_MAX);
  EXPECT_EQ(t->GetData("ChargePoint", "T").s, "a");
  EXPECT_EQ(t->GetData("ChargePoint", "B").tag, DataValue::kAbsent);
  EXPECT_EQ(t->GetData("ChargePoint", "Missing").tag, DataValue::kAbsent);
  EXPECT_EQ(t->GetData("Nowhere", "PosX").tag, DataValue::kAbsent);
  // If the failed lookup had created the table, the next SetData would write it to disk, as it
  // saves the whole document.
  EXPECT_FALSE(t->Contains(Doc::kData, {"Nowhere"}));  // a lookup adds nothing
}

// SetData has to keep tables it was not asked to change, so [Other] must be in the file next to
// the new [ChargePoint].
TEST_F(TomlWorkerTest, SetDataRewritesTheWholeMergedDocumentAndSurvivesARestart) {
  ConfTree::Write(tree_.override_dir() + "data.toml", "[Other]\nkeep = 3\n");
  auto t = Load("m41");
  t->GetData("ChargePoint", "Absent");
  ASSERT_TRUE(t->SetData("ChargePoint", {{"PosX", 1.25}, {"PosY", -2.0}, {"PosZ", 0.1}, {"AngleYaw", 3.0}}));
  const std::string text = ConfTree::Read(tree_.override_dir() + "data.toml");
  EXPECT_NE(text.find("[ChargePoint]"), std::string::npos) << text;
  EXPECT_NE(text.find("[Other]"), std::string::npos) << text;
  // A double needs up to 17 significant digits to read back as the same value, hence this long
  // form of 0.1.
  EXPECT_NE(text.find("0.10000000000000001"), std::string::npos) << text;  // 17 digits
  // The first worker is gone before the second loads, so the values below can come only from the
  // file.
  t.reset();
  auto again = Load("m41");
  EXPECT_FLOAT_EQ(again->GetData("ChargePoint", "PosX").f, 1.25f);
  EXPECT_FLOAT_EQ(again->GetData("ChargePoint", "AngleYaw").f, 3.0f);
  EXPECT_EQ(again->GetData("Other", "keep").i, 3);
  // The trailing dot in the pattern matters: it matches a leftover such as data.toml.tmp but not
  // data.toml itself.
  for (const auto& e : std::filesystem::directory_iterator(tree_.override_dir()))
    EXPECT_EQ(e.path().filename().string().find("data.toml."), std::string::npos) << "temporary file left";
}

// A failed save must leave three things as they were: the file, the document in memory and the
// directory, which may hold no temporary file.
TEST_F(TomlWorkerTest, FailedSetDataKeepsFileAndDocument) {
  auto t = Load("m41");
  const std::string before = ConfTree::Read(tree_.override_dir() + "data.toml");
  // A file size limit makes the write fail half-way, for root as well.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  // Only the soft limit is lowered. The hard limit stays as it was, so the old value can be set
  // again without special rights.
  rlimit tiny = old;
  tiny.rlim_cur = 16;
  // Writing past the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
  // write fail with an error that SetData can report.
  signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &tiny);
  // The result is stored and checked only after the limit is lifted, because a failure report
  // written to a file would be cut off by the same 16 bytes.
  const bool written = t->SetData("ChargePoint", {{"PosX", 9.0}});
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_FALSE(written);
  EXPECT_EQ(ConfTree::Read(tree_.override_dir() + "data.toml"), before);
  // The value 9.0 must not show in memory either, or the program would go on with a position that
  // a restart loses.
  EXPECT_FLOAT_EQ(t->GetData("ChargePoint", "PosX").f, 0.0f);
  for (const auto& e : std::filesystem::directory_iterator(tree_.override_dir()))
    EXPECT_EQ(e.path().filename().string().find("data.toml."), std::string::npos) << "temporary file left";
}

// An unknown module name is no error: it gives a record whose StartShell is empty, which is how a
// caller can tell.
TEST_F(TomlWorkerTest, ModuleLookups) {
  auto t = Load("m41");
  Common::ModuleInfo m = t->GetModuleInfo("localization");
  EXPECT_FALSE(m.StartShell.empty());
  ASSERT_EQ(m.OutputTopics.size(), 1u);
  EXPECT_EQ(m.OutputTopics[0].Name, "/odom");
  EXPECT_FLOAT_EQ(m.OutputTopics[0].MaxFrequency, 60.0f);
  EXPECT_TRUE(t->GetModuleInfo("none").StartShell.empty());
}

// Start-up errors name the file or the key and end the program with status 1.
TEST_F(TomlWorkerTest, ConfigurationErrorsEndTheProgramNamingTheFault) {
  const std::string dir = tree_.program_dir();
  // EXPECT_EXIT constructs the worker in a child process, so the exit does not end the test run.
  // The last argument is a regular expression searched for in the child's stderr.
  EXPECT_EXIT(TomlWorker("m99", dir), ::testing::ExitedWithCode(1), "unknown robot model \"m99\"");

  // A missing override file is fatal while an empty one is accepted, so the file is put back empty
  // before the next cases run.
  std::filesystem::remove(tree_.override_dir() + "nav_config.toml");
  EXPECT_EXIT(TomlWorker("m41", dir), ::testing::ExitedWithCode(1), "mission_server/nav_config.toml");
  ConfTree::Write(tree_.override_dir() + "nav_config.toml", "");

  struct Case { const char* file; const char* text; const char* message; };
  // The ports show both edges of the range: 0 and 70000 fail, and LOCAL_PORT 65534 fails because
  // LOCAL_PORT + 2 is 65536. ROBOT_TYPE 6 is one past the highest model number, 5. In the messages
  // "\\+" stands for a literal plus sign.
  for (const Case& c : {Case{"config.toml", "ROBOT_TYPE = \"0\"\n", "ROBOT_TYPE"},
                        Case{"config.toml", "ROBOT_TYPE = 6\n", "ROBOT_TYPE 6"},
                        Case{"config.toml", "HOST_PORT = \"30000\"\n", "config: HOST_PORT"},
                        Case{"config.toml", "MOTION_IP = 1\n", "config: MOTION_IP"},
                        Case{"config.toml", "HOST_IP = [\n", "config.toml"},
                        Case{"config.toml", "HOST_PORT = 70000\n", "HOST_PORT: port outside 1-65535: 70000"},
                        Case{"config.toml", "CHARGE_PORT = 0\n", "CHARGE_PORT: port outside"},
                        Case{"config.toml", "LOCAL_PORT = 65534\n", "LOCAL_PORT \\+ 2: port outside 1-65535: 65536"},
                        Case{"config.toml", "HOST_IP = \"localhost\"\n", "HOST_IP / HOST_PORT: not an IPv4"},
                        Case{"config.toml", "MOTION_IP = \"10.0.0\"\n", "MOTION_IP / MOTION_PORT: not an IPv4"},
                        Case{"config.toml", "VMAP_IP = \"1.2.3.256\"\n", "VMAP_IP"},
                        Case{"config.toml", "LAUNCHER_VOS_PORT = -1\n", "LAUNCHER_VOS_PORT"},
                        Case{"robot_m41.toml", "MOTOR_MAX_TEMPTURE = 70\n", "robot: MOTOR_MAX_TEMPTURE"},
                        Case{"map.toml", "[\"0\"]\nmap_path = \"/m/\"\n", "map: 0.map_perfix"}}) {
    SCOPED_TRACE(c.text);
    // One fault at a time: the bad text is blanked again after its check, otherwise a later case
    // could stop at an earlier fault.
    ConfTree::Write(tree_.override_dir() + c.file, c.text);
    EXPECT_EXIT(TomlWorker("m41", dir), ::testing::ExitedWithCode(1), c.message);
    ConfTree::Write(tree_.override_dir() + c.file, "");
  }
  ConfTree::Write(tree_.default_dir() + "format_m41.toml", "BASIC = []\n[MAPPING]\na = 1\n[RECV_ITEMS]\n[SEND_ITEMS]\n");
  EXPECT_EXIT(TomlWorker("m41", dir), ::testing::ExitedWithCode(1), "format: MAPPING.a");
  ConfTree::Write(tree_.default_dir() + "type.toml", "FloatData = []\nStrData = []\n");
  // The broken format_m41.toml from the step before is still in place, so this case loads m27,
  // which reads another format file and gets as far as type.toml.
  EXPECT_EXIT(TomlWorker("m27", dir), ::testing::ExitedWithCode(1), "type: TypeKeyStrData");
}

}  // namespace
