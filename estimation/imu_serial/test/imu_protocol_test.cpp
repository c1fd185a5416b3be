// The IMU frame parser, item decoder and command frames, byte by byte.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imu_serial/imu_commands.h"
#include "imu_serial/imu_protocol.h"

using imu_serial::FrameParser;
using Bytes = std::vector<uint8_t>;

namespace {

void putI32(Bytes* b, int32_t v) {
  uint8_t raw[4];
  std::memcpy(raw, &v, 4);
  b->insert(b->end(), raw, raw + 4);
}

// Builds one item: id, length 12, then three integers in units of scale. With the default scale
// 1.5 becomes 1500000. lround keeps a quotient that lands just under a whole number from being cut
// one too low. At 1e-6 a value must stay within about ±2147 to fit an int32_t.
Bytes item3(uint8_t id, double x, double y, double z, double scale = 1e-6) {
  Bytes b{id, 12};
  putI32(&b, static_cast<int32_t>(std::lround(x / scale)));
  putI32(&b, static_cast<int32_t>(std::lround(y / scale)));
  putI32(&b, static_cast<int32_t>(std::lround(z / scale)));
  return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Counts for a single Harness::feed call; they start at zero each time, while the parser's own
// state carries over between calls.
struct Fed {
  int samples = 0;
  int replies = 0;
};

// A parser with its log captured. logs is declared before parser so that it exists before the
// callback can use it. The callback holds this, so a copied Harness would still log into the one
// it was copied from.
struct Harness {
  std::vector<std::string> logs;
  FrameParser parser{[this](FrameParser::Level, const std::string& t) { logs.push_back(t); }};
  Fed feed(const Bytes& bytes) {
    Fed f;
    for (uint8_t c : bytes) {
      const auto r = parser.feed(c);
      if (r == FrameParser::Result::kSample) ++f.samples;
      if (r == FrameParser::Result::kReply) ++f.replies;
    }
    return f;
  }
  // Compares the whole text, so the tests that call it also pin the exact wording of the parser's
  // messages.
  bool logged(const std::string& text) const {
    for (const auto& l : logs) if (l == text) return true;
    return false;
  }
};

const Bytes kEuler = item3(0x40, 1.5, -2.25, 90.0);
const Bytes kRates = item3(0x20, 10.0, -20.0, 30.0);
const Bytes kAccel = item3(0x10, 0.1, 0.2, 9.8);

}  // namespace

TEST(FrameParser, GoodFrameDecodesItsItemsAndSkipsUnknownOnes) {
  Harness h;
  // The unknown item sits between known ones, so kRates and kAccel decode only if the parser steps
  // over 0x99 by its length of 3.
  const Bytes payload = cat({kEuler, Bytes{0x99, 3, 0, 0, 0}, kRates, kAccel});
  const Bytes frame = imu_serial::OutputFrame(1, payload);
  // All but the last checksum byte: until that byte arrives there must be neither a sample nor an
  // orientation.
  Bytes head(frame.begin(), frame.end() - 1);
  EXPECT_EQ(h.feed(head).samples, 0);
  EXPECT_FALSE(h.parser.has_orientation());
  EXPECT_EQ(h.feed({frame.back()}).samples, 1);
  // Bound once and read again after the second frame, so the later checks rely on info() referring
  // to the parser's live record.
  const auto& info = h.parser.info();
  EXPECT_FLOAT_EQ(info.pitch, 1.5f);
  EXPECT_FLOAT_EQ(info.roll, -2.25f);
  EXPECT_FLOAT_EQ(info.yaw, 90.0f);
  EXPECT_FLOAT_EQ(info.angle_x, 10.0f);
  EXPECT_FLOAT_EQ(info.angle_z, 30.0f);
  EXPECT_FLOAT_EQ(info.accel_z, 9.8f);
  EXPECT_TRUE(h.parser.has_orientation());

  // A later frame without rates keeps the last rates; a wrong item length decodes nothing.
  EXPECT_EQ(h.feed(imu_serial::OutputFrame(2, cat({item3(0x10, 1, 2, 3), Bytes{0x20, 8, 1, 2, 3, 4, 5, 6, 7, 8}}))).samples, 1);
  EXPECT_FLOAT_EQ(info.accel_x, 1.0f);
  // The second frame's 0x20 item has 8 bytes instead of 12, so the rate from the first frame must
  // survive although the same frame's acceleration is taken over.
  EXPECT_FLOAT_EQ(info.angle_x, 10.0f);
}

TEST(FrameParser, BrokenFramesGiveNothing) {
  const Bytes good = imu_serial::OutputFrame(3, cat({kRates, kAccel}));
  Bytes bad_ck1 = good;
  // The two checksum bytes end the frame, CK1 then CK2; flipping one bit in one of them leaves the
  // other intact, so each comparison is tested alone.
  bad_ck1[bad_ck1.size() - 2] ^= 0x01;
  Bytes bad_ck2 = good;
  bad_ck2.back() ^= 0x01;
  Bytes zero_length{0x59, 0x53, 0x01, 0x00, 0x00, 0x00, 0x00};
  Bytes yys = good;
  // The three edits together put one extra 'Y' before the good frame. The table expects no sample
  // from it, which pins that the second 'Y' is not taken as a new frame start.
  yys.insert(yys.begin(), 0x59);
  yys.erase(yys.begin() + 1);  // 'Y' 'Y' 'S' ...
  yys.insert(yys.begin(), 0x59);
  const Bytes only_unknown = imu_serial::OutputFrame(4, {0x99, 2, 0, 0, 0x77, 1, 5});
  const Bytes past_the_end = imu_serial::OutputFrame(5, {0x10, 12, 1, 2, 3, 4});  // item longer than the payload
  const Bytes bad_length = imu_serial::OutputFrame(6, {0x10, 8, 1, 2, 3, 4, 5, 6, 7, 8});
  struct Case { const char* what; Bytes bytes; };
  const Case cases[] = {{"CK1", bad_ck1}, {"CK2", bad_ck2}, {"zero length", zero_length}, {"Y Y S", yys},
                        {"only unknown items", only_unknown}, {"item past the payload", past_the_end},
                        {"wrong item length", bad_length}};
  for (const Case& c : cases) {
    Harness h;
    EXPECT_EQ(h.feed(c.bytes).samples, 0) << c.what;
    // The good frame carries an accel_x of 0.1, so a value leaking out of a rejected copy of it
    // would show here.
    EXPECT_FLOAT_EQ(h.parser.info().accel_x, 0.0f) << c.what;
    // Uses the same harness on purpose: state left over from the broken bytes must not swallow the
    // next frame.
    EXPECT_EQ(h.feed(good).samples, 1) << c.what << ": the next good frame is decoded";
  }
  Harness h;
  h.feed(bad_ck2);
  EXPECT_TRUE(h.logged("Error checksum H !, TID: 3"));
}

TEST(FrameParser, RandomAndTruncatedBytesThenResynchronises) {
  Harness h;
  // A fixed seed makes the noise the same on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  Bytes noise(200000);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  const Bytes good = imu_serial::OutputFrame(9, cat({kEuler, kRates}));
  Bytes truncated(good.begin(), good.begin() + 10);
  h.feed(noise);
  h.feed(truncated);
  h.feed(Bytes(300, 0x00));  // longer than any output payload: whatever was open is closed
  EXPECT_EQ(h.feed(good).samples, 1);
  EXPECT_FLOAT_EQ(h.parser.info().yaw, 90.0f);
}

TEST(FrameParser, FrameLossIsLoggedOnlyForForwardGaps) {
  Harness h;
  h.feed(imu_serial::OutputFrame(5, kRates));
  h.feed(imu_serial::OutputFrame(7, kRates));
  EXPECT_TRUE(h.logged("Frame losed: prev_TID: 5, cur_TID: 7"));
  h.logs.clear();
  h.feed(imu_serial::OutputFrame(8, kRates));
  h.feed(imu_serial::OutputFrame(65535, kRates));
  // Going from 8 to 65535 is itself a forward gap, so its log is dropped here; what remains to be
  // checked is that the wrap from 65535 to 0, and then 1, is silent.
  h.logs.clear();
  h.feed(imu_serial::OutputFrame(0, kRates));
  h.feed(imu_serial::OutputFrame(1, kRates));
  EXPECT_TRUE(h.logs.empty());
}

TEST(FrameParser, NmeaSentencesAreConsumed) {
  Harness h;
  const std::string sentence = "$GPGGA,123519,4807.038,N\r";
  EXPECT_EQ(h.feed(Bytes(sentence.begin(), sentence.end())).samples, 0);
  // The closing CR ends the sentence but is not kept in the stored text.
  EXPECT_STREQ(h.parser.nmea(), "$GPGGA,123519,4807.038,N");
  EXPECT_EQ(h.feed(imu_serial::OutputFrame(1, kRates)).samples, 1);
  // A sentence without CR longer than the buffer is dropped, and parsing goes on.
  const std::string endless = "$GPGGA," + std::string(3000, 'A');
  h.feed(Bytes(endless.begin(), endless.end()));
  EXPECT_EQ(h.feed(imu_serial::OutputFrame(2, kAccel)).samples, 1);
}

TEST(FrameParser, AwaitedReplyIsMatchedByClassAndId) {
  struct Case { Bytes payload; bool success; };
  // A one-byte reply is judged by its value, 0x00 for success and 0x01 for failure, while the
  // two-byte reply counts as success although it also begins with 0x01.
  const Case cases[] = {{{0x00}, true}, {{0x01}, false}, {{}, false}, {{0x01, 0x02}, true}};
  for (const Case& c : cases) {
    Harness h;
    h.parser.AwaitReply(0x00, 0);
    EXPECT_EQ(h.feed(imu_serial::CommandFrame(0x00, 0, c.payload)).replies, c.payload.empty() ? 0 : 1);
    if (c.payload.empty()) continue;  // a zero length is no frame
    EXPECT_EQ(h.parser.reply(), c.payload);
    EXPECT_EQ(FrameParser::ReplySuccess(h.parser.reply()), c.success);
    EXPECT_FALSE(h.parser.awaiting_reply());
  }
  EXPECT_FALSE(FrameParser::ReplySuccess({}));

  // A reply with a wrong CK2 is dropped; the wait goes on.
  Harness h;
  h.parser.AwaitReply(0x4D, 1);
  Bytes reply = imu_serial::CommandFrame(0x4D, 1, {0x51, 0x01});
  // Inverting all bits guarantees a different CK2 whatever its correct value is.
  reply.back() ^= 0xFF;
  EXPECT_EQ(h.feed(reply).replies, 0);
  EXPECT_TRUE(h.parser.awaiting_reply());
  EXPECT_EQ(h.feed(imu_serial::CommandFrame(0x4D, 1, {0x51, 0x01})).replies, 1);
}

TEST(FrameParser, OversizedReplyLengthIsBoundedByTheBuffer) {
  Harness h;
  h.parser.AwaitReply(0x02, 0);
  // Class 0x02, id 0, length field 8191: far beyond the 1024-byte payload buffer.
  Bytes huge{0x59, 0x53, 0x02, 0xF8, 0xFF};
  // 9000 filler bytes outlast the claimed 8191 plus two checksum bytes, so a parser that trusted
  // the length would run through all of it.
  huge.insert(huge.end(), 9000, 0x11);
  EXPECT_EQ(h.feed(huge).replies, 0);
  // An output frame whose TID reads as the awaited class and id, taken for a reply.
  Bytes fake = imu_serial::OutputFrame(0xF802, cat({kEuler, kRates, kAccel}));
  // Id 0xF802 goes out as 02 F8 and the payload length is 42 (0x2A). Read as a reply header,
  // 0x2AF8 gives id 0 in its low three bits and length 1375 in the rest, again more than the
  // buffer holds.
  EXPECT_EQ(h.feed(fake).replies, 0);
  h.feed(Bytes(300, 0x00));
  // The wait is armed afresh, so the last check does not depend on whether the earlier one
  // survived the oversized headers.
  h.parser.AwaitReply(0x02, 0);
  EXPECT_EQ(h.feed(imu_serial::CommandFrame(0x02, 0, {0x05})).replies, 1);
}

TEST(FrameParser, WaitEndsAtTheEleventhFrameThatIsNotTheReply) {
  Harness h;
  h.parser.AwaitReply(0x4D, 1);
  // The ids 0x101 to 0x10A put 01 to 0A where a reply has its class, so none can pass for the
  // awaited 0x4D.
  for (int i = 1; i <= 10; ++i) h.feed(imu_serial::OutputFrame(static_cast<uint16_t>(0x100 + i), kRates));
  EXPECT_TRUE(h.parser.awaiting_reply());
  EXPECT_EQ(h.parser.mismatched_frames(), 10);
  // The frame that ends the wait is still decoded as a sample, not lost to the reply matching.
  EXPECT_EQ(h.feed(imu_serial::OutputFrame(0x10B, kRates)).samples, 1);
  EXPECT_FALSE(h.parser.awaiting_reply());
  EXPECT_TRUE(h.logged("Not param response"));
}

TEST(CommandFrames, BytesOfEachTopic) {
  struct Case { const char* what; std::optional<Bytes> got; Bytes want; };
  const Bytes zeros12(12, 0);
  // After 59 53 and the class, a 16-bit field, low byte first, holds id + 8 * length: "baudrate 5"
  // has id 2 and one byte, so 0x0A. CK1 sums the bytes from the class on, 02+0A+00+05 = 0x11, and
  // CK2 sums the running totals, 02+0C+0C+11 = 0x2B. The gyro frames carry one more 0x00 after
  // CK2. Rows built with CommandFrame check class, id and payload rather than this packing.
  const Case cases[] = {
      {"production 1", imu_serial::ProductionQueryFrame(1), {0x59, 0x53, 0x00, 0x08, 0x00, 0x02, 0x0A, 0x1A}},
      {"production 2", imu_serial::ProductionQueryFrame(2), {0x59, 0x53, 0x00, 0x08, 0x00, 0x04, 0x0C, 0x1C}},
      {"baudrate query", imu_serial::BaudrateQueryFrame(), {0x59, 0x53, 0x02, 0x00, 0x00, 0x02, 0x06}},
      {"baudrate 5", imu_serial::BaudrateSettingFrame(0x05), {0x59, 0x53, 0x02, 0x0A, 0x00, 0x05, 0x11, 0x2B}},
      {"frequency query", imu_serial::FrequencyQueryFrame(), {0x59, 0x53, 0x03, 0x00, 0x00, 0x03, 0x09}},
      {"output query", imu_serial::OutputContentQueryFrame(), {0x59, 0x53, 0x04, 0x00, 0x00, 0x04, 0x0C}},
      {"gyro enable", imu_serial::GyroBiasFrame("enable"), {0x59, 0x53, 0x4D, 0x11, 0x00, 0x51, 0x01, 0xB0, 0x68, 0x00}},
      {"gyro disable", imu_serial::GyroBiasFrame("disable"), {0x59, 0x53, 0x4D, 0x11, 0x00, 0x51, 0x02, 0xB1, 0x69, 0x00}},
      {"gyro query", imu_serial::GyroBiasFrame("query"), {0x59, 0x53, 0x4D, 0x08, 0x00, 0x51, 0xA6, 0x9D, 0x00}},
      {"output 0x81", imu_serial::OutputContentSettingFrame(0x81), imu_serial::CommandFrame(0x04, 1, {0xF8, 0x00})},
      {"output 2", imu_serial::OutputContentSettingFrame(0x02), imu_serial::CommandFrame(0x04, 2, {0xFF, 0x00})},
      {"output 7", imu_serial::OutputContentSettingFrame(0x07), imu_serial::CommandFrame(0x04, 2, {0x00, 0x00})},
      {"standard query 2", imu_serial::StandardParamQueryFrame(2), imu_serial::CommandFrame(0x05, 0, {0x81})},
      {"standard 1", imu_serial::StandardParamSettingFrame(1), imu_serial::CommandFrame(0x05, 2, {0x11, 0x04, 0, 0, 0, 0})},
      {"standard 2", imu_serial::StandardParamSettingFrame(2), imu_serial::CommandFrame(0x05, 2, {0x12, 0x02, 0, 0})},
      {"mode query 3", imu_serial::ModeQueryFrame(3), imu_serial::CommandFrame(0x4D, 0, {0x4F})},
      {"mode 3", imu_serial::ModeSettingFrame(3), imu_serial::CommandFrame(0x4D, 2, {0x02, 0x03})},
      {"mode 0x87", imu_serial::ModeSettingFrame(0x87), imu_serial::CommandFrame(0x4D, 1, {0x4F, 0x02})},
      {"mode 9", imu_serial::ModeSettingFrame(9), imu_serial::CommandFrame(0x4D, 2, {0x20, 0x02})},
      {"mode 10", imu_serial::ModeSettingFrame(10), imu_serial::CommandFrame(0x4D, 2, {0x50, 0x01})},
  };
  for (const Case& c : cases) {
    // ASSERT leaves the test at once, so the optional is not dereferenced when it is empty.
    ASSERT_TRUE(c.got.has_value()) << c.what;
    EXPECT_EQ(*c.got, c.want) << c.what;
  }
  const auto all = imu_serial::StandardParamSettingFrame(0x83);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 21u);
  // 1 + 8 * 14 = 113 = 0x71; with five header and two checksum bytes the fourteen make the 21
  // expected above.
  EXPECT_EQ((*all)[3], 0x71);  // id 1, fourteen bytes
  EXPECT_EQ(imu_serial::StandardParamSettingFrame(3)->size(), 21u);
  // Values that name no command write nothing at all.
  EXPECT_FALSE(imu_serial::ProductionQueryFrame(3));
  EXPECT_FALSE(imu_serial::StandardParamSettingFrame(4));
  EXPECT_FALSE(imu_serial::ModeSettingFrame(0));
  // 0 and 11 lie just outside the mode numbers 1 to 10.
  EXPECT_FALSE(imu_serial::ModeSettingFrame(11));
  EXPECT_FALSE(imu_serial::GyroBiasFrame("reset"));
}
