/*
 * Walks a layer package from front to back and prints its lengths, layer names and first two
 * positions. PrintGridLayerPackage reads each length through Reader, which confirms that so many
 * bytes are left before handing them out. The first length that does not fit ends the walk through
 * Skip, and the lines printed before it stay in the output. Bytes after the positions, such as
 * padding, are not looked at.
 */
#include "grid_receiver/grid_layer_package.h"

#include <cstring>
#include <string>

namespace grid_receiver {

namespace {

// Reads forward through the buffer; every read is checked against what is left.
class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& buffer) : buffer_(buffer) {}
  size_t offset() const { return offset_; }
  // Cannot wrap, because offset_ advances only after a check against this value.
  size_t left() const { return buffer_.size() - offset_; }

  bool word(uint32_t* value) {
    if (left() < 4) return false;
    // Copied rather than cast, as a name of odd length leaves the next word unaligned.
    std::memcpy(value, buffer_.data() + offset_, 4);
    offset_ += 4;
    return true;
  }
  bool bytes(size_t n, const uint8_t** at) {
    // Comparing with the remainder avoids the sum offset_ + n, which could overflow for a huge n.
    if (left() < n) return false;
    *at = buffer_.data() + offset_;
    offset_ += n;
    return true;
  }

 private:
  // Held by reference, so the buffer must outlive the reader and the pointers it hands out.
  const std::vector<uint8_t>& buffer_;
  size_t offset_ = 0;
};

bool Skip(std::ostream& out, const std::string& why, const Reader& reader) {
  out << "package skipped: " << why << " at byte " << reader.offset() << " of " << (reader.offset() + reader.left())
      << std::endl;
  return false;
}

}  // namespace

bool PrintGridLayerPackage(const std::vector<uint8_t>& buffer, std::ostream& out) {
  Reader reader(buffer);
  uint32_t payload_len = 0, layers = 0;
  if (!reader.word(&payload_len)) return Skip(out, "no payload length", reader);
  out << "payload_len:  " << payload_len << std::endl;
  if (!reader.word(&layers)) return Skip(out, "no layer count", reader);
  out << "len_layer_size = " << layers << std::endl;
  // A huge layer count cannot run on: each layer uses at least its two length words, so the buffer
  // ends the loop.
  for (uint32_t layer = 0; layer < layers; ++layer) {
    uint32_t name_len = 0, matrix_len = 0;
    const uint8_t* name = nullptr;
    const uint8_t* values = nullptr;
    if (!reader.word(&name_len) || !reader.bytes(name_len, &name))
      return Skip(out, "layer " + std::to_string(layer) + " name runs past the package", reader);
    out << std::string(reinterpret_cast<const char*>(name), name_len) << ": " << (static_cast<uint64_t>(name_len) + 4)
        << std::endl;
    if (!reader.word(&matrix_len) || !reader.bytes(matrix_len, &values))
      return Skip(out, "layer " + std::to_string(layer) + " matrix runs past the package", reader);
    // A square matrix of side floor(sqrt(m / 4)), column by column; only its length is printed.
    out << "len_matrix = " << (static_cast<uint64_t>(matrix_len) + 4) << std::endl;
  }
  uint32_t position_len = 0;
  const uint8_t* positions_at = nullptr;
  if (!reader.word(&position_len) || !reader.bytes(position_len, &positions_at))
    return Skip(out, "positions run past the package", reader);
  float positions[4] = {0, 0, 0, 0};
  // Fewer than 16 bytes leave the remaining positions 0, and more are cut to four values.
  std::memcpy(positions, positions_at, std::min<size_t>(position_len, sizeof(positions)));
  out << "positions[0] = " << positions[0] << std::endl;
  out << "positions[1] = " << positions[1] << std::endl;
  return true;
}

}  // namespace grid_receiver
