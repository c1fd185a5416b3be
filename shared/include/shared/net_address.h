// IPv4 endpoints from configuration text: one parser and one bind for every program.
#pragma once

#include <netinet/in.h>

#include <string>

namespace nimb {

// True for a port a socket can be bound or sent to (1 to 65535).
bool IsValidPort(long long port);

// Dotted-quad IPv4 text (exactly four decimal parts, nothing else) into *address.
bool ParseIpv4(const std::string& text, in_addr* address);

// An IPv4 address and port into *endpoint. False, with the reason in *why when given, for text
// that is not an IPv4 address or a port outside 1 to 65535; *endpoint is then left as it was.
bool ParseIpv4Endpoint(const std::string& ip, long long port, sockaddr_in* endpoint,
                       std::string* why = nullptr);

// ParseIpv4Endpoint, then bind(fd) to it. False, with the reason (bad address or port, or the
// bind error's text) in *why when given.
bool BindIpv4(int fd, const std::string& ip, long long port, std::string* why = nullptr);

// "a.b.c.d:port" of an endpoint, for log lines.
std::string EndpointText(const sockaddr_in& endpoint);

}  // namespace nimb
