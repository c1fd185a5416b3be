/*
 * Translates between PatrolDevice XML frames and the program's records. Both directions walk the
 * configured basic parameter list, so configuration decides which elements are read or written and
 * in what order. The type and command pair maps to a kind, which selects the item fields. Parsing
 * yields rows of text, while replies take their item values from the data store. A parse failure
 * is recorded both in the returned record and in the store, and a reply built from that record
 * reports its own copy.
 */
#include "mission_server/operator/xml_worker.h"

#include <tinyxml2.h>

#include <cstdio>
#include <ctime>

#include "mission_server/core/data_worker.h"
#include "mission_server/core/toml_worker.h"

namespace {

std::string LocalTimeText() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char buffer[32];
  strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

// The element must not be null. An element without leading text, such as an empty one, gives the
// fallback.
std::string TextOr(const tinyxml2::XMLElement* element, const char* fallback) {
  const char* text = element->GetText();
  return text ? text : fallback;
}

}  // namespace

// Only the logger is owned here; config and store are borrowed and must outlive this object.
XMLWorker::XMLWorker(TomlWorker* config, DataWorker* store)
    : logger_(new ZtLogger("XmlWorker")), config_(config), store_(store) {}

XMLWorker::~XMLWorker() { delete logger_; }

bool XMLWorker::ClaimsControl(const std::string& payload) {
  // Runs on the main thread for every frame: text that cannot read 1003 anywhere (not even through
  // a character reference) is not parsed.
  if (payload.find("1003") == std::string::npos && payload.find("&#") == std::string::npos) return false;
  // Entity processing decodes references before the comparison, so "&#49;003" equals "1003".
  // Preserved whitespace means " 1003 " does not.
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  if (payload.empty() || document.Parse(payload.data(), payload.size()) != tinyxml2::XML_SUCCESS) return false;
  const tinyxml2::XMLElement* root = document.RootElement();
  if (root == nullptr || std::string(root->Name()) != "PatrolDevice") return false;
  const tinyxml2::XMLElement* type = root->FirstChildElement("Type");
  if (type == nullptr || TextOr(type, "") != "1003") return false;
  // Empty Items elements don't count, matching ParseXML, which skips them. One filled and one
  // empty list is claimed; two filled lists are not.
  int lists = 0;
  for (const tinyxml2::XMLElement* items = root->FirstChildElement("Items"); items != nullptr;
       items = items->NextSiblingElement("Items"))
    if (items->FirstChild() != nullptr) ++lists;
  return lists <= 1;
}

Common::ExecData XMLWorker::ParseXML(const char* payload, size_t length) {
  Common::ExecData result;
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  const char* failure = nullptr;
  const tinyxml2::XMLElement* root = nullptr;
  if (payload == nullptr || length == 0 ||
      document.Parse(payload, length) != tinyxml2::XML_SUCCESS) {
    failure = "XML格式错误";
  } else {
    root = document.RootElement();
    if (root == nullptr || std::string(root->Name()) != "PatrolDevice") failure = "XML根不存在";
  }
  if (failure != nullptr) {
    // The "0" placeholders keep type and command usable for a reply even though nothing was read.
    result.type = "0";
    result.command = "0";
    result.frame_error = kPayloadError;
    store_->UpdateData(kFrameStateGroup, kFrameStateKey, int32_t{kPayloadError});
    logger_->warn("%s", failure);
    return result;
  }
  // Type and Command must precede Items in the configured list, because the mapping below uses
  // whatever has been read so far.
  for (const std::string& name : config_->GetBasicParameter()) {
    const tinyxml2::XMLElement* element = root->FirstChildElement(name.c_str());
    if (element == nullptr) continue;
    if (name == "Type") {
      result.type = TextOr(element, "0");
    } else if (name == "Command") {
      result.command = TextOr(element, "0");
    } else if (name == "Items") {
      for (; element != nullptr; element = element->NextSiblingElement("Items")) {
        if (element->FirstChild() == nullptr) continue;
        const std::string kind = config_->GetMapping(result.type, result.command);
        std::vector<std::string> values;
        // A missing child becomes an empty string so positions stay aligned with the parameter
        // names: with A, B, C configured and B absent, the row is {a, "", c}.
        for (const std::string& parameter : config_->GetRecvParameters(kind)) {
          const tinyxml2::XMLElement* child = element->FirstChildElement(parameter.c_str());
          values.push_back(child ? TextOr(child, "") : "");
        }
        if (!values.empty()) result.items.push_back(std::move(values));
      }
    }
  }
  return result;
}

std::string XMLWorker::ValueText(const DataValue& value) {
  char buffer[64];
  switch (value.tag) {
    case DataValue::kInteger:
      snprintf(buffer, sizeof buffer, "%d", value.i);
      return buffer;
    case DataValue::kFloat:
      // Eight significant digits hide float noise: 0.1f prints as 0.1, while 123456789 stored as a
      // float prints as 1.2345679e+08.
      snprintf(buffer, sizeof buffer, "%.8g", value.f);
      return buffer;
    case DataValue::kText:
      return value.s;
    default:
      return "0";
  }
}

std::string XMLWorker::CreateXML(const std::string& type, const std::string& command) {
  return BuildReply(type, command, nullptr);
}

std::string XMLWorker::CreateXML(const Common::ExecData& exec) {
  // The pointer is used only during this call, so the record need not outlive it.
  return BuildReply(exec.type, exec.command, &exec.frame_error);
}

std::string XMLWorker::BuildReply(const std::string& type, const std::string& command, const int* frame_error) {
  const std::string kind = config_->GetMapping(type, command);
  tinyxml2::XMLDocument document;
  document.InsertEndChild(document.NewDeclaration("xml version=\"1.0\" encoding=\"UTF-8\""));
  tinyxml2::XMLElement* root = document.NewElement("PatrolDevice");
  document.InsertEndChild(root);
  tinyxml2::XMLElement* items = nullptr;
  // A configured name without a branch below still appears in the reply, as an empty element.
  for (const std::string& name : config_->GetBasicParameter()) {
    tinyxml2::XMLElement* element = document.NewElement(name.c_str());
    root->InsertEndChild(element);
    if (name == "Items") {
      items = element;
    } else if (name == "Time") {
      element->SetText(LocalTimeText().c_str());
    } else if (name == "Type") {
      element->SetText(type.c_str());
    } else if (name == "Command") {
      element->SetText(command.c_str());
    }
  }
  // Without an "Items" element in BASIC the reply carries the header elements only.
  if (items != nullptr) {
    auto add_values = [&](tinyxml2::XMLElement* parent, const std::string& group) {
      for (const std::string& key : config_->GetSendParameters(group)) {
        tinyxml2::XMLElement* element = document.NewElement(key.c_str());
        // The store key is shared, so another frame may have overwritten it; the caller's own
        // error takes precedence when given.
        const bool own_frame = frame_error != nullptr && group == kFrameStateGroup && key == kFrameStateKey;
        element->SetText(ValueText(own_frame ? DataValue::Integer(*frame_error) : store_->GetData(group, key)).c_str());
        parent->InsertEndChild(element);
      }
    };
    // Subitems win over the kind's own send parameters: each becomes a nested element filled from
    // the store group of the same name. Without subitems the values sit directly under Items, and
    // an unmapped kind leaves Items empty.
    const std::vector<std::string>& subitems = config_->GetSubItems(kind);
    if (!subitems.empty()) {
      for (const std::string& sub : subitems) {
        tinyxml2::XMLElement* element = document.NewElement(sub.c_str());
        items->InsertEndChild(element);
        add_values(element, sub);
      }
    } else if (!kind.empty()) {
      add_values(items, kind);
    }
  }
  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  return printer.CStr();
}
