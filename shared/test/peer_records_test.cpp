// Byte layouts of the datagram records, as they go on the wire.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "shared/peer_records.h"

namespace {

template <typename T>
std::vector<uint8_t> bytesOf(const T& v) {
  // Copies the record exactly as it lies in memory, padding included, so a changed field order or
  // size shows up as different bytes.
  std::vector<uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &v, sizeof(T));
  return out;
}

void appendU32(std::vector<uint8_t>& out, uint32_t v) {
  // Lowest byte first, whatever the host's order: 0x31010D07 becomes 07 0D 01 31.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void appendF32(std::vector<uint8_t>& out, float f) {
  uint32_t v;
  // Takes the float's bit pattern, not its converted value: 0.5f is 0x3F000000 and is appended as
  // 00 00 00 3F.
  std::memcpy(&v, &f, 4);
  appendU32(out, v);
}

}  // namespace

TEST(PeerRecords, CommandDatagram) {
  const std::vector<uint8_t> want = {0x53, 0x02, 0x91, 0x91, 0x01, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bytesOf(MakeCommand(peer_code::CHARGE_STATUS, 1)), want);
  // A negative value goes out in two's complement, so -1 fills its four bytes with ff.
  const std::vector<uint8_t> negative = {0x50, 0x02, 0x91, 0x91, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
  EXPECT_EQ(bytesOf(MakeCommand(peer_code::CHARGE, -1)), negative);

  SendDataStruct parsed{};
  EXPECT_TRUE(ParseCommand(want.data(), want.size(), &parsed));
  EXPECT_EQ(parsed.code, 0x91910253u);
  EXPECT_EQ(parsed.value, 1);
  // The length must match exactly: 12 bytes parse, while one byte fewer or more is refused.
  EXPECT_FALSE(ParseCommand(want.data(), 11, &parsed));
  EXPECT_FALSE(ParseCommand(want.data(), 13, &parsed));
}

TEST(PeerRecords, BodyControlFrame) {
  std::vector<uint8_t> want;
  for (uint32_t v : {0x31010D07u, 16u, 1u, 2u}) appendU32(want, v);
  for (float f : {0.5f, -0.25f, 1.0f}) appendF32(want, f);
  EXPECT_EQ(bytesOf(MakeBodyControlFrame(2, 0.5f, -0.25f, 1.0f)), want);
}

TEST(PeerRecords, PoseControlFrameScalesAndTruncatesTowardZero) {
  PoseControlFrame f{};
  ASSERT_TRUE(MakePoseControlFrame(0.1234, -0.0019, 1.5, -2.0005, 0.0, 0.3, 500, &f));
  std::vector<uint8_t> want;
  // The six pose values are multiplied by 1000 and cut toward zero: 0.1234 gives 123, -0.0019
  // gives -1 and -2.0005 gives -2000. The last argument, 500, is sent unscaled.
  for (int32_t v : {0x31010B07, 28, 1, 123, -1, 1500, -2000, 0, 300, 500}) appendU32(want, static_cast<uint32_t>(v));
  EXPECT_EQ(bytesOf(f), want);
  // Scaled in single precision: 0.11 m is 110 mm, not 109.
  ASSERT_TRUE(MakePoseControlFrame(0.11f, -1.9999f, 0.0009f, 0.0f, 0.0f, 0.0f, 5, &f));
  // 0.11f is slightly below 0.11, so a product in double precision would be 109.9999994 and
  // truncate to 109. In single precision it rounds to 110 first.
  EXPECT_EQ(f.roll, 110);
  EXPECT_EQ(f.pitch, -1999);
  EXPECT_EQ(f.yaw, 0);
}

TEST(PeerRecords, PoseControlFrameRefusesValuesThatCannotBeSent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  PoseControlFrame f{};
  f.rate = 77;
  EXPECT_FALSE(MakePoseControlFrame(nan, 0, 0, 0, 0, 0, 1, &f));
  EXPECT_FALSE(MakePoseControlFrame(0, 0, 0, 0, 0, -inf, 1, &f));
  // Finite, but 3.0e6 times 1000 is 3e9, above the int32 maximum of 2147483647.
  EXPECT_FALSE(MakePoseControlFrame(0, 3.0e6, 0, 0, 0, 0, 1, &f));
  EXPECT_EQ(f.rate, 77);  // untouched
}
