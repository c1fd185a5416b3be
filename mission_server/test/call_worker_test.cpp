// The peer command link against loopback fakes of the docking node, the app link node and the
// launcher, with the pollers on real threads.
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "conf_fixture.h"
#include "mission_server/bridge/call_worker.h"
#include "mission_server/core/clean_handler.h"
#include "mission_server/core/data_worker.h"
#include "mission_server/core/toml_worker.h"
#include "test_doubles/fake_mission_peers.h"

using namespace std::chrono_literals;
using test_doubles::FakeAppLinkNode;
using test_doubles::FakeDockingNode;
using test_doubles::FakeLauncher;
using test_doubles::FakeUdpPeer;
using test_doubles::PeerRecord;

namespace {

// Re-checks the condition every 10 ms until the limit passes, then checks once more, so a change
// that lands during the last sleep still counts. A timeout returns false and does not fail the
// test by itself, so callers wrap it in ASSERT_TRUE. The condition runs many times and may have
// side effects, such as resending a report.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Seconds between neighbouring records, so n records give n - 1 gaps. Starting at 1 keeps an empty
// or single-element list from being indexed out of range.
std::vector<double> Gaps(const std::vector<PeerRecord>& records) {
  std::vector<double> gaps;
  for (size_t k = 1; k < records.size(); ++k)
    gaps.push_back(std::chrono::duration<double>(records[k].at - records[k - 1].at).count());
  return gaps;
}

// Takes its argument by value because sorting reorders it. For an even count it returns the upper
// of the two middle values: {1, 2, 3, 4} gives index 2, so 3. One late poll on a busy machine
// therefore hardly moves the result.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// CPU time a thread has used, in seconds.
double CpuSeconds(pthread_t thread) {
  // The thread's own CPU clock does not advance while it sleeps or blocks, which is what tells a
  // waiting poller from a spinning one. The thread must not have been joined yet, or its handle is
  // no longer valid.
  clockid_t clock;
  timespec t{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return -1;
  return t.tv_sec + t.tv_nsec / 1e9;
}

// The link configured against the three fakes; pollers started on demand, stopped at the end.
class CallWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { CleanHandler::run_loop = true; }
  // The order matters. The flag is cleared first so the poller loops can end, otherwise join would
  // block. Joining here, before the fixture's members are destroyed, keeps worker_, store_ and the
  // fakes alive for as long as a poller may use them. The flag is shared by the whole process, so
  // it is set back for the next test.
  void TearDown() override {
    CleanHandler::run_loop = false;
    for (std::thread& t : pollers_) t.join();
    CleanHandler::run_loop = true;
  }

  // The override file: the fakes' endpoints and a free local base, then the given keys.
  void Build(const std::map<std::string, std::string>& keys = {}) {
    // The worker binds three consecutive ports from this base, so all three have to be free and
    // not just the first.
    local_base_ = ConfTree::FreeUdpPortTriple();
    ASSERT_GT(local_base_, 0);
    // Values are written to the file as they stand, so strings carry their own quotes while ports
    // stay bare integers.
    std::map<std::string, std::string> all = {
        {"LOCAL_IP", "\"127.0.0.1\""},        {"LOCAL_PORT", std::to_string(local_base_)},
        {"CHARGE_IP", "\"127.0.0.1\""},       {"CHARGE_PORT", std::to_string(dock_.port())},
        {"VMAP_IP", "\"127.0.0.1\""},         {"VMAP_PORT", std::to_string(vmap_.port())},
        {"LAUNCHER_VOS_IP", "\"127.0.0.1\""}, {"LAUNCHER_VOS_PORT", std::to_string(launcher_.port())}};
    // Assignment lets a test replace a default endpoint, for example CHARGE_IP, as well as add a
    // new key.
    for (const auto& [key, value] : keys) all[key] = value;
    std::string text;
    for (const auto& [key, value] : all) text += key + " = " + value + "\n";
    ConfTree::Write(tree_.override_dir() + "config.toml", text);
    // Built in dependency order, since each object is handed raw pointers to the earlier ones. The
    // members are declared in the same order, so they are destroyed in reverse.
    config_ = std::make_unique<TomlWorker>("m41", tree_.program_dir());
    store_ = std::make_unique<DataWorker>(config_.get());
    worker_ = std::make_unique<CallWorker>(config_.get(), store_.get());
  }
  // The pollers have the pthread entry signature and receive the worker as their void* argument,
  // so Build has to come first.
  void StartPoller(void* (*body)(void*)) { pollers_.emplace_back(body, worker_.get()); }

  int Int(const char* group, const char* key) { return store_->GetData(group, key).i; }
  // The tests read tag 0 as "nothing has been stored under this key".
  int Tag(const char* group, const char* key) { return store_->GetData(group, key).tag; }

  // The fakes are declared ahead of worker_ so that their ports exist when Build writes the
  // configuration, and so that they outlive the worker.
  FakeDockingNode dock_;
  FakeAppLinkNode vmap_;
  FakeLauncher launcher_;
  ConfTree tree_;
  int local_base_ = -1;
  std::unique_ptr<TomlWorker> config_;
  std::unique_ptr<DataWorker> store_;
  std::unique_ptr<CallWorker> worker_;
  std::vector<std::thread> pollers_;
};

TEST_F(CallWorkerTest, BindsThreeConsecutiveLocalPorts) {
  Build();
  // Offset 0 carries the docking link, 1 the app link and 2 the launcher link; later tests confirm
  // this through from_port.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(worker_->LocalPort(k), local_base_ + k);
}

TEST_F(CallWorkerTest, ChargeStateJudgement) {
  Build();
  // An absent status reads as idle.
  EXPECT_EQ(worker_->CheckChargeState(1), 1);
  EXPECT_EQ(worker_->CheckChargeState(0), 0);
  struct Case {
    uint32_t s;
    int going, leaving;
    bool can_reset;
  };
  // Each row is a status, the results for arguments 1 and 0, and whether a reset is allowed.
  // Status 2, for instance, gives 0 for argument 1 and 1 for argument 0. The rows from 0x1000 up
  // give -1 both ways, and of these 0x100B alone permits a reset.
  const Case cases[] = {{0, 1, 0, false},          {1, 2, 1, false},          {2, 0, 1, false},
                        {3, 2, 1, false},          {4, 2, 1, false},          {5, 2, 1, false},
                        {0x1000, -1, -1, false},   {0x1007, -1, -1, false},   {0x100B, -1, -1, true},
                        {0xFFFFFFFF, -1, -1, false}};
  for (const Case& c : cases) {
    // No poller runs in this test, so the status written here stays until the next row.
    store_->UpdateData("CallState", "ChargeState", c.s);
    EXPECT_EQ(worker_->CheckChargeState(1), c.going) << c.s;
    EXPECT_EQ(worker_->CheckChargeState(0), c.leaving) << c.s;
    EXPECT_EQ(worker_->CheckChargeState(2), 0) << c.s;
    EXPECT_EQ(worker_->CanResetGoCharge(), c.can_reset) << c.s;
  }
}

TEST_F(CallWorkerTest, ChargeNeedsAnAnswerWithItsCodeFromTheDockingNode) {
  Build();
  dock_.set_status(1);
  EXPECT_EQ(worker_->CallCharge(1), 0);
  EXPECT_EQ(worker_->CallCharge(-1), 0);
  const auto sent = dock_.requests(peer_code::CHARGE);
  // ASSERT rather than EXPECT, because the lines below index into the list.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].record.value, 1);
  EXPECT_EQ(sent[1].record.value, -1);  // widened with its sign
  EXPECT_EQ(sent[1].record.type, 0);
  EXPECT_EQ(sent[0].from_port, local_base_);

  // Silence, an answer from the wrong port and an answer with the wrong code must all end the same
  // way: -1, and in bounded time.
  for (auto mode : {FakeDockingNode::Mode::kSilent, FakeDockingNode::Mode::kFromOtherPort,
                    FakeDockingNode::Mode::kOtherCode}) {
    dock_.set_mode(mode);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(worker_->CallCharge(1), -1) << static_cast<int>(mode);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
  // After three failed exchanges the same socket must still complete a normal one.
  dock_.set_mode(FakeDockingNode::Mode::kAnswer);
  EXPECT_EQ(worker_->CallCharge(0), 0);
}

TEST_F(CallWorkerTest, DockingPollSetsChargeAndOnDockState) {
  Build();
  dock_.set_status(2);
  StartPoller(&CallWorker::CallChargeState);
  ASSERT_TRUE(Eventually([&] { return Int("CallState", "ChargeState") == 2; }));
  EXPECT_EQ(Int("BasicStateInfo", "OnDockState"), 1);
  const struct {
    int32_t status;
    int on_dock;
  } table[] = {{0x1007, 1}, {0x100B, 0}, {4, 1}, {1, 0}, {0, 0}};
  // Each status differs from the one before it, so the wait cannot succeed on a stale value. The
  // table ends on 0, which the checks after it rely on.
  for (const auto& row : table) {
    dock_.set_status(row.status);
    ASSERT_TRUE(Eventually([&] { return Int("CallState", "ChargeState") == row.status; })) << row.status;
    // Read without a further wait, so this relies on the poller having set OnDockState by the time
    // the new ChargeState is visible.
    EXPECT_EQ(Int("BasicStateInfo", "OnDockState"), row.on_dock) << row.status;
  }
  const auto polls = dock_.requests(peer_code::CHARGE_STATUS);
  ASSERT_GE(polls.size(), 3u);
  EXPECT_EQ(polls[0].record.value, 0);
  EXPECT_GT(Median(Gaps(polls)), 0.8);

  // Answers from another port, or silence, leave the last status in place.
  dock_.set_mode(FakeDockingNode::Mode::kFromOtherPort);
  dock_.set_status(2);
  // Counted after the mode change. The poller sends a second new poll only once it is done with
  // the first, so two more polls mean at least one wrong-port answer has been dealt with.
  const size_t before = dock_.requests(peer_code::CHARGE_STATUS).size();
  ASSERT_TRUE(Eventually([&] { return dock_.requests(peer_code::CHARGE_STATUS).size() >= before + 2; }));
  EXPECT_EQ(Int("CallState", "ChargeState"), 0);
  EXPECT_EQ(Int("BasicStateInfo", "OnDockState"), 0);
  dock_.set_mode(FakeDockingNode::Mode::kSilent);
  // Longer than the roughly one-second poll period, so at least one poll goes unanswered.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(Int("CallState", "ChargeState"), 0);
}

TEST_F(CallWorkerTest, RequestsGetTheSocketBetweenPollsOfASilentPeer) {
  // A silent peer keeps its poller waiting out each second under the socket's lock. A request that
  // waits for the lock goes before the poller's next exchange: between two requests sent back to
  // back the poller slips in once at most (1 s), where it used to poll again and again.
  Build();
  dock_.set_mode(FakeDockingNode::Mode::kSilent);
  launcher_.set_silent(true);
  const struct {
    const char* peer;
    void* (*poller)(void*);
    std::function<std::vector<PeerRecord>(uint32_t)> sent;
    uint32_t poll_code, request_code;
    std::function<int()> request;
  } cases[] = {
      {"docking", &CallWorker::CallChargeState, [&](uint32_t code) { return dock_.requests(code); },
       peer_code::CHARGE_STATUS, peer_code::CHARGE, [&] { return static_cast<int>(worker_->CallCharge(1)); }},
      {"launcher", &CallWorker::CallLauncherState, [&](uint32_t code) { return launcher_.received(code); },
       peer_code::LAUNCHER_HEARTBEAT, peer_code::LAUNCHER_FAST_LIO,
       [&] { return static_cast<int>(worker_->CallLauncherVos("LAUNCHER_FAST_LIO", 1)); }},
  };
  for (const auto& c : cases) {
    StartPoller(c.poller);
    // Two polls show that the poller is already in its loop before the requests start competing
    // for the socket.
    ASSERT_TRUE(Eventually([&] { return c.sent(c.poll_code).size() >= 2; })) << c.peer;
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto begun = std::chrono::steady_clock::now();
      EXPECT_EQ(c.request(), -1) << c.peer;
      // Leaves room for the poll in progress to run out its second and then for the request's own
      // wait for an answer.
      EXPECT_LT(std::chrono::steady_clock::now() - begun, 3500ms) << c.peer << " attempt " << attempt;
    }
    const auto requests = c.sent(c.request_code);
    const auto polls = c.sent(c.poll_code);
    ASSERT_EQ(requests.size(), 5u) << c.peer;
    // Five requests give four intervals; the time before the first request is not judged.
    for (size_t k = 1; k < requests.size(); ++k) {
      const auto between = std::count_if(polls.begin(), polls.end(), [&](const PeerRecord& poll) {
        return poll.at > requests[k - 1].at && poll.at < requests[k].at;
      });
      EXPECT_LE(between, 1) << c.peer << " before request " << k;
    }
  }
}

TEST_F(CallWorkerTest, PollersWhoseSendFailsWaitTheirPeriod) {
  // A broadcast address without SO_BROADCAST: every send is refused by the kernel.
  const std::string broadcast = "\"255.255.255.255\"";
  Build({{"CHARGE_IP", broadcast}, {"LAUNCHER_VOS_IP", broadcast}, {"VMAP_IP", broadcast}});
  EXPECT_EQ(worker_->CallCharge(1), -1);
  EXPECT_EQ(worker_->CallLauncherVos("LAUNCHER_FAST_LIO", 1), -1);
  StartPoller(&CallWorker::CallChargeState);
  StartPoller(&CallWorker::CallLauncherState);
  StartPoller(&CallWorker::CallVMapState);
  std::this_thread::sleep_for(2500ms);
  // A poller that retried at once would burn close to the full 2.5 s of CPU; one that waits its
  // period uses next to none.
  for (std::thread& poller : pollers_) EXPECT_LT(CpuSeconds(poller.native_handle()), 0.5);
  EXPECT_FALSE(worker_->launcher_alive_);
  EXPECT_EQ(Tag("CallState", "ChargeState"), 0);
}

TEST_F(CallWorkerTest, AppLinkReportsLandInPerceptionState) {
  Build();
  // Absent: mode settings send nothing and fail.
  EXPECT_EQ(worker_->CallVMapMode("VMAP_TERRAIN_MODE", 3), -1);
  StartPoller(&CallWorker::CallVMapState);
  ASSERT_TRUE(Eventually([&] { return !vmap_.received(peer_code::VMAP_PROBE).empty(); }));
  // Checked after a probe has arrived, so a setting sent earlier would have had time to show up.
  EXPECT_TRUE(vmap_.received(peer_code::VMAP_TERRAIN_MODE).empty());
  const auto probe = vmap_.received(peer_code::VMAP_PROBE)[0];
  EXPECT_EQ(probe.from_port, local_base_ + 1);

  // The first datagram after a probe marks the node present; its value is not stored.
  ASSERT_TRUE(vmap_.Report(peer_code::VMAP_REPORT_TERRAIN_MODE, 9));
  ASSERT_TRUE(Eventually([&] { return worker_->vmap_alive_.load(); }));
  EXPECT_EQ(Tag("PerceptionState", "VMapTerrainMode"), 0);

  const struct {
    uint32_t code;
    int32_t value;
    const char* key;
  } reports[] = {{peer_code::VMAP_REPORT_TERRAIN_MODE, 2, "VMapTerrainMode"},
                 {peer_code::VMAP_REPORT_INPUT_SOURCE, 1, "VMapInputSource"},
                 {peer_code::VMAP_OBS_ORIENTATION, 3, "VMapObsOrientation"},
                 {peer_code::VMAP_OBS_DECELERATING, 2, "VMapDecelerating"}};
  for (const auto& r : reports) {
    // The report is sent again on every pass, because a single datagram may arrive at a moment
    // when its value is not stored.
    ASSERT_TRUE(Eventually([&] {
      vmap_.Report(r.code, r.value);
      return Int("PerceptionState", r.key) == r.value;
    })) << r.key;
  }
  // A brake-mode report, a datagram of another length and one from another port change no key.
  FakeUdpPeer stranger;
  for (int k = 0; k < 5; ++k) {
    vmap_.Report(peer_code::VMAP_REPORT_OBS_MODE, 7);
    vmap_.ReportBytes(test_doubles::Bytes(MakeCommand(peer_code::VMAP_REPORT_TERRAIN_MODE, 5)) + "pad!");
    // Well formed and sent to the right local port, so its source is all that sets it apart. Its
    // value 2 differs from the stored 1, so accepting it would show.
    stranger.sendTo(test_doubles::Bytes(MakeCommand(peer_code::VMAP_REPORT_INPUT_SOURCE, 2)),
                    static_cast<uint16_t>(local_base_ + 1));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(worker_->vmap_alive_);
  EXPECT_EQ(Int("PerceptionState", "VMapTerrainMode"), 2);
  EXPECT_EQ(Int("PerceptionState", "VMapInputSource"), 1);

  // Present: settings go out as {code, value, 0}; an unknown name sends nothing.
  EXPECT_EQ(worker_->CallVMapMode("VMAP_INPUT_SOURCE", -2), 0);
  EXPECT_EQ(worker_->CallVMapMode("NO_SUCH_CODE", 1), -1);
  ASSERT_TRUE(Eventually([&] { return !vmap_.received(peer_code::VMAP_INPUT_SOURCE).empty(); }));
  EXPECT_EQ(vmap_.received(peer_code::VMAP_INPUT_SOURCE)[0].record.value, -2);

  // Silence marks it absent again, and the probing resumes.
  const size_t probes = vmap_.received(peer_code::VMAP_PROBE).size();
  ASSERT_TRUE(Eventually([&] { return !worker_->vmap_alive_; }, 5s));
  ASSERT_TRUE(Eventually([&] { return vmap_.received(peer_code::VMAP_PROBE).size() > probes; }, 5s));
}

TEST_F(CallWorkerTest, LauncherHeartbeatAndModuleSwitch) {
  Build();
  StartPoller(&CallWorker::CallLauncherState);
  ASSERT_TRUE(Eventually([&] { return worker_->launcher_alive_.load(); }));
  launcher_.set_module_answer(0);
  EXPECT_EQ(worker_->CallLauncherVos("LAUNCHER_FAST_LIO", 1), 0);
  launcher_.set_module_answer(-1);
  EXPECT_EQ(worker_->CallLauncherVos("LAUNCHER_FAST_LIO", 0), -1);  // the script did not start
  EXPECT_EQ(worker_->CallLauncherVos("NO_SUCH_CODE", 1), -1);
  const auto switches = launcher_.received(peer_code::LAUNCHER_FAST_LIO);
  // Two and not three: the unknown name returned -1 without sending a switch.
  ASSERT_EQ(switches.size(), 2u);
  EXPECT_EQ(switches[0].record.value, 1);
  EXPECT_EQ(switches[1].record.value, 0);
  EXPECT_EQ(switches[0].from_port, local_base_ + 2);

  // Five heartbeats give four gaps, enough for a steady median.
  ASSERT_TRUE(Eventually([&] { return launcher_.received(peer_code::LAUNCHER_HEARTBEAT).size() >= 5; }));
  const double answered = Median(Gaps(launcher_.received(peer_code::LAUNCHER_HEARTBEAT)));
  EXPECT_GT(answered, 0.9);
  EXPECT_LT(answered, 1.5);

  launcher_.set_silent(true);
  ASSERT_TRUE(Eventually([&] { return !worker_->launcher_alive_; }, 5s));
  EXPECT_EQ(worker_->CallLauncherVos("LAUNCHER_FAST_LIO", 1), -1);
  // Counted once the launcher is already marked absent, so the gaps measured below belong to the
  // slower rhythm of about two seconds instead of one. Four beats at up to 2.6 s take about 10.4
  // s, which fits the 15 s limit.
  const size_t before = launcher_.received(peer_code::LAUNCHER_HEARTBEAT).size();
  ASSERT_TRUE(Eventually([&] { return launcher_.received(peer_code::LAUNCHER_HEARTBEAT).size() >= before + 4; },
                         15s));
  auto beats = launcher_.received(peer_code::LAUNCHER_HEARTBEAT);
  // Drops the earlier beats, so the gap that spans the change of rhythm is left out too.
  beats.erase(beats.begin(), beats.begin() + static_cast<long>(before));
  const double silent = Median(Gaps(beats));
  EXPECT_GT(silent, 1.8);
  EXPECT_LT(silent, 2.6);
  EXPECT_FALSE(worker_->launcher_alive_);
}

using CallWorkerDeathTest = CallWorkerTest;

// Each EXPECT_EXIT statement runs in a child process, so the exit ends the child and the test
// carries on. The threadsafe style re-executes the test binary for that child instead of
// continuing from a plain fork, which matters when threads may be running.
TEST_F(CallWorkerDeathTest, BadEndpointsEndStartUp) {
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  EXPECT_EXIT(Build({{"CHARGE_IP", "\"127.0.0.300\""}}), ::testing::ExitedWithCode(1), "CHARGE_IP");
  // 70000 lies above 65535, the highest UDP port.
  EXPECT_EXIT(Build({{"LAUNCHER_VOS_PORT", "70000"}}), ::testing::ExitedWithCode(1), "LAUNCHER_VOS_PORT");
  // A local port already taken.
  FakeUdpPeer holder;
  // The base is one below the held port, so the clash comes at the second bind: with the holder on
  // 40001 the base is 40000, and base + 1 is taken. The objects are built by hand because Build
  // would choose a free base.
  EXPECT_EXIT(
      {
        ConfTree::Write(tree_.override_dir() + "config.toml", "LOCAL_PORT = " + std::to_string(holder.port() - 1) + "\n");
        TomlWorker config("m41", tree_.program_dir());
        DataWorker store(&config);
        CallWorker worker(&config, &store);
      },
      ::testing::ExitedWithCode(1), "bind error");
}

}  // namespace
