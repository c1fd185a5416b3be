// The RTK receiver's record, published outside the system on "/rtk_data_raw".
//
// The publisher owns this definition; only its wire layout (field types and order) and its checksum
// are known here, so the type is declared by hand with that layout and that checksum.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>
#include <ros/builtin_message_traits.h>
#include <ros/message_operations.h>
#include <ros/serialization.h>

namespace nav_msgs {

// The wire form has no padding: 16 doubles (128 bytes), five 32-bit integers (20 bytes) and two
// strings, each a 4-byte length plus its characters. That makes 156 bytes plus the text, so a
// 4-character StationID with an empty SerialNO gives 160.
struct GPYBM {
  std::string SerialNO;
  double UTC = 0.0;
  double Latitude = 0.0;
  double Longitude = 0.0;
  double ElpHeight = 0.0;
  double Yaw = 0.0;
  double Pitch = 0.0;
  double VelocityNorth = 0.0;
  double VelocityEast = 0.0;
  double VelocityDown = 0.0;
  double VelocityGround = 0.0;
  double CoordinateNorthing = 0.0;
  double CoordinateEasting = 0.0;
  double NorthDistance = 0.0;
  double EastDistance = 0.0;
  uint32_t PositionIndicator = 0;
  uint32_t HeadingIndicator = 0;
  uint32_t SVn = 0;
  // The only signed integer of the record. Declared unsigned it would still fill 4 bytes, but -1
  // would read as 4294967295.
  int32_t DiffAge = 0;
  std::string StationID;
  double BaselineLength = 0.0;
  uint32_t SolutionSv = 0;
  // Stands last and apart from Yaw and Pitch because that is its place on the wire; moving it next
  // to them would shift the fields in between.
  double Rolling = 0.0;

  typedef boost::shared_ptr<GPYBM> Ptr;
  typedef boost::shared_ptr<GPYBM const> ConstPtr;
};

typedef boost::shared_ptr<GPYBM> GPYBMPtr;
typedef boost::shared_ptr<GPYBM const> GPYBMConstPtr;

}  // namespace nav_msgs

namespace ros {
namespace message_traits {

template <> struct IsMessage<nav_msgs::GPYBM> : TrueType {};
template <> struct IsMessage<nav_msgs::GPYBM const> : TrueType {};
// Both strings vary in length, so no constant size can be given for the record.
template <> struct IsFixedSize<nav_msgs::GPYBM> : FalseType {};
template <> struct IsFixedSize<nav_msgs::GPYBM const> : FalseType {};
template <> struct HasHeader<nav_msgs::GPYBM> : FalseType {};
template <> struct HasHeader<nav_msgs::GPYBM const> : FalseType {};

// The string and the two 64-bit halves are the same digest: the first 16 hex digits, then the last
// 16. They have to change together, since a subscriber with a different checksum is not connected
// to the publisher.
template <> struct MD5Sum<nav_msgs::GPYBM> {
  static const char* value() { return "68fc0d62d1210edbeae4cd44936b7a3d"; }
  static const char* value(const nav_msgs::GPYBM&) { return value(); }
  static const uint64_t static_value1 = 0x68fc0d62d1210edbULL;
  static const uint64_t static_value2 = 0xeae4cd44936b7a3dULL;
};

// Subscribers are matched by this name as well as by the checksum, so it must be the publisher's
// package and type name.
template <> struct DataType<nav_msgs::GPYBM> {
  static const char* value() { return "nav_msgs/GPYBM"; }
  static const char* value(const nav_msgs::GPYBM&) { return value(); }
};

// Lists the same fields in the same order as the struct. It is a separate hand-written copy, so an
// edit to one has to be made in the other.
template <> struct Definition<nav_msgs::GPYBM> {
  static const char* value() {
    return "string SerialNO\nfloat64 UTC\nfloat64 Latitude\nfloat64 Longitude\nfloat64 ElpHeight\n"
           "float64 Yaw\nfloat64 Pitch\nfloat64 VelocityNorth\nfloat64 VelocityEast\nfloat64 VelocityDown\n"
           "float64 VelocityGround\nfloat64 CoordinateNorthing\nfloat64 CoordinateEasting\n"
           "float64 NorthDistance\nfloat64 EastDistance\nuint32 PositionIndicator\nuint32 HeadingIndicator\n"
           "uint32 SVn\nint32 DiffAge\nstring StationID\nfloat64 BaselineLength\nuint32 SolutionSv\n"
           "float64 Rolling\n";
  }
  static const char* value(const nav_msgs::GPYBM&) { return value(); }
};

}  // namespace message_traits

namespace serialization {

template <> struct Serializer<nav_msgs::GPYBM> {
  // Serves writing, reading and measuring through the macro below. The order of these calls is the
  // wire order: one swapped pair of equal width would still decode without an error, but into the
  // wrong fields.
  template <typename Stream, typename T> inline static void allInOne(Stream& stream, T m) {
    stream.next(m.SerialNO);
    stream.next(m.UTC);
    stream.next(m.Latitude);
    stream.next(m.Longitude);
    stream.next(m.ElpHeight);
    stream.next(m.Yaw);
    stream.next(m.Pitch);
    stream.next(m.VelocityNorth);
    stream.next(m.VelocityEast);
    stream.next(m.VelocityDown);
    stream.next(m.VelocityGround);
    stream.next(m.CoordinateNorthing);
    stream.next(m.CoordinateEasting);
    stream.next(m.NorthDistance);
    stream.next(m.EastDistance);
    stream.next(m.PositionIndicator);
    stream.next(m.HeadingIndicator);
    stream.next(m.SVn);
    stream.next(m.DiffAge);
    stream.next(m.StationID);
    stream.next(m.BaselineLength);
    stream.next(m.SolutionSv);
    stream.next(m.Rolling);
  }
  ROS_DECLARE_ALLINONE_SERIALIZER
};

}  // namespace serialization
}  // namespace ros
