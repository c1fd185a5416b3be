// The operator frame: a 16-byte head (EB 90 EB 90, payload length and frame id as little-endian
// uint16, eight zero bytes) followed by the XML payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "shared/common_records.h"

class PackingWorker {
 public:
  static constexpr size_t kHeadSize = 16;
  static constexpr unsigned char kSync0 = 0xEB;
  static constexpr unsigned char kSync1 = 0x90;

  // Brings a host-order value of count bytes into little-endian order in place.
  static void ToLittleEndian(char* bytes, int count);
  // The frame of the first length bytes of payload.
  std::string Packing(const char* payload, uint16_t length, uint16_t id) const;
  // Length and id of a head whose first two bytes are the sync bytes; both 0 otherwise. Only the
  // head record (length, id, reserved) of the result is filled. size is the head's size (16).
  Common::DataInfo Unpacking(const char* head, int size) const;
  // True when the head starts with the two sync bytes.
  static bool HasSync(const char* head);
};
