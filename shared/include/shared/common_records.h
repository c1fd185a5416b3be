// Plain value records the mission server passes between its parts.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace Common {

// One operator message in a connection's queue, received or to be sent.
struct DataInfo {
  uint16_t length = 0;          // payload length (received) or XML byte count (reply)
  uint16_t id = 0;              // frame id; a reply carries its request's id
  uint8_t reserved[8] = {0};    // the rest of the frame head, always 0
  std::string data;             // received XML payload, or a reply's whole frame (bytes, may hold 0)
  std::string text;             // a reply's XML alone; empty for a received message
  int frame_error = 0;          // received: its frame's state, 0 good, 1 to 3 a frame error
};

// One operator command after its XML payload has been parsed.
struct ExecData {
  std::string command;
  std::string type;
  std::deque<std::vector<std::string>> items;  // one parameter list per "Items" element
  // The error of this message's own frame (1 to 3) or payload (4), 0 for a good one: its reply
  // reports it as ProtocolError/ErrorCode, whatever other connections' frames wrote meanwhile.
  int frame_error = 0;
};

// One topic of a supervised module.
struct TopicInfo {
  std::string Name;
  float MinFrequency = 0.0f;
  float MaxFrequency = 0.0f;
};

// One supervised module as the module document describes it.
struct ModuleInfo {
  std::string StartShell;
  std::string StopShell;
  std::vector<std::string> Depends;
  std::vector<TopicInfo> InputTopics;
  std::vector<TopicInfo> OutputTopics;
};

}  // namespace Common

// The tagged value a read of the live-state store or of the data document returns.
struct DataValue {
  enum Tag : int8_t { kAbsent = 0, kInteger = 1, kFloat = 2, kText = 3 };
  int8_t tag = kAbsent;
  union {
    int32_t i;
    float f;
  };
  std::string s;

  DataValue() : i(0) {}
  static DataValue Integer(int32_t v) { DataValue d; d.tag = kInteger; d.i = v; return d; }
  static DataValue Float(float v) { DataValue d; d.tag = kFloat; d.f = v; return d; }
  static DataValue Text(std::string v) { DataValue d; d.tag = kText; d.s = std::move(v); return d; }
};
