// grid_receiver: accepts one client on TCP port 49999 and prints the structure of every layer
// package it sends, until the client closes.
#include <cstdint>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

#include "grid_receiver/PracticalSocket.h"
#include "grid_receiver/grid_layer_package.h"

namespace {

constexpr unsigned short kPort = 49999;

// Receives until n bytes are in or the peer has closed; the count received.
size_t ReceiveExact(TCPSocket& socket, uint8_t* buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    const int count = socket.recv(buffer + got, static_cast<int>(n - got));
    if (count == 0) break;
    got += static_cast<size_t>(count);
  }
  return got;
}

// Reads past a package too large to hold, up to the end of the stream.
void SkipChunks(TCPSocket& socket, uint32_t chunks) {
  std::vector<uint8_t> sink(grid_receiver::kChunkBytes);
  for (uint32_t k = 0; k < chunks; ++k)
    if (ReceiveExact(socket, sink.data(), sink.size()) != sink.size()) return;
}

// One package: false once the client has closed before a package.
bool ServePackage(TCPSocket& client) {
  using grid_receiver::kChunkBytes;
  uint8_t head[4] = {0, 0, 0, 0};
  const size_t got = ReceiveExact(client, head, sizeof(head));
  std::cout << "recvMsgSize = " << got << std::endl;
  if (got < sizeof(head)) return false;
  uint32_t chunks = 0;
  std::memcpy(&chunks, head, sizeof(chunks));
  std::cout << "total_pack: " << chunks << std::endl;
  if (chunks > grid_receiver::kMaxChunks) {
    std::cout << "package skipped: " << chunks << " chunks are more than " << grid_receiver::kMaxChunks << std::endl;
    SkipChunks(client, chunks);
    return true;
  }
  std::vector<uint8_t> buffer(static_cast<size_t>(chunks) * kChunkBytes, 0);
  bool open = true;
  for (uint32_t k = 0; k < chunks && open; ++k) {
    const size_t count = ReceiveExact(client, buffer.data() + k * kChunkBytes, kChunkBytes);
    if (count != kChunkBytes) {
      // The client closed inside the chunk: what came stays, the rest is zero.
      std::cout << "Received unexpected size pack:" << count << std::endl;
      open = false;
    }
  }
  grid_receiver::PrintGridLayerPackage(buffer, std::cout);
  return true;  // after a short chunk the next header read sees the close
}

}  // namespace

int main() {
  try {
    TCPServerSocket server(kPort, 5);
    std::unique_ptr<TCPSocket> client(server.accept());
    while (ServePackage(*client)) {
    }
  } catch (const SocketException& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return 0;
}
