// The one UDP link of the process to the locomotion controller on the motion host: plain
// commands, body-control and pose-control frames, and the keep-alive heartbeat. Nothing is read
// back; the controller's state arrives over ROS. Static members only, so there is one link.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "shared/zt_logger.h"

class RobotCommander {
 public:
  // The mission server's own heartbeat and soft-stop codes (the docking node uses others).
  static constexpr uint32_t kHeartBeat = 0x31040001;
  static constexpr uint32_t kSoftEmergency = 0x41010C0E;
  static constexpr int kHeartBeatMs = 300;

  // Reads MOTION_IP / MOTION_PORT through the registry's configuration set (an address that does
  // not parse ends start-up), fills the code table, makes the logger "UdpToMotion" and opens the
  // socket unless it is open. Main thread, before any sender exists.
  static void Init();
  // Closes the socket and frees the logger; a second call, or one before Init, does nothing.
  static void Delete();

  // Sends {code of name, value, 0}; a name outside the table sends nothing (logged). With log set
  // the name and value are logged.
  static void SendSimpleCommand(std::string name, int32_t value, bool log);
  // Sends a 28-byte body frame; an offset that is not finite sends nothing (logged).
  static void SendBodyControl(std::string name, int32_t action, float x, float y, float yaw);
  // Sends a 40-byte pose frame, angles and offsets x1000; a value that is not finite or does not
  // fit an int32 after scaling sends nothing (logged).
  static void SendPoseControl(std::string name, float roll, float pitch, float yaw, float x, float y, float z,
                              int32_t rate);
  // Thread body: the heartbeat every 300 ms on fixed deadlines while CleanHandler::run_loop holds.
  static void* SendHeartBeat(void*);

  // The motion code of a name; false for a name outside the table (the table is never changed).
  static bool CodeOf(const std::string& name, uint32_t* code);
  static size_t CommandCount() { return simple_command_.size(); }
  static bool IsOpen() { return socket_fd_ >= 0; }

 private:
  // One datagram to the motion host, one sendto, so concurrent senders never interleave.
  static void Send(const void* datagram, size_t length);

  static std::unordered_map<std::string, uint32_t> simple_command_;
  static std::atomic<int> socket_fd_;
  static sockaddr_in motion_addr_;
  static ZtLogger* logger_;
};
