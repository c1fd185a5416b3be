// The mission server's top object: builds every long-lived part in a fixed order, listens for
// operator connections and runs the main loop on the main thread.
#pragma once

#include "shared/zt_logger.h"

class Epoller;
class PthreadPool;
struct Task;
class TomlWorker;
class DataWorker;
class DoingWorker;
class ExtraAction;
class ModuleListener;

class TcpServer {
 public:
  static constexpr const char* kVersion = "2.4.13";

  // Returns once the server listens; a configuration, tree or socket failure ends the program.
  explicit TcpServer(const char* robot_model);
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  // The main loop; returns once CleanHandler::run_loop is false.
  void Start();
  // The accept path, run by the main loop when the listening socket is readable.
  static void* NewConnect(void* server);

 private:
  // Accepts with a spare descriptor in reserve, so that running out of descriptors refuses the
  // pending client instead of leaving it queued and the listening socket readable for ever.
  int AcceptOne(struct sockaddr_in* peer);

  Epoller* epoller_ = nullptr;
  PthreadPool* pool_ = nullptr;
  int listen_fd_ = -1;
  int spare_fd_ = -1;
  Task* accept_task_ = nullptr;
  TomlWorker* toml_worker_ = nullptr;
  DataWorker* data_worker_ = nullptr;
  DoingWorker* doing_worker_ = nullptr;
  ExtraAction* extra_action_ = nullptr;
  ModuleListener* module_listener_ = nullptr;
  ZtLogger* logger_ = nullptr;
};
