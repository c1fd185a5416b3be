// The live-state store over a configuration set loaded from real files.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <json/reader.h>

#include "conf_fixture.h"
#include "mission_server/core/data_worker.h"
#include "mission_server/core/toml_worker.h"

namespace {

// Gives every test its own tree, configuration and store. The store is built on a raw pointer to
// the configuration, so the member order matters: destruction runs backwards, store first, then
// configuration, then the files.
class DataWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both files must be in place before TomlWorker is built below. Two codes map to Control here,
    // which lets a test show that the group still appears once.
    ConfTree::Write(tree_.default_dir() + "format_m41.toml",
                    "BASIC = []\n[MAPPING]\n1003-1 = \"Control\"\n1003-2 = \"Control\"\n2-1 = \"TaskInfo\"\n"
                    "[RECV_ITEMS]\n[SEND_ITEMS]\n");
    // Name is declared twice on purpose: as a float under its bare key and as text under
    // MapInfo/Name.
    ConfTree::Write(tree_.default_dir() + "type.toml",
                    "FloatData = [\"Speed\", \"Name\", \"X\"]\nStrData = [\"Text\"]\n"
                    "TypeKeyStrData = [\"MapInfo/Name\"]\n");
    config_ = std::make_unique<TomlWorker>("m41", tree_.program_dir());
    store_ = std::make_unique<DataWorker>(config_.get());
  }
  ConfTree tree_;
  std::unique_ptr<TomlWorker> config_;
  std::unique_ptr<DataWorker> store_;
};

TEST_F(DataWorkerTest, MappingKindsStartAsNullGroups) {
  EXPECT_EQ(store_->GetData("Control", "Anything").tag, DataValue::kAbsent);
  // The whole text is compared, so this pins the tab indentation, the order of the groups and the
  // null that stands for a group without values.
  EXPECT_EQ(store_->GetSnapshotText(), "{\n\t\"Control\" : null,\n\t\"TaskInfo\" : null\n}");
}

TEST_F(DataWorkerTest, KindRule) {
  // The entry with a group wins over the bare key, so Name is text in MapInfo and a float
  // elsewhere. Plain is declared nowhere and falls back to integer.
  EXPECT_EQ(store_->KindOf("MapInfo", "Name"), DataWorker::Kind::kText);
  EXPECT_EQ(store_->KindOf("Other", "Name"), DataWorker::Kind::kFloat);
  EXPECT_EQ(store_->KindOf("Other", "Text"), DataWorker::Kind::kText);
  EXPECT_EQ(store_->KindOf("Other", "Plain"), DataWorker::Kind::kInteger);
}

TEST_F(DataWorkerTest, TextWritesConvertByDeclaredKind) {
  store_->UpdateData("TaskInfo", "Speed", "0.5");
  DataValue v = store_->GetData("TaskInfo", "Speed");
  EXPECT_EQ(v.tag, DataValue::kFloat);
  EXPECT_FLOAT_EQ(v.f, 0.5f);
  // N is undeclared and so an integer: text without leading digits gives 0, and 12abc gives the 12
  // it starts with.
  store_->UpdateData("G", "N", "abc");
  EXPECT_EQ(store_->GetData("G", "N").i, 0);
  store_->UpdateData("G", "N", "12abc");
  EXPECT_EQ(store_->GetData("G", "N").i, 12);
  store_->UpdateData("MapInfo", "Name", "map_0");
  EXPECT_EQ(store_->GetData("MapInfo", "Name").s, "map_0");
}

// Reads of a stored value of another kind or range give a defined value and never throw.
TEST_F(DataWorkerTest, ReadsOfAnotherKindOrRangeAreConverted) {
  // The key selects the kind that the read must return: A is undeclared and reads as integer, X as
  // float, Text as text. Floats lose their fraction towards zero, so -2.9 gives -2, and numbers
  // outside the int32 range stop at its ends, so 9000000000 gives 2147483647. The expected number
  // is a double because that holds every int32 and 2 to the power 40 exactly.
  struct Case { const char* what; std::function<void()> write; const char* key; int8_t tag; double value; std::string text; };
  std::vector<Case> cases = {
      {"float 2.9 as integer", [&] { store_->UpdateData("G", "A", 2.9f); }, "A", DataValue::kInteger, 2, ""},
      {"float -2.9 as integer", [&] { store_->UpdateData("G", "A", -2.9f); }, "A", DataValue::kInteger, -2, ""},
      {"uint32 7", [&] { store_->UpdateData("G", "A", uint32_t{7}); }, "A", DataValue::kInteger, 7, ""},
      {"uint32 beyond int32", [&] { store_->UpdateData("G", "A", uint32_t{4000000000u}); }, "A", DataValue::kInteger, INT32_MAX, ""},
      {"int64 counter", [&] { store_->UpdateData("G", "A", int64_t{9000000000LL}); }, "A", DataValue::kInteger, INT32_MAX, ""},
      {"negative int64", [&] { store_->UpdateData("G", "A", int64_t{-9000000000LL}); }, "A", DataValue::kInteger, INT32_MIN, ""},
      {"huge float", [&] { store_->UpdateData("G", "A", 1e20f); }, "A", DataValue::kInteger, INT32_MAX, ""},
      {"int64 as float", [&] { store_->UpdateData("G", "X", int64_t{1} << 40); }, "X", DataValue::kFloat, 1099511627776.0, ""},
      {"integer under a text key", [&] { store_->UpdateData("G", "Text", int32_t{5}); }, "Text", DataValue::kText, 0, "5"},
  };
  // All cases share one store, so each write also has to replace what the previous case left under
  // the same key, whatever its type was.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.write();
    DataValue v = store_->GetData("G", c.key);
    ASSERT_EQ(v.tag, c.tag);
    if (c.tag == DataValue::kInteger) {
      EXPECT_EQ(v.i, static_cast<int32_t>(c.value));
    } else if (c.tag == DataValue::kFloat) {
      EXPECT_FLOAT_EQ(v.f, static_cast<float>(c.value));
    } else {
      EXPECT_EQ(v.s, c.text);
    }
  }
}

TEST_F(DataWorkerTest, SnapshotShowsSeventeenDigitsAndNewGroups) {
  store_->UpdateData("Fresh", "X", 0.1f);
  const std::string text = store_->GetSnapshotText();
  // 0.1f is not exactly 0.1; widened to double and shown with seventeen significant digits it
  // becomes 0.10000000149011612. Fresh is not in the mapping, so the write itself created the
  // group.
  EXPECT_NE(text.find("\"Fresh\" : \n\t{\n\t\t\"X\" : 0.10000000149011612\n\t}"), std::string::npos) << text;
}

TEST_F(DataWorkerTest, ConcurrentWritersNeverTearTheSnapshotFile) {
  const std::string path = tree_.root() + "/mission_server.json";
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // Each writer cycles through 500 keys of its own, so the group grows to as many as 2000 entries
  // and keeps changing while snapshots are taken.
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) store_->UpdateData("Busy", "k" + std::to_string(w) + "_" + std::to_string(i % 500), i);
    });
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      std::ifstream in(path);
      // The file does not exist until the first snapshot is written, so a failed open is not
      // counted as a torn file.
      if (!in) continue;
      Json::Value v;
      Json::CharReaderBuilder b;
      std::string errs;
      if (!Json::parseFromStream(b, in, &v, &errs)) ++bad;
    }
  });
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(store_->WriteSnapshot(path));
  stop = true;
  for (auto& t : writers) t.join();
  reader.join();
  EXPECT_EQ(bad.load(), 0);
  // With all threads joined, the last file must still parse and must hold the group the writers
  // filled.
  Json::Value v;
  std::ifstream in(path);
  Json::CharReaderBuilder b;
  std::string errs;
  ASSERT_TRUE(Json::parseFromStream(b, in, &v, &errs)) << errs;
  EXPECT_TRUE(v["Busy"].isObject());
}

TEST_F(DataWorkerTest, SnapshotIntoAMissingDirectoryFails) {
  EXPECT_FALSE(store_->WriteSnapshot(tree_.root() + "/absent/mission_server.json"));
}

}  // namespace

TEST_F(DataWorkerTest, CompareAndUpdateWritesOnlyOverTheExpectedValue) {
  // Global/Socket goes from absent to 2, and the attempt that expects 1 leaves it at 2. After the
  // plain write of 1, expecting 0 fails and expecting 1 brings it back to 2.
  EXPECT_TRUE(store_->CompareAndUpdate("Global", "Socket", 0, 2));  // absent reads as 0
  EXPECT_FALSE(store_->CompareAndUpdate("Global", "Socket", 1, 5));
  EXPECT_EQ(store_->GetData("Global", "Socket").i, 2);
  store_->UpdateData("Global", "Socket", int32_t{1});
  EXPECT_FALSE(store_->CompareAndUpdate("Global", "Socket", 0, 2));
  EXPECT_TRUE(store_->CompareAndUpdate("Global", "Socket", 1, 2));
  EXPECT_EQ(store_->GetData("Global", "Socket").i, 2);
}

TEST_F(DataWorkerTest, AgeOfTellsNeverWrittenFromOldAndFresh) {
  using namespace std::chrono_literals;
  // -1 ms marks a key that was never written, which keeps it apart from a real age, however small.
  EXPECT_EQ(store_->AgeOf("BasicStateInfo", "MotionState"), -1ms);
  store_->UpdateData("BasicStateInfo", "MotionState", int32_t{3});
  std::this_thread::sleep_for(60ms);
  EXPECT_GE(store_->AgeOf("BasicStateInfo", "MotionState"), 60ms);
  // The value stays 3, so the age counts from the last write and not from the last change.
  store_->UpdateData("BasicStateInfo", "MotionState", "3");  // every form of write counts
  EXPECT_LT(store_->AgeOf("BasicStateInfo", "MotionState"), 60ms);
  // Age is kept per key: writes to MotionState do not make another key of the same group look
  // written.
  EXPECT_EQ(store_->AgeOf("BasicStateInfo", "Electricity"), -1ms);
}
