// The watchdog's judgement of a wake-up, its thread's end at stop, and the module-health calls
// against a real master, a real publisher, rostopic and real command lines.
#include <gtest/gtest.h>
#include <ros/ros.h>
#include <signal.h>
#include <std_msgs/Int32.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <thread>

#include "bridge_fixture.h"
#include "mission_server/bridge/module_listener.h"
#include "mission_server/core/clean_handler.h"

namespace {

using Clock = std::chrono::system_clock;
using F = ModuleListener::Finding;

TEST(ModuleListener, JudgesClockAndLocalization) {
  const Clock::time_point t0 = Clock::now();
  struct Case {
    int elapsed_ms;
    int localization;
    F finding;
    int deviation;
  };
  const Case cases[] = {{250, 0, F::kClockJump, 150}, {130, 0, F::kNone, 0},   {131, 1, F::kClockJump, 31},
                        {-1000, 0, F::kClockBack, -1100}, {100, 1, F::kLocalizationNan, 0},
                        {100, 0, F::kNone, 0},         {250, 1, F::kClockJump, 150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elapsed_ms);
    auto tick = ModuleListener::Judge(t0, t0 + std::chrono::milliseconds(c.elapsed_ms), c.localization);
    EXPECT_EQ(tick.finding, c.finding);
    if (c.finding != F::kLocalizationNan && c.finding != F::kNone) EXPECT_EQ(tick.deviation_ms, c.deviation);
  }
}

TEST(ModuleListener, ThreadEndsAtStop) {
  BridgeConf conf;
  auto listener = std::make_unique<ModuleListener>(conf.store.get());
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  CleanHandler::run_loop = false;
  listener.reset();  // joins: returns once the thread has seen the stop
  CleanHandler::run_loop = true;
}

// A configuration set with the test's own module document, and a listener over it; the watchdog
// thread is stopped at the end. Command lines write into a marker file of the tree.
class ModuleHealthTest : public testing::Test {
 protected:
  void Load(const std::string& modules) {
    ConfTree::Write(tree_.default_dir() + "module_nos.toml", modules);
    config_ = std::make_unique<TomlWorker>("m41", tree_.program_dir());
    store_ = std::make_unique<DataWorker>(config_.get());
    listener_ = std::make_unique<ModuleListener>(store_.get());
  }
  void TearDown() override {
    CleanHandler::run_loop = false;
    listener_.reset();
    CleanHandler::run_loop = true;
  }
  // A module whose commands append "stop-NAME" and "start-NAME" to the marker file.
  std::string Module(const std::string& name, const std::string& depends, const std::string& output) {
    return "[Module." + name + "]\n" + "StartShell = \"echo start-" + name + " >> " + Marker() + "\"\n" +
           "StopShell = \"echo stop-" + name + " >> " + Marker() + "\"\n" + "Depends = [" + depends + "]\n" +
           "InputTopics = []\nOutputTopics = [" + output + "]\n";
  }
  std::string Marker() const { return tree_.root() + "/order"; }
  std::string Lines() const {
    std::string text = ConfTree::Read(Marker());
    for (char& c : text)
      if (c == '\n') c = ' ';
    return text;
  }

  ConfTree tree_;
  std::unique_ptr<TomlWorker> config_;
  std::unique_ptr<DataWorker> store_;
  std::unique_ptr<ModuleListener> listener_;
};

// Publishes on `topic` at `hz` messages a second until destroyed.
class RatePublisher {
 public:
  RatePublisher(const std::string& topic, double hz)
      : publisher_(ros::NodeHandle().advertise<std_msgs::Int32>(topic, 10)), thread_([this, hz] {
          ros::WallRate rate(hz);
          std_msgs::Int32 message;
          while (!stop_) {
            publisher_.publish(message);
            rate.sleep();
          }
        }) {}
  ~RatePublisher() {
    stop_ = true;
    thread_.join();
  }

 private:
  ros::Publisher publisher_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// rostopic's start-up may eat the window on a loaded machine: a few tries for a figure.
template <typename Measure>
auto Tries(Measure measure, std::function<bool(decltype(measure()))> good) {
  auto result = measure();
  for (int i = 1; i < 3 && !good(result); ++i) result = measure();
  return result;
}

using TH = ModuleListener::TopicHealth;
using MH = ModuleListener::ModuleHealth;

TEST_F(ModuleHealthTest, TopicNamesOutsideTheRosFormAreRefused) {
  for (const char* name : {"/odom", "odom", "/livox/lidar", "/a/b_1/C2", "/1st"})
    EXPECT_TRUE(ModuleListener::IsValidTopicName(name)) << name;
  for (const char* name : {"", "/", "~odom", "//odom", "/odom/", "-h", "--help", "/od om", "/odom;touch x",
                           "$(id)", "1odom", "/odom\n"})
    EXPECT_FALSE(ModuleListener::IsValidTopicName(name)) << name;
}

TEST_F(ModuleHealthTest, MeasuresAndJudgesARealRate) {
  Load(Module("app", "", ""));
  RatePublisher publisher("/health/rate", 20);
  const std::optional<float> rate = Tries([&] { return listener_->MeasureTopicRate("/health/rate"); },
                                          [](std::optional<float> r) { return r.has_value(); });
  ASSERT_TRUE(rate.has_value());
  EXPECT_NEAR(*rate, 20.0, 4.0);
  const struct {
    float min, max;
    TH health;
  } cases[] = {{10, 30, TH::kHealthy}, {*rate, *rate, TH::kHealthy}, {5, 15, TH::kTooFast}, {25, 40, TH::kTooSlow}};
  for (const auto& c : cases)
    EXPECT_EQ(ModuleListener::JudgeRate(rate, {"/health/rate", c.min, c.max}), c.health) << c.min;
  EXPECT_EQ(ModuleListener::JudgeRate(std::nullopt, {"/health/rate", 0, 100}), TH::kSilent);

  // rostopic would take "/health/rate/" for the published topic and measure it: refused, and
  // nothing runs (a run lasts the whole window).
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(listener_->MeasureTopicRate("/health/rate/").has_value());
  EXPECT_EQ(listener_->CheckTopic({"//health/rate", 10, 30}), TH::kBadName);
  EXPECT_EQ(listener_->CheckModule("app", {"", "", {}, {}, {{"-h", 10, 30}}}), MH::kUnmeasurable);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(ModuleHealthTest, HealthyModulePassesAndSilentOneRestartsWithItsDependencies) {
  // app needs lidar and odom, odom needs lidar: each runs once, dependencies started first.
  Load(Module("app", "\"lidar\", \"odom\"", "{ Name = \"/health/silent\", MinFrequency = 1.0, MaxFrequency = 100.0 }") +
       Module("odom", "\"lidar\"", "{ Name = \"/health/rate\", MinFrequency = 10.0, MaxFrequency = 30.0 }") +
       Module("lidar", "", ""));
  RatePublisher publisher("/health/rate", 20);
  const MH odom = Tries([&] { return listener_->CheckModule("odom", config_->GetModuleInfo("odom")); },
                        [](MH h) { return h == MH::kHealthy; });
  EXPECT_EQ(odom, MH::kHealthy);
  EXPECT_EQ(Lines(), "");

  EXPECT_EQ(listener_->WatchModule(*config_, "app"), MH::kFailing);
  EXPECT_EQ(Lines(), "stop-app stop-odom stop-lidar start-lidar start-odom start-app ");
}

TEST_F(ModuleHealthTest, RestartRefusesCyclesAndUnknownModules) {
  Load(Module("loop_a", "\"loop_b\"", "") + Module("loop_b", "\"loop_a\"", "") + Module("self", "\"self\"", "") +
       Module("broken", "\"missing\"", "") + "[Module.nostart]\nStopShell = \"echo stop >> " + Marker() + "\"\n");
  for (const char* name : {"loop_a", "self", "broken", "missing", "nostart"})
    EXPECT_FALSE(listener_->RestartModule(*config_, name)) << name;
  EXPECT_EQ(listener_->WatchModule(*config_, "missing"), MH::kUnmeasurable);
  EXPECT_EQ(Lines(), "");
}

TEST_F(ModuleHealthTest, StartLineLeavingABackgroundJobReturnsAtOnce) {
  // The shape of the shipped start lines: the job keeps the output it was given.
  const std::string job = tree_.root() + "/job";
  Load("[Module.daemon]\nStartShell = \"nohup /bin/sh -c 'echo $$ > " + job + "; exec sleep 30' &\"\n" +
       "StopShell = \"\"\nDepends = []\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(listener_->RestartModule(*config_, "daemon"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, ModuleListener::kCommandLimit - std::chrono::seconds(2));
  pid_t pid = 0;
  for (int i = 0; i < 500 && pid == 0; ++i) {
    std::istringstream(ConfTree::Read(job)) >> pid;
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, SIGKILL), 0);  // still running after the restart returned
}

}  // namespace
