// The worker registry: the shared workers that tree nodes, connections and service threads reach
// through static pointers, valid from the end of the constructor until the destructor starts.
#pragma once

#include <cstdint>

#include "shared/zt_logger.h"

class TomlWorker;
class DataWorker;
class PackingWorker;
class XMLWorker;
class MapWorker;
class ROSWorker;
class CallWorker;
class SerialWorker;

class DoingWorker {
 public:
  // Borrows the configuration set and the store; builds and owns the other workers.
  DoingWorker(TomlWorker* config, DataWorker* store);
  ~DoingWorker();
  DoingWorker(const DoingWorker&) = delete;
  DoingWorker& operator=(const DoingWorker&) = delete;

  // Writes the code as ErrorCode of every motion-command group.
  static void SetControlAbnormalStatus(int code);
  // Writes the code as the current goal's error status, Tasking/ErrorStatus.
  static void SetNavAbnormalStatus(int code);

  static MapWorker* map_worker_;
  static TomlWorker* toml_worker_;
  static DataWorker* data_worker_;
  static PackingWorker* packing_worker_;
  static XMLWorker* xml_worker_;
  static ROSWorker* ros_worker_;
  static CallWorker* call_worker_;
  static SerialWorker* serial_worker_;
  static ZtLogger* logger_;  // "BtDoing", shared by all tree nodes
};
