/*
 * Keeps the two peer lists of the app link: the networks that may send commands, matched by mask,
 * and the recent senders that get reports. The first changes only when parse succeeds; the second
 * changes with time, since seen() and current() both drop expired entries first. Neither class
 * locks, so threads that share one must take turns.
 */
#include "app_link/report_receivers.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <shared/net_address.h>

namespace app_link {

bool AllowedSenders::parse(const std::string& text, std::string* why) {
  std::string spaced = text;
  std::replace(spaced.begin(), spaced.end(), ',', ' ');
  std::istringstream entries(spaced);
  // Built aside and moved in at the end, so that a bad entry leaves the former list in force.
  std::vector<Network> networks;
  for (std::string entry; entries >> entry;) {
    const size_t slash = entry.find('/');
    // Without a slash this is the whole entry, and the prefix stays 32: a single address.
    const std::string ip = entry.substr(0, slash);
    int prefix = 32;
    if (slash != std::string::npos) {
      const std::string bits = entry.substr(slash + 1);
      char* end = nullptr;
      const long value = bits.empty() ? -1 : std::strtol(bits.c_str(), &end, 10);
      // The empty case comes first because end is still null then. "8x" stops at the x and is
      // refused; a number too large for long is clamped and fails the range check.
      if (bits.empty() || *end != '\0' || value < 0 || value > 32) {
        if (why) *why = "bad network prefix in \"" + entry + "\"";
        return false;
      }
      prefix = static_cast<int>(value);
    }
    in_addr address{};
    if (!nimb::ParseIpv4(ip, &address)) {
      if (why) *why = "not an IPv4 address or network: \"" + entry + "\"";
      return false;
    }
    // Shifting 32 bits by 32 is undefined, hence the case for prefix 0. A /24 gives ~0u << 8 =
    // 0xFFFFFF00.
    const uint32_t mask = prefix == 0 ? 0u : ~0u << (32 - prefix);
    networks.push_back({ntohl(address.s_addr) & mask, mask, prefix});
  }
  if (networks.empty()) {
    if (why) *why = "no address or network given";
    return false;
  }
  networks_ = std::move(networks);
  return true;
}

bool AllowedSenders::allows(const in_addr& address) const {
  const uint32_t host = ntohl(address.s_addr);
  return std::any_of(networks_.begin(), networks_.end(),
                     [host](const Network& n) { return (host & n.mask) == n.address; });
}

std::string AllowedSenders::text() const {
  std::string out;
  for (const Network& n : networks_) {
    in_addr a{htonl(n.address)};
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &a, ip, sizeof ip);
    out += (out.empty() ? "" : ", ") + std::string(ip) + "/" + std::to_string(n.prefix);
  }
  return out;
}

void ReportReceivers::expire(double now) {
  // Silence of exactly timeout_ seconds still counts as alive.
  receivers_.erase(std::remove_if(receivers_.begin(), receivers_.end(),
                                  [&](const Receiver& r) { return now - r.last_seen > timeout_; }),
                   receivers_.end());
}

void ReportReceivers::seen(const sockaddr_in& source, double now) {
  expire(now);
  const Receiver incoming{source.sin_addr.s_addr, source.sin_port, now};
  const auto before = [](const Receiver& a, const Receiver& b) {
    return a.address != b.address ? a.address < b.address : a.port < b.port;
  };
  auto at = std::lower_bound(receivers_.begin(), receivers_.end(), incoming, before);
  if (at != receivers_.end() && at->address == incoming.address && at->port == incoming.port) {
    // Address and port stay the same, so the order is kept.
    at->last_seen = now;
    return;
  }
  // With no capacity the list is empty, and erasing its smallest element would be undefined.
  if (capacity_ == 0) return;
  if (receivers_.size() >= capacity_) {
    receivers_.erase(std::min_element(receivers_.begin(), receivers_.end(), [](const Receiver& a, const Receiver& b) {
      return a.last_seen < b.last_seen;
    }));
    // The erase invalidated the iterator and may have shifted the place, so it is looked up again.
    at = std::lower_bound(receivers_.begin(), receivers_.end(), incoming, before);
  }
  receivers_.insert(at, incoming);
}

std::vector<sockaddr_in> ReportReceivers::current(double now) {
  expire(now);
  std::vector<sockaddr_in> out;
  out.reserve(receivers_.size());
  for (const Receiver& r : receivers_) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = r.address;
    a.sin_port = r.port;
    out.push_back(a);
  }
  return out;
}

}  // namespace app_link
