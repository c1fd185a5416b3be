// The two pile variants: their ROS interfaces, current inputs and the networked pile's link. The
// sequences they run are the manager's (charge_manager_sequences.cpp).
#include "dock_node/charging_piles.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <geometry_msgs/Twist.h>

#include "dock_node/param_reader.h"
#include "shared/net_address.h"
#include "shared/process_start.h"

using namespace std::chrono_literals;

namespace {

// Unsigned, because the same constants are compared with the reply code: 0xCC widens to 204, while
// as a signed char it would be -52 and widen to 0xFFFFFFCC. The cast for sending leaves the byte
// on the wire unchanged.
constexpr unsigned char kRaise = 0xCC;
constexpr unsigned char kLower = 0xDD;

}  // namespace

// Splits the limit for the overload below: 1500 ms becomes 1 second and 500000 microseconds.
bool NetChargingPile::ReceiveElctrodeReply(std::chrono::milliseconds limit, unsigned int code) {
  const auto ms = limit.count();
  return ReceiveElctrodeReply(static_cast<int>(ms / 1000), static_cast<int>(ms % 1000) * 1000, code);
}

// Any type other than "Net" gives the pile without a network link; an unknown name is not refused.
// The caller owns the result.
std::unique_ptr<ChargeManager> MakeChargingPile(const std::string& type) {
  if (type == "Net") return std::unique_ptr<ChargeManager>(new NetChargingPile(type));
  return std::unique_ptr<ChargeManager>(new NonNetChargingPile(type));
}

NetChargingPile::NetChargingPile(const std::string& type) {
  mChargeStateSub = std::make_shared<ros::Subscriber>(
      NodeHandle().subscribe("/charging_state", 10, &NetChargingPile::ChargeStateCallback, this));
  SetPileInterfaces(type, NodeHandle().advertise<geometry_msgs::Twist>("/cmd_vel", 1, false));
  // The parameters must be read before the socket is set up, which binds to the local port and
  // keeps the pile address read here.
  GetParamValue();
  InitChargingPileSocket();
}

NetChargingPile::~NetChargingPile() {
  CloseThread();  // the threads call this object's operations: end them before its parts go
  // Closed only after the threads have ended, since they wait on this descriptor. The electrode
  // operations treat -1 as no socket.
  if (mChargePileSocket >= 0) close(mChargePileSocket);
  mChargePileSocket = -1;
  if (mChargeStateSub) mChargeStateSub->shutdown();
  mChargeStateSub.reset();
  mChargePile_Serv_.reset();
  mChargePileAddr.reset();
}

void NetChargingPile::GetParamValue() {
  TomlOverrides toml(TomlFile());
  ParamReader r(toml, Log());
  r.ReadIpv4("charge_pile_ip", mChargingPileAddress,
         {"Chargeing pile ip : %s", "Load charge_pile_ip error! Checkout your launch file first please.",
          "Get charge_pile_ip occor %s"});
  r.ReadPort("local_charge_pile_port", mLocalChargePilePort,
         {"Local chargeing pile port : %i", "Load local_charge_pile_port error! Checkout your launch file first please.",
          "Get local_charge_pile_port occor %s"});
  r.ReadPort("charge_pile_port", mChargePilePort,
             {"Chargeing pile port : %i", "Load charge_pile_port error! Checkout your launch file first please.",
              "Get charge_pile_port occor %s"});
  SetChargingPileAddress(mChargingPileAddress);
}

void NetChargingPile::InitChargingPileSocket() {
  mChargePileSocket = socket(AF_INET, SOCK_DGRAM, 0);
  if (mChargePileSocket < 0) {
    Log().error("Init mChargePileSocket socket failed!");
    return;
  }
  // Address and ports were checked when the parameters were read.
  mChargePile_Serv_.reset(new sockaddr_in{});
  nimb::ParseIpv4Endpoint(LocalIp(), mLocalChargePilePort, mChargePile_Serv_.get());
  std::string why;
  if (!nimb::BindIpv4(mChargePileSocket, LocalIp(), mLocalChargePilePort, &why)) {
    // Copied before the logging call, which may itself change errno.
    const int error = errno;
    Log().error("mChargePile_Serv_ Server bind error: %s ! error code is: %i", why.c_str(), error);
    // Returning here leaves mChargePileAddr null, and SendStackMessage refuses a null destination,
    // so no command goes out from a socket that lacks the configured port.
    return;
  }
  mChargePileAddr.reset(new sockaddr_in{});
  nimb::ParseIpv4Endpoint(mChargingPileAddress, mChargePilePort, mChargePileAddr.get());
}

// Sends the command as a datagram of one byte. True means only that the system took it, as UDP
// does not confirm delivery; the pile's answer is what proves success.
bool NetChargingPile::SendStackMessage(int socket, const sockaddr_in* to, signed char command) {
  if (socket < 0 || !to || Stopping()) return false;
  return sendto(socket, &command, 1, 0, reinterpret_cast<const sockaddr*>(to), sizeof(sockaddr_in)) > 0;
}

bool NetChargingPile::ReceiveElctrodeReply(int seconds, int microseconds, unsigned int code) {
  if (mChargePileSocket < 0) return false;
  // Waited in slices, so that the node's stop ends the wait at once.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds) +
                     std::chrono::microseconds(microseconds);
  pollfd p{mChargePileSocket, POLLIN, 0};
  for (;;) {
    if (Stopping()) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    // A wait of 250 ms becomes polls of 100, 100 and 50 ms, with Stopping() tested before each. A
    // signal (EINTR) is no failure: the loop goes on with the time left, taken from the fixed
    // deadline.
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (ready > 0) break;
    if (ready < 0 && errno != EINTR) return false;
  }
  char buffer[sizeof(SendDataStruct)];
  sockaddr_in from{};
  socklen_t fromLen = sizeof(from);
  const ssize_t n = recvfrom(mChargePileSocket, buffer, sizeof(buffer), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fromLen);
  SendDataStruct reply{};
  // One datagram is judged per call, and a false return costs the caller one attempt. The size is
  // cast to a signed type because a failed recvfrom gives -1, which as an unsigned number would
  // pass the length test.
  if (n < static_cast<ssize_t>(sizeof(buffer)) || !ParseCommand(buffer, sizeof(buffer), &reply)) return false;
  in_addr pile{};
  // Both addresses are in network byte order, so they compare directly. The sender's port is not
  // compared.
  if (!nimb::ParseIpv4(mChargingPileAddress, &pile) || from.sin_addr.s_addr != pile.s_addr) return false;
  if (reply.code != code) return false;
  Log().info("Receive stack data code is [%x], value is [%i]", reply.code, reply.value);
  return true;
}

// The first send comes on top of the repeats: with times 3 the attempts 0 to 3 send four commands,
// and with 0 one is still sent. A failed send needs no test of its own, because no answer follows
// it.
bool NetChargingPile::RisingElectrode(int times) {
  for (int attempt = 0;; ++attempt) {
    if (Interrupted()) return false;
    if (attempt > times) {
      Log().error("Rising electrode stick failed.");
      return false;
    }
    SendStackMessage(mChargePileSocket, mChargePileAddr.get(), static_cast<signed char>(kRaise));
    Log().info("Send rising electrode command");
    if (ReceiveElctrodeReply(DockTimings().electrodeAnswer, kRaise)) return true;
  }
}

// Here times is the full number of sends, so 3 gives three and 0 gives none and returns false. The
// loop ends early on Stopping(), whereas RisingElectrode tests Interrupted().
bool NetChargingPile::FallingElectrode(int times) {
  for (int attempt = 0; attempt < times && !Stopping(); ++attempt) {
    SendStackMessage(mChargePileSocket, mChargePileAddr.get(), static_cast<signed char>(kLower));
    Log().info("Send falling electrode command");
    if (ReceiveElctrodeReply(DockTimings().electrodeAnswer, kLower)) return true;
  }
  Log().error("Falling electrode stick failed.");
  return false;
}

bool NetChargingPile::isConnected(std::string& address) {
  const std::string command = "ping -c 1 -W 1 " + address;
  try {
    // The address goes to ping as one argument, without a shell, and only when it is IPv4.
    in_addr checked{};
    if (!nimb::ParseIpv4(address, &checked)) {
      Log().error("Failed to execute the command [%s]", command.c_str());
      return false;
    }
    // ping sends one request and waits up to a second for the answer, inside the outer limit of
    // three seconds. Reachability is read from its summary text, so a ping that words it
    // differently would count as unreachable.
    const nimb::ProgramResult r = nimb::RunProgram({"ping", "-c", "1", "-W", "1", address}, std::chrono::seconds(3));
    if (!r.started) {
      Log().error("Failed to execute the command [%s]", command.c_str());
      return false;
    }
    if (r.output.find("1 received") != std::string::npos) {
      Log().info("The host [%s] is reachable.", address.c_str());
      return true;
    }
    Log().warn("The host [%s] is unreachable.", address.c_str());
  } catch (const std::exception& e) {
    Log().info("Exec ping ipAddress [%s] occor [%s]", address.c_str(), e.what());
  }
  return false;
}

// The sequences are shared by both variants. This one passes itself, which gives them the
// electrode operations; the variant without a link passes null.
int NetChargingPile::DoChargeTask() { return DockSequence(this); }
int NetChargingPile::DoOverChargeTask(float distance) { return DepartSequence(this, distance); }
bool NetChargingPile::DetectionCharge(int seconds) { return WaitForChargingCurrent(seconds); }
void NetChargingPile::ErrorHandlingProcess(float distance) { RetreatSequence(this, distance); }
bool NetChargingPile::NoChargefundHandle(int times) { return ReseatSequence(this, times); }

void NetChargingPile::ChargeStateCallback(const std_msgs::Int32ConstPtr& msg) {
  if (!msg) {
    Log().warn("Get /charging_state msg is NULL");
    return;
  }
  // Only the value 1 counts as charging; every other number is noted as no current.
  NoteChargingCurrent(msg->data == 1);
}

NonNetChargingPile::NonNetChargingPile(const std::string& type) {
  mChargeStateSub = std::make_shared<ros::Subscriber>(
      NodeHandle().subscribe("/battery/current", 10, &NonNetChargingPile::ChargeStateCallback, this));
  SetPileInterfaces(type, NodeHandle().advertise<geometry_msgs::Twist>("/cmd_vel_corrected", 1, false));
}

NonNetChargingPile::~NonNetChargingPile() {
  // The threads must end in this destructor and not in the base class: once it has finished,
  // virtual calls no longer reach the operations defined here.
  CloseThread();
  if (mChargeStateSub) mChargeStateSub->shutdown();
  mChargeStateSub.reset();
}

int NonNetChargingPile::DoChargeTask() { return DockSequence(nullptr); }
int NonNetChargingPile::DoOverChargeTask(float distance) { return DepartSequence(nullptr, distance); }
bool NonNetChargingPile::DetectionCharge(int seconds) { return WaitForChargingCurrent(seconds); }
void NonNetChargingPile::ErrorHandlingProcess(float distance) { RetreatSequence(nullptr, distance); }
bool NonNetChargingPile::NoChargefundHandle(int times) { return ReseatSequence(nullptr, times); }

void NonNetChargingPile::ChargeStateCallback(const std_msgs::Float32ConstPtr& msg) {
  if (!msg) {
    Log().warn("Get /battery/current msg is NULL");
    return;
  }
  // The sign decides: 0.0 and 1.5 count as charging, -0.5 does not.
  NoteChargingCurrent(msg->data >= 0.0f);  // a NaN current compares false: not charging
}
