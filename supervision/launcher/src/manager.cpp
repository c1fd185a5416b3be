/*
 * Carries out the mission server's requests: a datagram received by the UDP client passes the
 * sender check, is parsed into a SwitchCode and is dispatched by its code. A module code starts a
 * script through ControlModoule, a heartbeat is answered with 1 and an unknown code with 0.
 * Replies go to the sender of the latest datagram, so each request is finished before the next
 * receive. Requests run on the thread that calls RunLoop, while the state callback is run by ROS.
 */
#include "manager.h"

#include <arpa/inet.h>

#include <cstring>

#include "receive_loop.h"
#include "script_runner.h"

namespace {

// Wait before receiving again after a second failed receive in a row.
constexpr std::chrono::milliseconds kReceiveErrorPause(1000);

// An empty value counts as not set. The resolved name goes into the error so that the reader sees
// the namespace in which the parameter was looked up.
std::string ReadConfigPath(const ros::NodeHandle& nh) {
  std::string path;
  if (!nh.getParam("config_path", path) || path.empty())
    throw ConfigError("parameter config_path (" + nh.resolveName("config_path") +
                      ", the path of the launcher's TOML file) is not set");
  return path;
}

// The module requests: their script key prefix, whether they are answered and their log line.
struct ModuleSwitch {
  uint32_t code;
  const char* prefix;
  bool answered;
  const char* line;  // takes the request's value
};
// Each line is used as a printf format with one int argument, so a new row needs exactly one %d.
// Its prefix must also have "_on" and "_off" keys in ScriptKeys.
constexpr ModuleSwitch kModuleSwitches[] = {
    {peer_code::LAUNCHER_FAST_LIO, "modoules1_path", true, "modoule_1 recv code : %d launch modoule 1;"},
    {peer_code::LAUNCHER_MODULE_2, "modoules2_path", false, "modoule_2 recv code : %d launch modoule 2;"},
    {peer_code::LAUNCHER_MODULE_3, "modoules3_path", false, "recv code:%d launch modoule 3;"},
    {peer_code::LAUNCHER_MODULE_4, "modoules4_path", false, "recv code:%d launch modoule 4;"},
};

}  // namespace

// Members are initialised in the order of their declaration, so nh_ has to stay declared before
// config_, whose initialiser reads a parameter through it. A bad configuration throws here, before
// a socket is opened.
Manager::Manager() : nh_(), config_(LoadLauncherConfig(ReadConfigPath(nh_))) {
  logger_.reset(new ZtLogger("Manager"));
  udp_.reset(new UDPClient());
  udp_->Init(config_.dest_ip, static_cast<int>(config_.dest_port), static_cast<int>(config_.recv_port));
  state_pub_ = nh_.advertise<std_msgs::Int32>("manager_state", 1);
  state_sub_ = nh_.subscribe("/state", 10, &Manager::SubStateCallBack, this);
  logger_->info("init manager succ...");
}

Manager::~Manager() {
  logger_.reset();
  udp_.reset();
}

void Manager::RunLoop() {
  ReceiveSteps steps;
  steps.keep_going = [] { return ros::ok(); };
  steps.receive = [this](char* buffer, size_t size) { return udp_->RecvData(buffer, size); };
  steps.handle = [this](const char* data, int length) { HandleDatagram(data, length); };
  steps.failed = [this](int error) {
    logger_->error("recv buffer size error %d ", -1);
    logger_->error("receive failed: %s", std::strerror(error));
  };
  RunReceiveLoop(steps, kReceiveErrorPause);
}

void Manager::HandleDatagram(const char* data, int length) {
  // RecvData stored this sender just before the call, so the address belongs to the datagram in
  // hand.
  const sockaddr_in& from = udp_->ReplyAddress();
  char ip[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof(ip));
  ROS_WARN("recv ip :%s port %d", ip, ntohs(from.sin_port));
  // Both addresses are in network byte order and compare directly. The sender's port is not
  // compared.
  if (from.sin_addr.s_addr != config_.dest_address.s_addr) {
    logger_->warn("ignored a datagram from %s port %d: requests are taken only from %s", ip, ntohs(from.sin_port),
                  config_.dest_ip.c_str());
    return;
  }
  logger_->info(" recv switch data size:%d", static_cast<int>(sizeof(SwitchCode)));
  SwitchCode command{};
  if (!ParseCommand(data, static_cast<size_t>(length), &command)) {
    // Only whole 12-byte records are commands; anything else is dropped, not answered.
    logger_->error("recv buffer size error %d ", length);
    return;
  }
  Dispatch(command);
}

void Manager::Dispatch(const SwitchCode& command) {
  for (const ModuleSwitch& module : kModuleSwitches) {
    if (command.code != module.code) continue;
    // Module 1: run the script, answer, then log; the other modules are not answered.
    const int result = ControlModoule(module.prefix, command.value);
    if (module.answered) Reply(command.code, result);
    logger_->info(module.line, command.value);
    return;
  }
  if (command.code == peer_code::LAUNCHER_HEARTBEAT) {
    Reply(command.code, 1);
    return;
  }
  Reply(command.code, 0);
  logger_->info("recv command error %d", static_cast<int>(command.code));
}

void Manager::Reply(uint32_t code, int32_t value) {
  const SwitchCode reply = MakeCommand(code, value);
  udp_->SendData(reply, sizeof(reply));
}

int Manager::ControlModoule(const std::string& prefix, int value) {
  int result = -1;
  if (value != 1 && value != 0) return result;
  // Prefix "modoules3_path" with value 0 gives "modoules3_path_off". at() throws for an unknown
  // key, but loading has already required both keys of each prefix in the table.
  const std::string& path = config_.scripts.at(prefix + (value == 1 ? "_on" : "_off"));
  std::string error;
  result = StartScriptInBackground(path, &error);
  if (result != 0) logger_->error("%s", error.c_str());
  if (value == 1) {
    ROS_WARN("result ret:%d", result);
    logger_->info("start modoules: %s", path.c_str());
  } else {
    logger_->info("off modoules: %s", path.c_str());
  }
  return result;
}

// Runs on the spinner's thread while RunLoop works on the main thread, so members used here are
// shared between the two.
void Manager::SubStateCallBack(const std_msgs::Int32::ConstPtr& msg) {
  if (msg->data == 0) logger_->error("launch fail ");
}
