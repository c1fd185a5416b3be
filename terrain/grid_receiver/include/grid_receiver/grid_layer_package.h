// The layer package the grid receiver reads: a payload length, named square float32 layers and up
// to four positions, all little-endian, padded to whole 1024-byte chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <vector>

namespace grid_receiver {

constexpr size_t kChunkBytes = 1024;
// Most chunks one package may announce (64 MiB); a larger count is read past and skipped.
constexpr uint32_t kMaxChunks = 65536;

// Prints the package's structure line by line. Every length is checked against the buffer: a
// package whose lengths run past its end prints "package skipped: " and the reason, and false
// is returned.
bool PrintGridLayerPackage(const std::vector<uint8_t>& buffer, std::ostream& out);

}  // namespace grid_receiver
