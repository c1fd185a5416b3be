/*
 * Wraps IPv4 socket calls in classes that each own one descriptor, and reports failing calls as
 * SocketException. Constructors do the whole setup, from creating the socket to binding, listening
 * or connecting, so a finished object is ready for use and its destructor closes it. Remote and
 * named local addresses pass through fillAddr, which resolves the name and puts the port in
 * network order. An accepted connection becomes a TCPSocket around the descriptor the system
 * returned.
 */
#include "grid_receiver/PracticalSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// Takes a host name or a dotted address and uses the first IPv4 result. The lookup can block, and
// its result lies in storage that a later lookup may overwrite, so the address is copied out at
// once. The resolver reports through h_errno rather than errno, which is why the exception carries
// no system text.
void fillAddr(const std::string& address, unsigned short port, sockaddr_in& addr) {
  std::memset(&addr, 0, sizeof(addr));
  addr.sin_family = AF_INET;
  hostent* host = gethostbyname(address.c_str());
  if (host == nullptr || host->h_addrtype != AF_INET || host->h_length != sizeof(in_addr))
    throw SocketException("Failed to resolve name (gethostbyname())");
  std::memcpy(&addr.sin_addr, host->h_addr_list[0], sizeof(in_addr));
  addr.sin_port = htons(port);
}

sockaddr* Raw(sockaddr_in& addr) { return reinterpret_cast<sockaddr*>(&addr); }

}  // namespace

SocketException::SocketException(const std::string& message, bool include_system) : userMessage(message) {
  // errno is read here, so the exception has to be built straight after the failing call, before
  // another call can change it.
  if (include_system) userMessage += std::string(": ") + std::strerror(errno);
}

Socket::Socket(int type, int protocol) {
  sockDesc = ::socket(PF_INET, type, protocol);
  if (sockDesc < 0) throw SocketException("Socket creation failed (socket())", true);
}

// Takes over an open descriptor; the destructor will close it.
Socket::Socket(int descriptor) : sockDesc(descriptor) {}

Socket::~Socket() {
  // A failing close is ignored, as a destructor must not throw.
  if (sockDesc >= 0) ::close(sockDesc);
  sockDesc = -1;
}

std::string Socket::getLocalAddress() {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(sockDesc, Raw(addr), &len) < 0)
    throw SocketException("Fetch of local address failed (getsockname())", true);
  // inet_ntoa returns a static buffer. Converting it to a string here copies the text before the
  // next call overwrites it.
  return inet_ntoa(addr.sin_addr);
}

unsigned short Socket::getLocalPort() {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (getsockname(sockDesc, Raw(addr), &len) < 0)
    throw SocketException("Fetch of local port failed (getsockname())", true);
  // After a bind to port 0 this is how the caller learns which port the system chose.
  return ntohs(addr.sin_port);
}

void Socket::setLocalPort(unsigned short localPort) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(localPort);
  if (::bind(sockDesc, Raw(addr), sizeof(addr)) < 0)
    throw SocketException("Set of local port failed (bind())", true);
}

void Socket::setLocalAddressAndPort(const std::string& localAddress, unsigned short localPort) {
  sockaddr_in addr;
  fillAddr(localAddress, localPort, addr);
  if (::bind(sockDesc, Raw(addr), sizeof(addr)) < 0)
    throw SocketException("Set of local address and port failed (bind())", true);
}

unsigned short Socket::resolveService(const std::string& service, const std::string& protocol) {
  servent* entry = getservbyname(service.c_str(), protocol.c_str());
  // A name missing from the database is read as a number, so "49999" gives 49999 and text without
  // leading digits gives 0.
  if (entry == nullptr) return static_cast<unsigned short>(std::atoi(service.c_str()));
  return ntohs(static_cast<uint16_t>(entry->s_port));
}

// On a TCP socket this performs the handshake. On a UDP socket nothing is sent: it only fixes the
// peer for send and recv.
void CommunicatingSocket::connect(const std::string& foreignAddress, unsigned short foreignPort) {
  sockaddr_in addr;
  fillAddr(foreignAddress, foreignPort, addr);
  if (::connect(sockDesc, Raw(addr), sizeof(addr)) < 0) throw SocketException("Connect failed (connect())", true);
}

void CommunicatingSocket::send(const void* buffer, int bufferLen) {
  if (::send(sockDesc, buffer, static_cast<size_t>(bufferLen), 0) < 0)
    throw SocketException("Send failed (send())", true);
}

// On TCP, 0 marks the peer's close, and a count below bufferLen is normal, so callers that need a
// fixed size must loop. On UDP, 0 can also be an empty datagram.
int CommunicatingSocket::recv(void* buffer, int bufferLen) {
  const ssize_t n = ::recv(sockDesc, buffer, static_cast<size_t>(bufferLen), 0);
  if (n < 0) throw SocketException("Received failed (recv())", true);
  return static_cast<int>(n);
}

std::string CommunicatingSocket::getForeignAddress() {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  // Fails unless the socket has a peer, so it is meant for accepted or connected sockets.
  if (getpeername(sockDesc, Raw(addr), &len) < 0)
    throw SocketException("Fetch of foreign address failed (getpeername())", true);
  return inet_ntoa(addr.sin_addr);
}

unsigned short CommunicatingSocket::getForeignPort() {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (getpeername(sockDesc, Raw(addr), &len) < 0)
    throw SocketException("Fetch of foreign port failed (getpeername())", true);
  return ntohs(addr.sin_port);
}

// A derived constructor that throws runs the base destructor, which closes the descriptor.
TCPSocket::TCPSocket() : CommunicatingSocket(SOCK_STREAM, IPPROTO_TCP) {}

TCPSocket::TCPSocket(const std::string& foreignAddress, unsigned short foreignPort)
    : CommunicatingSocket(SOCK_STREAM, IPPROTO_TCP) {
  connect(foreignAddress, foreignPort);
}

TCPServerSocket::TCPServerSocket(unsigned short localPort, int queueLen) : Socket(SOCK_STREAM, IPPROTO_TCP) {
  // Binding must come before listening: listen on an unbound socket would settle on a port of the
  // system's choice.
  setLocalPort(localPort);
  setListen(queueLen);
}

TCPServerSocket::TCPServerSocket(const std::string& localAddress, unsigned short localPort, int queueLen)
    : Socket(SOCK_STREAM, IPPROTO_TCP) {
  setLocalAddressAndPort(localAddress, localPort);
  setListen(queueLen);
}

// Blocks until a client is waiting. The peer's address is not collected here because
// getForeignAddress can ask for it later.
TCPSocket* TCPServerSocket::accept() {
  const int descriptor = ::accept(sockDesc, nullptr, nullptr);
  if (descriptor < 0) throw SocketException("Accept failed (accept())", true);
  return new TCPSocket(descriptor);
}

void TCPServerSocket::setListen(int queueLen) {
  if (::listen(sockDesc, queueLen) < 0) throw SocketException("Set listening socket failed (listen())", true);
}

UDPSocket::UDPSocket() : CommunicatingSocket(SOCK_DGRAM, IPPROTO_UDP) { setBroadcast(); }

UDPSocket::UDPSocket(unsigned short localPort) : CommunicatingSocket(SOCK_DGRAM, IPPROTO_UDP) {
  setLocalPort(localPort);
  setBroadcast();
}

UDPSocket::UDPSocket(const std::string& localAddress, unsigned short localPort)
    : CommunicatingSocket(SOCK_DGRAM, IPPROTO_UDP) {
  setLocalAddressAndPort(localAddress, localPort);
  setBroadcast();
}

// Without SO_BROADCAST the system refuses datagrams to a broadcast address. The result is dropped
// because ordinary sends work without the option.
void UDPSocket::setBroadcast() {
  int on = 1;
  (void)setsockopt(sockDesc, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
}

void UDPSocket::disconnect() {
  sockaddr_in addr{};
  // Connecting a datagram socket to AF_UNSPEC dissolves its peer. Some systems do so and still
  // report EAFNOSUPPORT, so that error counts as success.
  addr.sin_family = AF_UNSPEC;
  if (::connect(sockDesc, Raw(addr), sizeof(addr)) < 0 && errno != EAFNOSUPPORT)
    throw SocketException("Disconnect failed (connect())", true);
}

void UDPSocket::sendTo(const void* buffer, int bufferLen, const std::string& foreignAddress,
                       unsigned short foreignPort) {
  sockaddr_in addr;
  // The name is resolved on each call, so a host name can cost a lookup per datagram; a dotted
  // address avoids it.
  fillAddr(foreignAddress, foreignPort, addr);
  if (::sendto(sockDesc, buffer, static_cast<size_t>(bufferLen), 0, Raw(addr), sizeof(addr)) != bufferLen)
    throw SocketException("Send failed (sendto())", true);
}

int UDPSocket::recvFrom(void* buffer, int bufferLen, std::string& sourceAddress, unsigned short& sourcePort) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  // One call takes one datagram. If it is longer than bufferLen, the rest of it is lost and not
  // kept for the next call. The source arguments are written only after a successful receive.
  const ssize_t n = ::recvfrom(sockDesc, buffer, static_cast<size_t>(bufferLen), 0, Raw(addr), &len);
  if (n < 0) throw SocketException("Receive failed (recvfrom())", true);
  sourceAddress = inet_ntoa(addr.sin_addr);
  sourcePort = ntohs(addr.sin_port);
  return static_cast<int>(n);
}

// Sets how many router hops a multicast datagram may take; the system default of 1 keeps it on the
// local network.
void UDPSocket::setMulticastTTL(unsigned char multicastTTL) {
  if (setsockopt(sockDesc, IPPROTO_IP, IP_MULTICAST_TTL, &multicastTTL, sizeof(multicastTTL)) < 0)
    throw SocketException("Multicast TTL set failed (setsockopt())", true);
}

void UDPSocket::joinGroup(const std::string& multicastGroup) {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = inet_addr(multicastGroup.c_str());
  request.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(sockDesc, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request)) < 0)
    throw SocketException("Multicast group join failed (setsockopt())", true);
}

void UDPSocket::leaveGroup(const std::string& multicastGroup) {
  ip_mreq request{};
  request.imr_multiaddr.s_addr = inet_addr(multicastGroup.c_str());
  // Names the same interface as joinGroup, so that the request matches the membership made there.
  request.imr_interface.s_addr = htonl(INADDR_ANY);
  if (setsockopt(sockDesc, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof(request)) < 0)
    throw SocketException("Multicast group leave failed (setsockopt())", true);
}
