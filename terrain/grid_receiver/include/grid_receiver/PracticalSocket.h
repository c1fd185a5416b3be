// A small socket class library: IPv4 TCP and UDP sockets whose every failure throws
// SocketException with the failing call's text and, mostly, the system's reason.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <exception>
#include <string>

class SocketException : public std::exception {
 public:
  // The message, followed by ": " and the text of the current errno when include_system is set.
  SocketException(const std::string& message, bool include_system = false);
  const char* what() const noexcept override { return userMessage.c_str(); }

 private:
  std::string userMessage;
};

class Socket {
 public:
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  std::string getLocalAddress();
  unsigned short getLocalPort();
  // Binds to any address and the port.
  void setLocalPort(unsigned short localPort);
  void setLocalAddressAndPort(const std::string& localAddress, unsigned short localPort = 0);
  static void cleanUp() {}
  // The port of a service from the services database, else the text read as a decimal number.
  static unsigned short resolveService(const std::string& service, const std::string& protocol = "tcp");

 protected:
  Socket(int type, int protocol);
  explicit Socket(int descriptor);
  int sockDesc;
};

class CommunicatingSocket : public Socket {
 public:
  void connect(const std::string& foreignAddress, unsigned short foreignPort);
  // One send call; the bytes it took.
  void send(const void* buffer, int bufferLen);
  // One receive call: the byte count, 0 when the peer has closed.
  int recv(void* buffer, int bufferLen);
  std::string getForeignAddress();
  unsigned short getForeignPort();

 protected:
  CommunicatingSocket(int type, int protocol) : Socket(type, protocol) {}
  explicit CommunicatingSocket(int descriptor) : Socket(descriptor) {}
};

class TCPSocket : public CommunicatingSocket {
 public:
  TCPSocket();
  TCPSocket(const std::string& foreignAddress, unsigned short foreignPort);

 private:
  friend class TCPServerSocket;
  explicit TCPSocket(int descriptor) : CommunicatingSocket(descriptor) {}
};

class TCPServerSocket : public Socket {
 public:
  TCPServerSocket(unsigned short localPort, int queueLen = 5);
  TCPServerSocket(const std::string& localAddress, unsigned short localPort, int queueLen = 5);
  // A new connection, owned by the caller.
  TCPSocket* accept();

 private:
  void setListen(int queueLen);
};

class UDPSocket : public CommunicatingSocket {
 public:
  UDPSocket();
  explicit UDPSocket(unsigned short localPort);
  UDPSocket(const std::string& localAddress, unsigned short localPort);
  void disconnect();
  // Throws unless every byte went out.
  void sendTo(const void* buffer, int bufferLen, const std::string& foreignAddress, unsigned short foreignPort);
  int recvFrom(void* buffer, int bufferLen, std::string& sourceAddress, unsigned short& sourcePort);
  void setMulticastTTL(unsigned char multicastTTL);
  void joinGroup(const std::string& multicastGroup);
  void leaveGroup(const std::string& multicastGroup);

 private:
  void setBroadcast();
};
