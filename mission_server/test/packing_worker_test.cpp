/*
 * Checks the 16-byte frame head of PackingWorker in both directions, with fixed bytes to pin the
 * layout and a round trip at 65535 for the upper limit.
 */
#include "mission_server/operator/packing_worker.h"

#include <gtest/gtest.h>

TEST(PackingWorker, FramesPayloadWithLittleEndianLengthAndId) {
  PackingWorker packer;
  std::string payload(300, 'x');
  std::string frame = packer.Packing(payload.data(), 300, 0x1234);
  // 300 is 0x012C, so its bytes appear as 2C 01, and the id as 34 12.
  const unsigned char head[16] = {0xEB, 0x90, 0xEB, 0x90, 0x2C, 0x01, 0x34, 0x12};
  ASSERT_EQ(frame.size(), 316u);
  EXPECT_EQ(frame.substr(0, 16), std::string(reinterpret_cast<const char*>(head), 16));
  EXPECT_EQ(frame.substr(16), payload);
  EXPECT_EQ(packer.Packing("", 0, 9).size(), 16u);  // length 0: the head alone
}

TEST(PackingWorker, UnpacksOnlyWithSyncBytes) {
  PackingWorker packer;
  const char good[16] = {'\xEB', '\x90', 0, 0, 5, 0, 7, 0, 1, 2, 3, 4, 5, 6, 7, 8};
  Common::DataInfo info = packer.Unpacking(good, 16);
  EXPECT_EQ(info.length, 5);
  EXPECT_EQ(info.id, 7);
  // The second byte is wrong; the correct pair after it must not rescue the head.
  const char bad[16] = {'\xEB', '\x91', '\xEB', '\x90', 5, 0, 7, 0};
  info = packer.Unpacking(bad, 16);
  EXPECT_EQ(info.length, 0);
  EXPECT_EQ(info.id, 0);
  // Round trip of the largest values.
  std::string frame = packer.Packing(std::string(65535, 'a').data(), 65535, 65535);
  info = packer.Unpacking(frame.data(), 16);
  EXPECT_EQ(info.length, 65535);
  EXPECT_EQ(info.id, 65535);
}
