/*
 * Carries an operator's message into a behaviour tree and the answer back out. TaskEntry pops a
 * frame from the queue, parses its XML and puts the result and the message id on its output ports;
 * ResponseBuilder later takes both, builds the reply text, packs it under the same id and pushes
 * it to the write side of that queue. Sleep pauses a tree in between. All three are synchronous
 * nodes, so a tick finishes its work before it returns and must not answer RUNNING.
 */
#include "mission_server/tasks/task_nodes.h"

#include <chrono>
#include <thread>

#include "mission_server/core/clean_handler.h"
#include "mission_server/core/run_pause.h"
#include "mission_server/operator/doing_worker.h"
#include "mission_server/operator/packing_worker.h"
#include "mission_server/core/pthread_pool.h"
#include "mission_server/operator/xml_worker.h"

using ExecPtr = std::shared_ptr<Common::ExecData>;

// The queue is borrowed, not owned, and must outlive the node.
TaskEntry::TaskEntry(const std::string& name, const BT::NodeConfig& config, ReadAndWriteQueue* queue)
    : BT::SyncActionNode(name, config), queue_(queue) {}

BT::PortsList TaskEntry::providedPorts() {
  return {BT::OutputPort<ExecPtr>("exec"), BT::OutputPort<uint16_t>("id")};
}

BT::NodeStatus TaskEntry::tick() {
  Common::DataInfo message = queue_->PopReadData();
  auto exec = std::make_shared<Common::ExecData>(
      DoingWorker::xml_worker_->ParseXML(message.data.data(), message.data.size()));
  // A payload that does not parse has its own code; otherwise the frame's state goes with it.
  if (exec->frame_error == 0) exec->frame_error = message.frame_error;
  // A zero command is only logged; it still goes on to the tree with SUCCESS.
  if (exec->type == "0" && exec->command == "0") {
    DoingWorker::logger_->warn("收到的指令为零, 原始报文如下：%s", message.data.c_str());
    DoingWorker::logger_->info("收到的指令为零,可能性有：%s",
                               "\n1. 上位机发送; \n2. 因读取问题本程序自己产生(协议头不完整/协议头错误/数据长度异常)");
  }
  setOutput("exec", exec);
  setOutput("id", message.id);
  return BT::NodeStatus::SUCCESS;
}

ResponseBuilder::ResponseBuilder(const std::string& name, const BT::NodeConfig& config,
                                 ReadAndWriteQueue* queue)
    : BT::SyncActionNode(name, config), queue_(queue) {}

BT::PortsList ResponseBuilder::providedPorts() {
  return {BT::InputPort<ExecPtr>("exec"), BT::InputPort<uint16_t>("id")};
}

BT::NodeStatus ResponseBuilder::tick() {
  auto exec = getInput<ExecPtr>("exec");
  auto id = getInput<uint16_t>("id");
  // Covers a missing port as well as a null pointer stored in it.
  if (!exec || !*exec || !id) {
    // Without a parsed message there is nothing to answer.
    DoingWorker::logger_->error("应答缺少输入(exec/id), 不发送应答");
    return BT::NodeStatus::FAILURE;
  }
  Common::DataInfo reply;
  reply.text = DoingWorker::xml_worker_->CreateXML(**exec);
  if (reply.text.size() > 0xFFFF) {
    // The length field cannot announce more: the reply would desynchronise the operator's stream.
    DoingWorker::logger_->error("应答过长(%zu字节), 不发送", reply.text.size());
    return BT::NodeStatus::FAILURE;
  }
  // Lossless only after the check above: 65536 would become 0.
  reply.length = static_cast<uint16_t>(reply.text.size());
  reply.id = *id;
  reply.data = DoingWorker::packing_worker_->Packing(reply.text.data(), reply.length, reply.id);
  queue_->PushWriteData(reply);
  return BT::NodeStatus::SUCCESS;
}

Sleep::Sleep(const std::string& name, const BT::NodeConfig& config) : BT::SyncActionNode(name, config) {}

BT::PortsList Sleep::providedPorts() { return {BT::InputPort<int>("sleep_ms")}; }

BT::NodeStatus Sleep::tick() {
  // value() throws when the port is missing or is not a number.
  int sleep_ms = getInput<int>("sleep_ms").value();
  PauseWhileRunning(std::chrono::milliseconds(sleep_ms > 0 ? sleep_ms : 0));
  return BT::NodeStatus::SUCCESS;
}
