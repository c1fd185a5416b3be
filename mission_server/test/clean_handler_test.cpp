// The connection registry and the signal text table (signals themselves: test_signals.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "mission_server/core/clean_handler.h"

namespace {

// Stands in for a client connection whose progress the test sets by hand: it reads as done once
// busy is 0 or less. The destructor appends its own address to the list behind gone_, so the list
// shows both which connections were destroyed and in what order. That list must outlive every
// fake.
struct FakeConnection : ClientConnection {
  explicit FakeConnection(std::vector<FakeConnection*>* gone) : gone_(gone) {}
  ~FakeConnection() override { gone_->push_back(this); }
  bool EverythingIsDone() override { return busy.load() <= 0; }
  // Atomic because the finisher thread in the first test clears it while DeleteClient is waiting
  // on it.
  std::atomic<int> busy{0};
  std::vector<FakeConnection*>* gone_;
};

TEST(CleanHandler, DeleteClientWaitsUntilNothingIsInProgress) {
  std::vector<FakeConnection*> gone;
  auto* c = new FakeConnection(&gone);
  c->busy = 1;
  CleanHandler::SaveClient(c);
  std::thread finisher([c] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // This store has to be the thread's last touch of c, since the connection may be destroyed as
    // soon as it reads as done.
    c->busy = 0;
  });
  CleanHandler::DeleteClient(c);
  finisher.join();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_TRUE(CleanHandler::tcp_clients.empty());
  CleanHandler::DeleteClient(c);  // no longer in the set: nothing happens
  EXPECT_EQ(gone.size(), 1u);
}

TEST(CleanHandler, DeleteClientGivesUpABusyConnectionAfterItsBound) {
  std::vector<FakeConnection*> gone;
  auto* c = new FakeConnection(&gone);
  c->busy = 1;  // a tree that never ends
  CleanHandler::SaveClient(c);
  // The counter is shared by the whole process and other tests raise it too, so only the
  // difference is checked.
  const int before = CleanHandler::abandoned_clients;
  CleanHandler::DeleteClient(c);  // returns after the bound
  EXPECT_TRUE(CleanHandler::tcp_clients.empty());
  EXPECT_TRUE(gone.empty());  // not destroyed under its running tree
  EXPECT_EQ(CleanHandler::abandoned_clients, before + 1);
  c->busy = 0;
  delete c;
}

TEST(CleanHandler, CleanClientsDeletesLowestAddressFirst) {
  CleanHandler::CleanClients();  // with no connections: returns at once
  std::vector<FakeConnection*> gone;
  std::vector<FakeConnection*> made;
  for (int i = 0; i < 3; ++i) {
    made.push_back(new FakeConnection(&gone));
    CleanHandler::SaveClient(made.back());
  }
  CleanHandler::CleanClients();
  EXPECT_TRUE(CleanHandler::tcp_clients.empty());
  // The fakes are already destroyed, so only their addresses are compared. Equality with the
  // destruction order shows that each went exactly once, in ascending order.
  std::sort(made.begin(), made.end());
  EXPECT_EQ(gone, made);
}

TEST(CleanHandler, CleanClientsGivesUpBusyConnectionsWithinOneLimit) {
  std::vector<FakeConnection*> gone;
  std::vector<FakeConnection*> made;
  for (int i = 0; i < 4; ++i) {
    made.push_back(new FakeConnection(&gone));
    made.back()->busy = 1;  // trees that never end
    CleanHandler::SaveClient(made.back());
  }
  const int before = CleanHandler::abandoned_clients;
  const auto start = std::chrono::steady_clock::now();
  // Four waits of 1000 ms one after another would take about 4000 ms and break the 3500 ms bound
  // below, while one shared limit leaves ample slack.
  CleanHandler::CleanClients(1000);
  // One limit for all four, not one each.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
  EXPECT_TRUE(CleanHandler::tcp_clients.empty());
  EXPECT_TRUE(gone.empty());
  EXPECT_EQ(CleanHandler::abandoned_clients, before + 4);
  for (FakeConnection* c : made) {
    c->busy = 0;
    delete c;
  }
}

TEST(CleanHandler, SignalTable) {
  // Filled beforehand so that a failed lookup can be seen to leave the caller's struct untouched.
  SignalHintType hint{"unchanged", "", ""};
  EXPECT_FALSE(PickSignalHint(1, hint));
  EXPECT_STREQ(hint.name, "unchanged");
  EXPECT_FALSE(PickSignalHint(16, hint));
  ASSERT_TRUE(PickSignalHint(15, hint));
  EXPECT_STREQ(hint.name, "SIGTERM");
  EXPECT_STREQ(hint.chinese, "终止请求");
  ASSERT_TRUE(PickSignalHint(29, hint));  // in the table though not caught
  EXPECT_STREQ(hint.name, "SIGIO");
  int count = 0;
  const int* caught = CaughtSignals(&count);
  EXPECT_EQ(count, 27);
  EXPECT_EQ(std::count(caught, caught + count, 29), 0);
  EXPECT_EQ(std::count(caught, caught + count, 1), 1);
  EXPECT_TRUE(CleanHandler::run_loop.load());
}

}  // namespace
