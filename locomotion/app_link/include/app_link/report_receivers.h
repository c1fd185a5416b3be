// Who may command the app link and who gets its reports. No ROS in here.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace app_link {

// IPv4 addresses and networks that may send commands: entries "a.b.c.d" or "a.b.c.d/n",
// separated by commas or blanks.
class AllowedSenders {
 public:
  // False, with the offending entry in *why, for text that holds no entry or a bad one.
  bool parse(const std::string& text, std::string* why);
  bool allows(const in_addr& address) const;
  std::string text() const;

 private:
  struct Network {
    uint32_t address;  // host byte order, host bits cleared
    uint32_t mask;
    int prefix;
  };
  std::vector<Network> networks_;
};

// The senders seen recently: at most `capacity`, each dropped once it has been silent for
// `timeout` seconds; when the list is full the one silent longest makes room. Two sources are
// one receiver exactly when address and port are equal. Times are seconds of a steady clock.
class ReportReceivers {
 public:
  ReportReceivers(size_t capacity, double timeout) : capacity_(capacity), timeout_(timeout) {}

  // Registers a datagram's source at time `now`.
  void seen(const sockaddr_in& source, double now);
  // The receivers not expired at `now`, in the order address, then port (as stored, unsigned).
  std::vector<sockaddr_in> current(double now);
  size_t size() const { return receivers_.size(); }

 private:
  struct Receiver {
    uint32_t address;  // network byte order, as received
    uint16_t port;
    double last_seen;
  };
  void expire(double now);

  size_t capacity_;
  double timeout_;
  std::vector<Receiver> receivers_;  // kept in the order of `current`
};

}  // namespace app_link
