// The tree nodes at the two ends of every task: take and parse the next message, build and queue
// its reply; and a plain pause.
#pragma once

#include <cstdint>
#include <memory>

#include "bt_engine/bt_factory.h"
#include "shared/common_records.h"

class ReadAndWriteQueue;

// Pops the oldest message of the connection and parses it onto "exec" (the command) and "id".
class TaskEntry : public BT::SyncActionNode {
 public:
  TaskEntry(const std::string& name, const BT::NodeConfig& config, ReadAndWriteQueue* queue);
  static BT::PortsList providedPorts();
  BT::NodeStatus tick() override;

 private:
  ReadAndWriteQueue* queue_;
};

// Builds the reply of "exec" from the live state, frames it with "id" and queues it for writing.
class ResponseBuilder : public BT::SyncActionNode {
 public:
  ResponseBuilder(const std::string& name, const BT::NodeConfig& config, ReadAndWriteQueue* queue);
  static BT::PortsList providedPorts();
  BT::NodeStatus tick() override;

 private:
  ReadAndWriteQueue* queue_;
};

// Blocks the pool thread for "sleep_ms" milliseconds (a negative value as 0); ends early once the
// program stops.
class Sleep : public BT::SyncActionNode {
 public:
  Sleep(const std::string& name, const BT::NodeConfig& config);
  static BT::PortsList providedPorts();
  BT::NodeStatus tick() override;
};
