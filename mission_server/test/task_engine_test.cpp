// The worker registry, the entry and reply nodes and the tree-file reader, over real files.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "registry_fixture.h"
#include "mission_server/core/data_worker.h"
#include "mission_server/operator/doing_worker.h"
#include "mission_server/operator/handle_worker.h"
#include "mission_server/core/pthread_pool.h"
#include "mission_server/tasks/task_nodes.h"
#include "mission_server/core/toml_worker.h"

namespace {

// Runs small behaviour trees and the XML file reader in-process, without a socket or a robot.
// Tests push a request into the read queue and tick a tree whose entry node takes it and passes
// its result on to the reply node through the blackboard ports exec and id. The reply then comes
// back out of the write queue, with robot values drawn from the shared store. A request has to be
// queued before the tick, otherwise the entry works on an empty message.
class TaskEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_.registerNodeType<TaskEntry>("TaskEntry", &queue_);
    factory_.registerNodeType<ResponseBuilder>("ResponseBuilder", &queue_);
  }
  // The blackboard is new for each tree, so exec and id start unset and nothing leaks in from
  // another tree.
  BT::Tree Build(const std::string& body) {
    return factory_.createTreeFromText(
        "<root BTCPP_format=\"4\" main_tree_to_execute=\"Main\"><BehaviorTree ID=\"Main\">" + body +
        "</BehaviorTree></root>", BT::Blackboard::create());
  }

  RegistryConf conf_;
  // Initialised from conf_, so it must stay declared after it.
  DataWorker* store_ = conf_.store.get();
  // Declared before factory_ and therefore destroyed after it, because the factory's registrations
  // keep this address.
  ReadAndWriteQueue queue_;
  BT::BehaviorTreeFactory factory_;
};

TEST_F(TaskEngineTest, EntryAndReplyAnswerWithTheRequestsId) {
  Common::DataInfo message;
  message.data = "<PatrolDevice><Type>1004</Type><Command>1</Command><Items/></PatrolDevice>";
  message.length = static_cast<uint16_t>(message.data.size());
  message.id = 0x1234;
  queue_.PushReadData(message);
  store_->UpdateData("StopNav", "StopState", int32_t{5});
  BT::Tree tree = Build("<Sequence><TaskEntry exec=\"{exec}\" id=\"{id}\"/>"
                        "<ResponseBuilder exec=\"{exec}\" id=\"{id}\"/></Sequence>");
  EXPECT_EQ(tree.tickWhileRunning(), BT::NodeStatus::SUCCESS);
  Common::DataInfo reply = queue_.PopWriteData();
  EXPECT_EQ(reply.id, 0x1234);
  EXPECT_EQ(reply.length, reply.text.size());
  ASSERT_EQ(reply.data.size(), 16 + reply.text.size());
  // The id sits at bytes 6 and 7 of the 16-byte header, low byte first: 0x1234 goes out as 34 12.
  EXPECT_EQ(reply.data.substr(6, 2), "\x34\x12");
  EXPECT_NE(reply.text.find("<StopState>5</StopState>"), std::string::npos) << reply.text;

  // An empty queue parses an empty payload: the zero command with ErrorCode 4.
  store_->UpdateData("ProtocolError", "ErrorCode", int32_t{0});
  // The same tree is ticked again, so exec and id from the first request are still on the
  // blackboard; the id of 0 below shows that the entry overwrote them.
  EXPECT_EQ(tree.tickWhileRunning(), BT::NodeStatus::SUCCESS);
  reply = queue_.PopWriteData();
  EXPECT_EQ(reply.id, 0);
  EXPECT_NE(reply.text.find("<ErrorCode>4</ErrorCode>"), std::string::npos) << reply.text;
}

TEST_F(TaskEngineTest, ReplyReportsTheErrorOfItsOwnFrame) {
  // Another connection's frame is recorded between this message's entry and its reply.
  factory_.registerSimpleAction("OtherConnectionsFrame", [this] {
    // No case below expects 2, so a reply that took its error from the shared store would be
    // caught.
    store_->UpdateData("ProtocolError", "ErrorCode", int32_t{2});
    return BT::NodeStatus::SUCCESS;
  });
  BT::Tree tree = Build("<Sequence><TaskEntry exec=\"{exec}\" id=\"{id}\"/><OtherConnectionsFrame/>"
                        "<ResponseBuilder exec=\"{exec}\" id=\"{id}\"/></Sequence>");
  const std::string zero = "<PatrolDevice><Type>0</Type><Command>0</Command><Items/></PatrolDevice>";
  struct Case {
    std::string payload;
    int frame_error;
    int reported;
  };
  // In the second case the message carries 3 while the store holds 2 by the time the reply is
  // built, and 3 must be reported.
  for (const Case& c : {Case{zero, 0, 0},              // a good frame asking for the frame state
                        Case{zero, 3, 3},              // the canned request of a body cut short
                        Case{"<PatrolDevice", 0, 4}}) {  // its own payload does not parse
    SCOPED_TRACE(c.payload + " " + std::to_string(c.frame_error));
    Common::DataInfo message;
    message.data = c.payload;
    message.length = static_cast<uint16_t>(c.payload.size());
    message.frame_error = c.frame_error;
    queue_.PushReadData(message);
    EXPECT_EQ(tree.tickWhileRunning(), BT::NodeStatus::SUCCESS);
    const std::string reply = queue_.PopWriteData().text;
    EXPECT_NE(reply.find("<ErrorCode>" + std::to_string(c.reported) + "</ErrorCode>"), std::string::npos) << reply;
  }
}

TEST_F(TaskEngineTest, ReplyWithoutEntryFailsTheTree) {
  BT::Tree tree = Build("<ResponseBuilder exec=\"{exec}\" id=\"{id}\"/>");
  EXPECT_EQ(tree.tickWhileRunning(), BT::NodeStatus::FAILURE);
  // Popping from an empty write queue returns a blank message, which shows that the failed node
  // queued no partial reply.
  EXPECT_TRUE(queue_.PopWriteData().data.empty());
}

TEST_F(TaskEngineTest, SettersWriteEveryGroup) {
  // 0xA321 is 41761 in decimal, and one call has to reach all three groups.
  DoingWorker::SetControlAbnormalStatus(0xA321);
  for (const char* group : {"Forward", "GaitSwitch", "SoftEmergencyStopRecover"})
    EXPECT_EQ(store_->GetData(group, "ErrorCode").i, 41761) << group;
  DoingWorker::SetNavAbnormalStatus(0x2302);
  EXPECT_EQ(store_->GetData("Tasking", "ErrorStatus").i, 0x2302);
}

TEST(HandleWorker, ReadsXmlFilesRecursivelyCaseSensitive) {
  ConfTree tree;
  const std::string dir = tree.root() + "/xml/";
  std::filesystem::create_directories(dir + "sub");
  // This file lacks a final newline and c.xml has one, yet both must be followed by an empty line
  // in the joined text.
  ConfTree::Write(dir + "a.xml", "<A/>\n<B/>");
  ConfTree::Write(dir + "upper.XML", "<Skipped/>\n");
  ConfTree::Write(dir + "sub/c.xml", "<C/>\n");
  std::string text;
  ASSERT_TRUE(HandleWorker::ReadXmlFiles(dir, text));
  EXPECT_NE(text.find("<A/>\n<B/>\n\n"), std::string::npos) << text;
  EXPECT_NE(text.find("<C/>\n\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Skipped"), std::string::npos);
  EXPECT_FALSE(HandleWorker::ReadXmlFiles(dir + "missing/", text));
  // A symlinked directory is not followed (a link to a parent would never end).
  std::filesystem::create_directory_symlink(dir, dir + "sub/loop");
  std::filesystem::create_directory_symlink(tree.root() + "/elsewhere", dir + "dangling");
  text.clear();
  ASSERT_TRUE(HandleWorker::ReadXmlFiles(dir, text));
  // Equal first and last positions mean no second copy came in through the loop link.
  EXPECT_EQ(text.find("<A/>"), text.rfind("<A/>")) << text;
  EXPECT_NE(text.find("<C/>"), std::string::npos);
}

}  // namespace
