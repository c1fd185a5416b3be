// Map files: reading the map in force, switching, and what a bad entry or file leaves behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "bridge_fixture.h"
#include "mission_server/bridge/map_worker.h"

namespace {

// Checks switching between map entries. The constructor writes a TOML file with entries 1 to 4 and
// the image and YAML files they point at, then builds the settings reader, the key store and the
// map worker, each taking a pointer to what was built before it. The tests call SwitchMap and
// compare its result (1 switched, 0 already in force, -1 refused) with the stored keys, the index
// and the YAML path. The last test exercises the static text helpers without the fixture.
class MapWorkerTest : public ::testing::Test {
 protected:
  MapWorkerTest() {
    dir = conf.tree.root() + "/maps/";
    std::filesystem::create_directories(dir);
    // Entry 0 lives in the bundle's map directory, which this tree does not have: no keys at
    // start. Entries 1 to 4 are ours.
    std::ofstream(conf.tree.override_dir() + "map.toml")
        << "[\"1\"]\nmap_path = \"" << dir << "\"\nmap_perfix = \"one\"\nmap_suffix = [\".pgm\", \".yaml\", \".pcd\"]\n"
        << "[\"2\"]\nmap_path = \"" << dir << "\"\nmap_perfix = \"two\"\nmap_suffix = [\".pgm\", \".yaml\", \".pcd\"]\n"
        << "[\"3\"]\nmap_path = \"" << dir << "\"\nmap_perfix = \"bad\"\nmap_suffix = [\".pgm\", \".yaml\", \".pcd\"]\n"
        << "[\"4\"]\nmap_path = \"" << dir << "\"\nmap_perfix = \"one\"\nmap_suffix = [\".pgm\"]\n";
    Image("one", "384 384");
    Yaml("one", "origin: [-10.0, -5.0, 0.0]\nresolution: 0.05\n");
    // Entry 3 differs from the good map in two places: its size line holds no numbers and its
    // origin has two values instead of three.
    Image("bad", "wide high");
    Yaml("bad", "origin: [1.0, 2.0]\nresolution: 0.1\n");
    config = std::make_unique<TomlWorker>("m41", conf.tree.program_dir());
    store = std::make_unique<DataWorker>(config.get());
    maps = std::make_unique<MapWorker>(config.get(), store.get());
  }
  void Image(const std::string& stem, const std::string& line3) {
    std::ofstream(dir + stem + ".pgm") << "P5\n# made by a test\n" << line3 << "\n255\n";
  }
  void Yaml(const std::string& stem, const std::string& text) { std::ofstream(dir + stem + ".yaml") << text; }
  float F(const char* g, const char* k) { return store->GetData(g, k).f; }

  BridgeConf conf;
  std::string dir;
  // Members are destroyed in reverse order, so maps goes before store and store before config,
  // whose raw pointers they were given.
  std::unique_ptr<TomlWorker> config;
  std::unique_ptr<DataWorker> store;
  std::unique_ptr<MapWorker> maps;
};

TEST_F(MapWorkerTest, SwitchWritesTheMapsKeys) {
  EXPECT_EQ(store->GetData("MapInfo", "MapName").tag, DataValue::kAbsent);
  // Index 0 counts as in force from the start, so this returns 0 although no map key has been
  // written.
  EXPECT_EQ(maps->SwitchMap(0), 0);
  EXPECT_EQ(maps->SwitchMap(1), 1);
  EXPECT_EQ(store->GetData("BasicStateInfo", "H").i, 384);
  EXPECT_FLOAT_EQ(F("BasicStateInfo", "X0"), -10.0f);
  EXPECT_FLOAT_EQ(F("BasicStateInfo", "Y0"), -5.0f);
  EXPECT_FLOAT_EQ(F("BasicStateInfo", "Res"), 0.05f);
  EXPECT_FLOAT_EQ(F("MapInfo", "MapWidth"), 384.0f * 0.05f);
  EXPECT_FLOAT_EQ(F("MapInfo", "MapHeight"), 384.0f * 0.05f);
  EXPECT_FLOAT_EQ(F("MapInfo", "MapShiftX"), -10.0f);
  // The Y shift is the map's height plus the origin's Y: 384 * 0.05 = 19.2, less 5 gives 14.2. The
  // X shift is the plain origin.
  EXPECT_FLOAT_EQ(F("MapInfo", "MapShiftY"), 384.0f * 0.05f + -5.0f);
  EXPECT_EQ(store->GetData("MapInfo", "MapName").s, "one.pgm");
  EXPECT_EQ(store->GetData("MapInfo", "MapPath").s, dir);
  EXPECT_EQ(maps->map_yaml_path(), dir + "one.yaml");
  // In force already: 0 without reading the files, even when they have gone.
  std::filesystem::remove(dir + "one.yaml");
  EXPECT_EQ(maps->SwitchMap(1), 0);
}

TEST_F(MapWorkerTest, BadEntriesAndFilesLeaveTheMapInForce) {
  ASSERT_EQ(maps->SwitchMap(1), 1);
  // Missing entry, missing description, unreadable image line, too few suffixes, broken YAML.
  Yaml("two", "origin: [0.0\nresolution: [");
  Image("two", "10 10");
  // Entry 4 names the good files of map one, so its short suffix list is all that can be refused;
  // 9 and -1 have no entry.
  for (int index : {9, 2, 3, 4, -1}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(maps->SwitchMap(index), -1);
    EXPECT_EQ(maps->map_index(), 1);
    EXPECT_EQ(store->GetData("BasicStateInfo", "H").i, 384);
    EXPECT_EQ(maps->map_yaml_path(), dir + "one.yaml");
  }
  Yaml("two", "resolution: 0.1\n");  // no origin
  EXPECT_EQ(maps->SwitchMap(2), -1);
  // two.pgm stays in place, which leaves the missing description as the cause.
  std::filesystem::remove(dir + "two.yaml");
  EXPECT_EQ(maps->SwitchMap(2), -1);
}

TEST_F(MapWorkerTest, ASwitchIsCommittedOnlyWhenTheNavigationStackTookTheMap) {
  std::vector<std::string> offered;
  bool accept = false;
  auto load = [&](const std::string& yaml) {
    offered.push_back(yaml);
    return accept;
  };
  EXPECT_EQ(maps->SwitchMap(1, load), -1);
  EXPECT_EQ(maps->map_index(), 0);
  EXPECT_EQ(store->GetData("BasicStateInfo", "H").tag, DataValue::kAbsent);
  accept = true;
  // Had the refused attempt recorded index 1, this call would return 0 and never offer the file a
  // second time.
  EXPECT_EQ(maps->SwitchMap(1, load), 1);  // the same index again
  EXPECT_EQ(offered, (std::vector<std::string>{dir + "one.yaml", dir + "one.yaml"}));
  EXPECT_EQ(store->GetData("BasicStateInfo", "H").i, 384);
}

TEST(MapWorkerText, LinesSplitAndBase64) {
  EXPECT_EQ(MapWorker::ReadLine("/nonexistent/map.pgm", 3), "Error 2: 文件不存在。");
  EXPECT_EQ(MapWorker::Split("384 384", " "), (std::vector<std::string>{"384", "384"}));
  // Neighbouring separators are not merged: two spaces give an empty item between the numbers.
  EXPECT_EQ(MapWorker::Split("1  2", " "), (std::vector<std::string>{"1", "", "2"}));
  EXPECT_EQ(MapWorker::Base64Encode("Ma"), "TWE=");
  const std::string data(100, '\x7f');
  const std::string encoded = MapWorker::Base64Encode(data);
  // 100 bytes encode to 34 groups of 4, 136 characters, so one line break falls after the 76th;
  // decoding has to skip it.
  EXPECT_EQ(encoded.substr(76, 2), "\r\n");
  EXPECT_EQ(MapWorker::Base64Decode(encoded), data);
}

}  // namespace
