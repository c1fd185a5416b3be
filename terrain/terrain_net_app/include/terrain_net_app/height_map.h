// heightMap::HeightMap: turns each height-map cloud on "/height_map_ours" into the terrain model's
// input, runs the model, and sends its first 64 outputs to the motion host every 0.1 s as one
// 268-byte datagram (a SendDataStruct {777, 256, 1} and the 64 float32 values).
//
// One thread: HeightMapSenderProcessing runs the ROS callbacks (model runs) and the sends in turn.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <ros/ros.h>
#include <sensor_msgs/PointCloud2.h>

#include "terrain_net_app/terrain_model.h"

namespace heightMap {

constexpr size_t kModelInputs = 187;
constexpr size_t kModelOutputs = 64;
constexpr uint32_t kTerrainCode = 777;
constexpr uint16_t kMotionHostPort = 43893;
// No cloud for this long: the model's output is stale and no longer sent.
constexpr double kStaleAfter = 1.0;

// The model's input from the cloud's heights in cloud order: the first 187 heights (a NaN counts as
// no height), each clamped to [-1.44, 2.56], then (v - 0.56) * 5 for every slot, so an empty slot
// gives -2.8.
void EncodeHeights(const std::vector<float>& heights, std::array<float, kModelInputs>* input);

class HeightMap {
 public:
  // Opens the socket to the motion host, subscribes, loads the model from the bundle's fixed path
  // and warms it up. Ready() tells whether the model is usable; the reason is on standard error.
  HeightMap(const std::string& address, uint16_t port);
  ~HeightMap();

  bool Ready() const { return ready_; }
  void DataProcess(const sensor_msgs::PointCloud2::ConstPtr& cloud);
  void HeightMapSenderProcessing();
  void DataSendProcess();
  int SendMultiData(uint32_t code, int32_t length, const void* data);

 private:
  bool WarmUp();

  int socket_ = -1;
  sockaddr_in destination_{};
  ros::NodeHandle nodeHandle_, privateHandle_;
  ros::Subscriber subscriber_;
  TerrainModel model_;
  std::array<float, kModelInputs> input_{};
  std::vector<float> output_;
  std::vector<float> payload_;  // 64 values, created at the end of the constructor
  bool ready_ = false;
  bool haveOutput_ = false;   // set by the first model run on a cloud
  double lastRun_ = 0.0;      // ROS time of that run
  double lastCapWarning_ = -1e9;
};

}  // namespace heightMap
