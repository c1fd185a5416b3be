// The payload parser and reply builder over a configuration set loaded from real files.
#include "mission_server/operator/xml_worker.h"

#include <gtest/gtest.h>

#include <memory>

#include "conf_fixture.h"
#include "mission_server/core/data_worker.h"
#include "mission_server/core/toml_worker.h"
#include "shared/zt_logger.h"

namespace {

// Builds the chain the parser needs: configuration, then the data store over it, then the XML
// worker over both. The later objects are handed raw pointers to the earlier ones, so the fixture
// has to keep all of them alive through the test.
class XMLWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These files must exist before the TomlWorker is made. Kind 5-1 has plain items, while 5-2 is
    // made of the sub-items SubA and SubB. "Missing" is listed for sending but is not stored by
    // the tests.
    ConfTree::Write(tree_.default_dir() + "format_m41.toml",
                    "BASIC = [\"Type\", \"Command\", \"Time\", \"Items\"]\n"
                    "[MAPPING]\n\"0-0\" = \"ProtocolError\"\n\"5-1\" = \"Pair\"\n\"5-2\" = \"State\"\n"
                    "[RECV_ITEMS]\nPair = [\"A\", \"B\"]\n"
                    "[SEND_ITEMS]\nPair = [\"I\", \"F\", \"T\", \"Missing\"]\nSubA = [\"I\"]\n"
                    "SubB = [\"T\"]\nProtocolError = [\"ErrorCode\"]\n"
                    "[SUBITEMS]\nState = [\"SubA\", \"SubB\"]\n");
    ConfTree::Write(tree_.default_dir() + "type.toml",
                    "FloatData = [\"F\"]\nStrData = [\"T\"]\nTypeKeyStrData = []\n");
    config_ = std::make_unique<TomlWorker>("m41", tree_.program_dir());
    store_ = std::make_unique<DataWorker>(config_.get());
    xml_ = std::make_unique<XMLWorker>(config_.get(), store_.get());
  }
  Common::ExecData Parse(const std::string& text) { return xml_->ParseXML(text.data(), text.size()); }
  // The parser reports a bad payload through the store and not through its return value, so the
  // tests read the code here.
  int ProtocolError() { return store_->GetData("ProtocolError", "ErrorCode").i; }

  ConfTree tree_;
  // Members are destroyed in reverse order, so the XML worker goes before the store and
  // configuration it was given. Keep this order.
  std::unique_ptr<TomlWorker> config_;
  std::unique_ptr<DataWorker> store_;
  std::unique_ptr<XMLWorker> xml_;
};

TEST_F(XMLWorkerTest, ParsesParameterListsPerItemsElement) {
  // A non-zero start value makes an unwanted reset to 0 visible.
  store_->UpdateData("ProtocolError", "ErrorCode", int32_t{7});
  Common::ExecData exec = Parse(
      "<PatrolDevice><Type>5</Type><Command>1</Command><Time>x</Time>"
      "<Items><A>1</A><B>2</B></Items><Items><B>5</B></Items><Items/><Items><A></A><B/></Items>"
      "</PatrolDevice>");
  EXPECT_EQ(exec.type, "5");
  EXPECT_EQ(exec.command, "1");
  ASSERT_EQ(exec.items.size(), 3u);  // <Items/> gives no list
  EXPECT_EQ(exec.items[0], (std::vector<std::string>{"1", "2"}));
  // Values stand at the position their name has in RECV_ITEMS, so B alone still lands in the
  // second place and the absent A leaves an empty string.
  EXPECT_EQ(exec.items[1], (std::vector<std::string>{"", "5"}));
  EXPECT_EQ(exec.items[2], (std::vector<std::string>{"", ""}));
  EXPECT_EQ(ProtocolError(), 7);  // a good payload leaves the frame state alone
}

// An empty Type becomes "0" but a missing Command stays empty, which makes the key "0-" and not
// the known "0-0".
TEST_F(XMLWorkerTest, MissingOrEmptyTypeAndCommand) {
  Common::ExecData exec = Parse("<PatrolDevice><Type/><Items><A>1</A></Items></PatrolDevice>");
  EXPECT_EQ(exec.type, "0");
  EXPECT_EQ(exec.command, "");
  EXPECT_TRUE(exec.items.empty());  // kind "0-" is unknown: no parameters
}

TEST_F(XMLWorkerTest, BadPayloadsGiveZeroCommandAndErrorCode4) {
  for (const char* text : {"<PatrolDevice><Type>1", "<Other><Type>5</Type></Other>", ""}) {
    // Set back to 0 on every round, so that the 4 must come from this payload and not from the one
    // before.
    store_->UpdateData("ProtocolError", "ErrorCode", int32_t{0});
    Common::ExecData exec = Parse(text);
    EXPECT_EQ(exec.type, "0") << text;
    EXPECT_EQ(exec.command, "0") << text;
    EXPECT_EQ(ProtocolError(), 4) << text;
  }
}

// An item that was not stored is reported as 0 and is not left out.
TEST_F(XMLWorkerTest, ReplyReportsStoredValuesByKind) {
  store_->UpdateData("Pair", "I", int32_t{42});
  store_->UpdateData("Pair", "F", 0.1f);
  store_->UpdateData("Pair", "T", "text");
  std::string reply = xml_->CreateXML("5", "1");
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // prefix stops at Time because its value changes.
  EXPECT_EQ(reply.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PatrolDevice>\n    <Type>5</Type>\n"
                        "    <Command>1</Command>\n    <Time>", 0), 0u) << reply;
  EXPECT_NE(reply.find("    <Items>\n        <I>42</I>\n        <F>0.1</F>\n        <T>text</T>\n"
                       "        <Missing>0</Missing>\n    </Items>\n</PatrolDevice>\n"),
            std::string::npos) << reply;
}

// Sub-items are nested under their own names. T in SubB reads 0 although it is a string item,
// since nothing was stored for it, and an unknown kind gives an empty Items element.
TEST_F(XMLWorkerTest, ReplyWithSubItemsAndUnknownKind) {
  store_->UpdateData("SubA", "I", int32_t{3});
  std::string reply = xml_->CreateXML("5", "2");
  EXPECT_NE(reply.find("<Items>\n        <SubA>\n            <I>3</I>\n        </SubA>\n        <SubB>\n"
                       "            <T>0</T>\n        </SubB>\n    </Items>"),
            std::string::npos) << reply;
  EXPECT_NE(xml_->CreateXML("9", "9").find("    <Items/>\n"), std::string::npos);
}

}  // namespace
