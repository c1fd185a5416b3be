// Parser throughput on a stream of typical output frames (temperature, acceleration, rates,
// Euler angles, quaternion, time stamp, status, at 200 Hz), against the 460800-baud line rate.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imu_serial/imu_protocol.h"

namespace {

// Appends v in the host's byte order, so a little-endian machine puts the low byte first: 5000
// (0x1388) becomes 88 13 00 00.
void putI32(std::vector<uint8_t>* b, int32_t v) {
  uint8_t raw[4];
  std::memcpy(raw, &v, 4);
  b->insert(b->end(), raw, raw + 4);
}

std::vector<uint8_t> recordedStyleStream(int frames) {
  std::vector<uint8_t> stream;
  for (int i = 0; i < frames; ++i) {
    std::vector<uint8_t> p{0x01, 2, 0x9C, 0x0B};  // 30.04 °C
    for (uint8_t id : {0x10, 0x20, 0x40}) {
      p.push_back(id);
      p.push_back(12);
      // The three items of a frame carry the same values; frame 0 gives -20000, -7655 and 4690, so
      // both signs pass through the decoder.
      for (int k = 0; k < 3; ++k) putI32(&p, 1000 * (i % 997) + 12345 * k - 20000);
    }
    p.push_back(0x41);
    p.push_back(16);
    for (int k = 0; k < 4; ++k) putI32(&p, 250000 * k + i);
    p.push_back(0x51);
    p.push_back(4);
    putI32(&p, i * 5000);
    p.push_back(0x80);
    p.push_back(1);
    p.push_back(0x01);
    // Ids run from 1 to 20000 here; a count above 65535 would wrap in the cast.
    const auto f = imu_serial::OutputFrame(static_cast<uint16_t>(i + 1), p);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  return stream;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1.0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = atof(argv[i + 1]);
  }
  const auto stream = recordedStyleStream(20000);
  imu_serial::FrameParser parser;
  long long bytes = 0, samples = 0;
  const auto t0 = std::chrono::steady_clock::now();
  double elapsed = 0;
  // The clock is read after a whole pass, so even a zero or unparsable --seconds runs one pass and
  // elapsed covers complete streams.
  do {
    for (uint8_t c : stream) {
      if (parser.feed(c) == imu_serial::FrameParser::Result::kSample) ++samples;
    }
    bytes += static_cast<long long>(stream.size());
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  } while (elapsed < seconds);
  const double rate = bytes / elapsed;
  const double line = 460800.0 / 10.0;  // 8 data bits, start and stop bit
  // The divisor must equal the frame count passed to recordedStyleStream.
  printf("frame bytes %zu per frame, %lld frames decoded\n", stream.size() / 20000, samples);
  printf("parser %.1f MB/s, line rate %.0f B/s, ratio %.0fx (goal >= 100x)\n", rate / 1e6, line, rate / line);
  // A ratio below the goal is merely printed; the exit status reports failure when no frame
  // decoded at all.
  return samples > 0 ? 0 : 1;
}
