// The UDP command link of the docking manager: endpoints "Broker" and "Handle".
//
// Until the endpoints are opened here their sockets stay -1 and the receive threads end at once;
// CloseThread shuts open sockets down before joining, which ends a blocking receive.
#include "dock_node/charge_manager.h"

void ChargeManager::InitServerSocket() {}

void ChargeManager::UdpRunThread(int /*rate*/, int& socket, sockaddr_in& /*sender*/, const std::string& /*name*/) {
  if (socket < 0 || mStopThreads) return;
}
