// The UDP command link of the docking manager: endpoints "Broker" and "Handle", each on its own
// socket and thread. Every well-formed datagram is answered with the docking status; `CHARGE` also
// hands a command to the state machine.
//
// CloseThread shuts the sockets down before joining, which ends a blocking receive.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "dock_node/charge_manager.h"
#include "shared/net_address.h"

namespace {

// Report names of the answers, for the log line of a failed send.
const char* AnswerName(int value) {
  switch (value) {
    case dock_status::IDLE: return "idle";
    case dock_status::DO_CHARGE_TASK: return "do_charge_task";
    case dock_status::CHARGING: return "charging";
    case dock_status::DO_OVER_CHARGE_TASK: return "do_over_charge_task";
    case dock_status::PILE_ERROR: return "pile_error";
    case dock_status::SAFETY_WARNING: return "safety_warning";
    case dock_error::EXIT_PILE_FAILED: return "mExitPileStatus";
    case dock_error::TAGRECETIMEOUT: return "TAGRECETIMEOUT";
    case dock_error::MARKLAUNCHFAILED: return "MARKLAUNCHFAILED";
    case dock_error::GOTOSTACKFAILED: return "GOTOSTACKFAILED";
    case dock_error::TAGNOVALUE: return "TAGNOVALUE";
    case dock_error::TAGPOSEJUMP: return "TAGPOSEJUMP";
    case dock_error::NOCHARGEPLUG: return "NOCHARGEPLUG";
    case dock_error::STACKDISCONNECT: return "STACKDISCONNECT";
    case dock_error::ELECTRODESTICKPROBLEM: return "ELECTRODESTICKPROBLEM";
    case dock_error::NOCHARGEPLUG_STEP_BACK: return "NOCHARGEPLUG_STEP_BACK";
    default: return "unknown";
  }
}

}  // namespace

std::string AnswerFailureText(int value, const std::string& endpoint) {
  // The do_charge_task line begins with a bracket of its own.
  return std::string(value == dock_status::DO_CHARGE_TASK ? "[" : "") + "Dock node send data [" + AnswerName(value) +
         "] to " + endpoint + " host error";
}

void ChargeManager::InitServerSocket() {
  // The sender records exist before any step can fail (the constructor made them).
  *mBrokerSenderAddr = sockaddr_in{};
  *mHandleSenderAddr = sockaddr_in{};
  mServerSocket = socket(AF_INET, SOCK_DGRAM, 0);
  if (mServerSocket < 0) {
    mLogger->error("Init server socket failed!");
    return;
  }
  mHandleServerSocket = socket(AF_INET, SOCK_DGRAM, 0);
  if (mHandleServerSocket < 0) {
    mLogger->error("Init mHandleServerSocket socket failed!");
    return;
  }
  // The address and the ports were checked when the parameters were read: only the configured
  // address is served, never all of them.
  nimb::ParseIpv4Endpoint(mLocalIp, mLocalPort, mServerAddr.get());
  nimb::ParseIpv4Endpoint(mLocalIp, mLocalHandlePort, mHandleServerAddr.get());
  std::string why;
  if (!nimb::BindIpv4(mServerSocket, mLocalIp, mLocalPort, &why)) {
    const int error = errno;
    mLogger->error("Server bind error: %s ! error code is: %i", why.c_str(), error);
    close(mServerSocket);  // an unbound socket would receive nothing: its thread ends at once
    mServerSocket = -1;
    return;
  }
  if (!nimb::BindIpv4(mHandleServerSocket, mLocalIp, mLocalHandlePort, &why)) {
    const int error = errno;
    mLogger->error("mHandleServerSocket bind error: %s ! error code is: %i", why.c_str(), error);
    close(mHandleServerSocket);
    mHandleServerSocket = -1;
  }
}

int ChargeManager::ReceiveOtherAppData(int& socket, SendDataStruct& data, sockaddr_in& sender,
                                       const std::string& name) {
  try {
    char buffer[sizeof(SendDataStruct)];
    sockaddr_in from{};
    socklen_t fromLen = sizeof(from);
    const ssize_t n = recvfrom(socket, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      mLogger->error("%s error receiving data.", name.c_str());
      return -1;
    }
    if (n == 0) {
      mLogger->error("%s connection closed by remote host.", name.c_str());
      return 0;
    }
    if (fromLen < sizeof(sockaddr_in)) {
      mLogger->error("%s received invalid address information.", name.c_str());
      return -1;
    }
    if (!ParseCommand(buffer, static_cast<size_t>(n), &data)) {
      mLogger->error("%s received address information size is %li.", name.c_str(), static_cast<long>(n));
      return -1;
    }
    sender = from;
    return static_cast<int>(n);
  } catch (const std::bad_alloc& e) {
    mLogger->info("ReceiveOtherAppData occur bad_alloc %s error", e.what());
  } catch (const std::exception& e) {
    mLogger->error("ReceiveOtherAppData occur exception %s error", e.what());
  } catch (...) {
    mLogger->info("ReceiveOtherAppData Unknown exception occurred.");
  }
  return -1;
}

int ChargeManager::SendData(int socket, const sockaddr_in& to, const SendDataStruct& data) {
  try {
    return static_cast<int>(
        sendto(socket, &data, sizeof(data), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)));
  } catch (const std::exception& e) {
    mLogger->error("Dock node send data occur %s error", e.what());
    return -1;
  }
}

void ChargeManager::UdpRunThread(int rate, int& socket, sockaddr_in& sender, const std::string& name) {
  int64_t lastNoteMs = SteadyMs();
  if (socket < 0 || mStopThreads) return;
  const auto period = std::chrono::milliseconds(1000 / (rate > 0 ? rate : 1));
  while (!mStopThreads) {
    const auto next = std::chrono::steady_clock::now() + period;
    try {
      SendDataStruct data{};
      const int n = ReceiveOtherAppData(socket, data, sender, name);
      if (mStopThreads) break;
      if (n < 0 && SteadyMs() - lastNoteMs > 10000) {
        mLogger->debug("Receive %s data nothing!", name.c_str());
        lastNoteMs = SteadyMs();
      }
      if (n == static_cast<int>(sizeof(SendDataStruct))) {
        bool resetNow = false;
        if (data.code == peer_code::CHARGE) {
          mLogger->info("Receive %s code is [%x], value is [%i]", name.c_str(), data.code, data.value);
          // The answer goes out before any motion work, so the mission server's short wait is met.
          resetNow = TakeCommand(data.value) >= 0 && data.value == mCommandMap.at("reset_status");
        }
        int value = 0;
        if (ReportedStatus(value)) {
          const sockaddr_in to = sender;
          if (SendData(socket, to, MakeCommand(data.code, value)) < 0) {
            const int error = errno;
            mLogger->error("%s", AnswerFailureText(value, name).c_str());
            mLogger->error("%s answer to %s: %s", name.c_str(), nimb::EndpointText(to).c_str(), std::strerror(error));
          }
        }
        if (resetNow) ResetMotionAtOnce();
      }
    } catch (const std::bad_alloc& e) {
      mLogger->info("%s UdpRunThread catch bad_alloc error %s", name.c_str(), e.what());
    } catch (const std::exception& e) {
      mLogger->info("%s UdpRunThread catch exception error %s", name.c_str(), e.what());
    } catch (...) {
      mLogger->info("Unknown exception occurred.");
    }
    if (SleepOrStop(next)) break;
  }
}

void ChargeManager::CloseSocket() {
  mServerAddr.reset();
  mBrokerSenderAddr.reset();
  mHandleServerAddr.reset();
  mHandleSenderAddr.reset();
}
