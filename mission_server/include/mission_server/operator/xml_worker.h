// The operator payload: parses a request's XML into a command and builds a reply's XML from the
// live state, both driven by the format document's tables.
#pragma once

#include <cstddef>
#include <string>

#include "shared/common_records.h"
#include "shared/zt_logger.h"

class TomlWorker;
class DataWorker;

class XMLWorker {
 public:
  XMLWorker(TomlWorker* config, DataWorker* store);
  ~XMLWorker();
  XMLWorker(const XMLWorker&) = delete;
  XMLWorker& operator=(const XMLWorker&) = delete;

  // The live-state entry that holds the state of the last frame received, and the code of a
  // payload that does not parse.
  static constexpr const char* kFrameStateGroup = "ProtocolError";
  static constexpr const char* kFrameStateKey = "ErrorCode";
  static constexpr int kPayloadError = 4;

  // Unparsable text or a root other than "PatrolDevice" gives type and command "0" and
  // frame_error 4, and sets ProtocolError/ErrorCode to 4.
  Common::ExecData ParseXML(const char* payload, size_t length);
  // The reply text of the message kind that type and command name, from the live state.
  std::string CreateXML(const std::string& type, const std::string& command);
  // The same for a parsed message, whose own frame_error stands for ProtocolError/ErrorCode.
  std::string CreateXML(const Common::ExecData& exec);

  // True when the payload is a navigation request that claims control of the robot: a
  // "PatrolDevice" whose Type element reads 1003, with at most one non-empty Items element.
  // Text that merely contains "<Type>1003</Type>" (in a value, a comment) claims nothing.
  static bool ClaimsControl(const std::string& payload);

  // A stored value as a reply shows it: "%d", "%.8g", the text, or "0" when absent.
  static std::string ValueText(const DataValue& value);

 private:
  // frame_error, when given, is reported in place of the stored ProtocolError/ErrorCode.
  std::string BuildReply(const std::string& type, const std::string& command, const int* frame_error);

  ZtLogger* logger_;
  TomlWorker* config_;
  DataWorker* store_;
};
