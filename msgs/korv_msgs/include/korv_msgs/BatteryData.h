// The robot base's battery record, published outside the system on "/battery_state".
//
// The publisher owns this definition; only its wire layout (field types and order) and its checksum
// are known here, so the type is declared by hand with that layout and that checksum.
#pragma once

#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <ros/builtin_message_traits.h>
#include <ros/message_operations.h>
#include <ros/serialization.h>

namespace korv_msgs {

// Fields travel in this order without padding. The nine 16-bit and five 8-bit fields take 23
// bytes, then the temperatures follow as a 4-byte count and 4 bytes each, so two temperatures make
// 35 bytes. A change here has to be matched in the serializer, the definition text and the
// checksum.
struct BatteryData {
  uint16_t Voltage = 0;
  int16_t Current = 0;
  uint16_t RemainingCapacity = 0;
  uint16_t NominalCapacity = 0;
  uint16_t Cycles = 0;
  uint16_t ProductionDate = 0;
  uint16_t BalancedLow = 0;
  uint16_t BalancedHigh = 0;
  uint16_t ProtectedState = 0;
  uint8_t SoftwareVersion = 0;
  uint8_t BatteryLevel = 0;
  uint8_t MosState = 0;
  uint8_t BatteryQuantity = 0;
  uint8_t BatteryNtc = 0;
  std::vector<float> BatteryTemperature;

  typedef boost::shared_ptr<BatteryData> Ptr;
  typedef boost::shared_ptr<BatteryData const> ConstPtr;
};

typedef boost::shared_ptr<BatteryData> BatteryDataPtr;
typedef boost::shared_ptr<BatteryData const> BatteryDataConstPtr;

}  // namespace korv_msgs

namespace ros {
namespace message_traits {

template <> struct IsMessage<korv_msgs::BatteryData> : TrueType {};
template <> struct IsMessage<korv_msgs::BatteryData const> : TrueType {};
// The temperature array varies in length, so the size must be worked out per message.
template <> struct IsFixedSize<korv_msgs::BatteryData> : FalseType {};
template <> struct IsFixedSize<korv_msgs::BatteryData const> : FalseType {};
// There is no std_msgs header, so the record carries no time stamp or frame of its own.
template <> struct HasHeader<korv_msgs::BatteryData> : FalseType {};
template <> struct HasHeader<korv_msgs::BatteryData const> : FalseType {};

// The two constants are the first and last 16 hex digits of the string, and all three must agree.
// ROS compares the checksum when a subscriber connects and refuses a publisher whose checksum
// differs.
template <> struct MD5Sum<korv_msgs::BatteryData> {
  static const char* value() { return "8a8467ba282ceca6104334e04df944ec"; }
  static const char* value(const korv_msgs::BatteryData&) { return value(); }
  static const uint64_t static_value1 = 0x8a8467ba282ceca6ULL;
  static const uint64_t static_value2 = 0x104334e04df944ecULL;
};

template <> struct DataType<korv_msgs::BatteryData> {
  static const char* value() { return "korv_msgs/BatteryData"; }
  static const char* value(const korv_msgs::BatteryData&) { return value(); }
};

// Plain text for tools that show or record messages. The checksum is not computed from it, so the
// compiler will not notice if the two drift apart.
template <> struct Definition<korv_msgs::BatteryData> {
  static const char* value() {
    return "uint16 Voltage\nint16 Current\nuint16 RemainingCapacity\nuint16 NominalCapacity\n"
           "uint16 Cycles\nuint16 ProductionDate\nuint16 BalancedLow\nuint16 BalancedHigh\n"
           "uint16 ProtectedState\nuint8 SoftwareVersion\nuint8 BatteryLevel\nuint8 MosState\n"
           "uint8 BatteryQuantity\nuint8 BatteryNtc\nfloat32[] BatteryTemperature\n";
  }
  static const char* value(const korv_msgs::BatteryData&) { return value(); }
};

}  // namespace message_traits

namespace serialization {

// The macro at the end derives write, read and length from allInOne, so one list of fields keeps
// them in step.
template <> struct Serializer<korv_msgs::BatteryData> {
  // The macro passes T as a reference type, so reading fills the caller's message and not a copy.
  template <typename Stream, typename T> inline static void allInOne(Stream& stream, T m) {
    stream.next(m.Voltage);
    stream.next(m.Current);
    stream.next(m.RemainingCapacity);
    stream.next(m.NominalCapacity);
    stream.next(m.Cycles);
    stream.next(m.ProductionDate);
    stream.next(m.BalancedLow);
    stream.next(m.BalancedHigh);
    stream.next(m.ProtectedState);
    stream.next(m.SoftwareVersion);
    stream.next(m.BatteryLevel);
    stream.next(m.MosState);
    stream.next(m.BatteryQuantity);
    stream.next(m.BatteryNtc);
    stream.next(m.BatteryTemperature);
  }
  ROS_DECLARE_ALLINONE_SERIALIZER
};

}  // namespace serialization
}  // namespace ros
