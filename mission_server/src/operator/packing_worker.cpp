/*
 * Builds and reads the frame header: sync bytes at 0 to 3, payload length at 4 and 5, id at 6 and
 * 7, both low byte first. TcpSocket cuts its input with Unpacking.
 */
#include "mission_server/operator/packing_worker.h"

#include <algorithm>
#include <cstring>

void PackingWorker::ToLittleEndian(char* bytes, int count) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  // Only a big-endian host needs the swap.
  std::reverse(bytes, bytes + count);
#else
  (void)bytes;
  (void)count;
#endif
}

std::string PackingWorker::Packing(const char* payload, uint16_t length, uint16_t id) const {
  std::string frame(kHeadSize, '\0');
  frame[0] = static_cast<char>(kSync0);
  frame[1] = static_cast<char>(kSync1);
  frame[2] = static_cast<char>(kSync0);
  frame[3] = static_cast<char>(kSync1);
  char length_bytes[2];
  std::memcpy(length_bytes, &length, 2);
  ToLittleEndian(length_bytes, 2);
  frame[4] = length_bytes[0];
  frame[5] = length_bytes[1];
  frame[6] = static_cast<char>(id & 0xFF);
  frame[7] = static_cast<char>(id >> 8);
  if (length > 0 && payload != nullptr) frame.append(payload, length);
  return frame;
}

bool PackingWorker::HasSync(const char* head) {
  // Tests just the first two of the four sync bytes.
  return static_cast<unsigned char>(head[0]) == kSync0 &&
         static_cast<unsigned char>(head[1]) == kSync1;
}

Common::DataInfo PackingWorker::Unpacking(const char* head, int /*size*/) const {
  Common::DataInfo info;
  if (!HasSync(head)) return info;
  const auto* b = reinterpret_cast<const unsigned char*>(head);
  // Unsigned bytes keep values from 0x80 up positive; 0x2C, 0x01 gives 44 + 256 = 300.
  info.length = static_cast<uint16_t>(b[4] + 256 * b[5]);
  info.id = static_cast<uint16_t>(b[6] + 256 * b[7]);
  return info;
}
