/*
 * Checks an IPv4 address and port given as text and number, binds a socket to them, and turns such
 * an address back into text. Binding goes through the endpoint parser, which in turn uses the
 * address and port checks. The parsers write their output only on success; a failure leaves it
 * untouched and puts the reason in `why` unless that is null.
 */
#include "shared/net_address.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace nimb {

bool IsValidPort(long long port) { return port >= 1 && port <= 65535; }

bool ParseIpv4(const std::string& text, in_addr* address) {
  // inet_pton accepts only the strict dotted-quad form (no octal, hex or short forms).
  in_addr parsed{};
  if (text.empty() || inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  *address = parsed;
  return true;
}

bool ParseIpv4Endpoint(const std::string& ip, long long port, sockaddr_in* endpoint, std::string* why) {
  in_addr address{};
  if (!ParseIpv4(ip, &address)) {
    if (why) *why = "not an IPv4 address: \"" + ip + "\"";
    return false;
  }
  // Tested at full width, before the cast to 16 bits below: 65537 would otherwise wrap to port 1.
  if (!IsValidPort(port)) {
    if (why) *why = "port outside 1-65535: " + std::to_string(port);
    return false;
  }
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_addr = address;
  result.sin_port = htons(static_cast<uint16_t>(port));
  *endpoint = result;
  return true;
}

bool BindIpv4(int fd, const std::string& ip, long long port, std::string* why) {
  sockaddr_in endpoint{};
  if (!ParseIpv4Endpoint(ip, port, &endpoint, why)) return false;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&endpoint), sizeof endpoint) != 0) {
    if (why) *why = "bind " + EndpointText(endpoint) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string EndpointText(const sockaddr_in& endpoint) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &endpoint.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(endpoint.sin_port));
}

}  // namespace nimb
