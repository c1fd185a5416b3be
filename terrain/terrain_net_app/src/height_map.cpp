/*
 * Each cloud passes through DataProcess: its z values are encoded into input_, the model runs, and
 * the leading outputs are copied to payload_, which the send loop transmits at its own pace. The
 * callback and the sends share payload_, haveOutput_ and lastRun_ without a lock, because spinOnce
 * runs the callback on the loop's thread. The loop relies on a constructor that ran to its end,
 * since payload_ gets its size only there.
 */
#include "terrain_net_app/height_map.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <sensor_msgs/point_cloud2_iterator.h>

#include "shared/bundle_paths.h"
#include "shared/net_address.h"
#include "shared/peer_records.h"

namespace heightMap {

void EncodeHeights(const std::vector<float>& heights, std::array<float, kModelInputs>* input) {
  // DataProcess reuses one array, so without this a shorter cloud would keep an earlier cloud's
  // heights in its tail.
  input->fill(0.0f);
  const size_t count = std::min(heights.size(), kModelInputs);
  for (size_t k = 0; k < count; ++k) {
    float z = heights[k];
    // NaN fails both range tests below and would otherwise reach the model.
    if (std::isnan(z)) continue;  // no height: the slot stays empty
    // A height of 3.0 becomes 2.56 and then (2.56 - 0.56) * 5 = 10; -2.0 becomes -1.44 and then
    // -10.
    if (z - 0.56f > 2.0f) {
      z = 2.56f;
    } else if (z - 0.56f < -2.0f) {
      z = -1.44f;
    }
    (*input)[k] = z;
  }
  for (float& v : *input) v = (v - 0.56f) * 5.0f;
}

HeightMap::HeightMap(const std::string& address, uint16_t port) : privateHandle_("~") {
  socket_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) perror("robot sender socket creation failed");
  std::string why;
  if (!nimb::ParseIpv4Endpoint(address, port, &destination_, &why)) {
    std::cerr << "terrain_net_app: motion host address \"" << address << "\" unusable: " << why << std::endl;
    return;
  }
  // Clouds arriving during the model load only queue up: callbacks wait for spinOnce in the send
  // loop, when payload_ is already sized.
  subscriber_ = nodeHandle_.subscribe("/height_map_ours", 10, &HeightMap::DataProcess, this,
                                      ros::TransportHints().tcpNoDelay());
  std::string error;
  if (!model_.load(bundle::kTerrainModel, &error)) {
    std::cerr << "error loading backbone model" << std::endl << error << std::endl
              << "terrain_net_app: no usable terrain model at " << bundle::kTerrainModel
              << " (a site file, not part of the software bundle); the node stops" << std::endl;
    return;
  }
  if (!WarmUp()) return;
  payload_.assign(kModelOutputs, 0.0f);
  std::cout << "Hello! HeightMap!" << std::endl;
  ready_ = true;
}

HeightMap::~HeightMap() { subscriber_.shutdown(); }

// TorchScript's first passes are slower while it optimises the graph, so that cost falls here and
// not on the first cloud.
bool HeightMap::WarmUp() {
  std::array<float, kModelInputs> ones;
  for (int i = 0; i < 10; ++i) {
    // Refilled each time because the model's tensor shares this memory and an in-place operation
    // could change it.
    ones.fill(1.0f);
    std::string error;
    if (!model_.run(ones.data(), ones.size(), &output_, &error)) {
      std::cerr << "terrain_net_app: the terrain model at " << bundle::kTerrainModel
                << " does not take a (1, 187) float32 input: " << error << std::endl;
      return false;
    }
    std::cout << "network success !!!!!!!!!!!!!!!: " << std::endl;
  }
  if (output_.size() < kModelOutputs) {
    std::cerr << "terrain_net_app: the terrain model at " << bundle::kTerrainModel << " gives " << output_.size()
              << " output values, at least " << kModelOutputs << " are needed" << std::endl;
    return false;
  }
  return true;
}

void HeightMap::DataProcess(const sensor_msgs::PointCloud2::ConstPtr& cloud) {
  std::vector<float> heights;
  // The iterator throws if the cloud has no "z" field; the cloud is then dropped and the last
  // payload stays in use.
  try {
    heights.reserve(cloud->width * cloud->height);
    for (sensor_msgs::PointCloud2ConstIterator<float> z(*cloud, "z"); z != z.end(); ++z) heights.push_back(*z);
  } catch (const std::exception& e) {
    ROS_ERROR_THROTTLE(10.0, "height map cloud without float32 heights dropped: %s", e.what());
    return;
  }
  const double now = ros::Time::now().toSec();
  if (heights.size() > kModelInputs && now - lastCapWarning_ >= 10.0) {
    lastCapWarning_ = now;
    std::cerr << "height map cloud of " << heights.size() << " points: only the first " << kModelInputs
              << " heights are used" << std::endl;
  }
  EncodeHeights(heights, &input_);
  std::string error;
  // A failed or short run may change output_ but leaves payload_ and lastRun_ alone, so the old
  // values go out until they are stale.
  if (!model_.run(input_.data(), input_.size(), &output_, &error) || output_.size() < kModelOutputs) {
    ROS_ERROR_THROTTLE(10.0, "terrain model run failed (%s); the last output is kept",
                       error.empty() ? "too few output values" : error.c_str());
    return;
  }
  std::copy(output_.begin(), output_.begin() + kModelOutputs, payload_.begin());
  haveOutput_ = true;
  lastRun_ = ros::Time::now().toSec();
}

void HeightMap::HeightMapSenderProcessing() {
  ros::Rate rate(1000);
  double t0 = ros::Time::now().toSec();
  while (ros::ok()) {
    ros::spinOnce();
    const double now = ros::Time::now().toSec();
    if (now - t0 > 0.1) {
      // Restarting from now, not from t0 + 0.1, means a 0.35 s model run delays one send and
      // causes no burst afterwards.
      t0 = now;
      // Nothing goes out before the first model run on a cloud, nor once clouds stopped coming.
      if (haveOutput_ && now - lastRun_ <= kStaleAfter) DataSendProcess();
    }
    rate.sleep();
  }
}

void HeightMap::DataSendProcess() {
  SendMultiData(kTerrainCode, static_cast<int32_t>(kModelOutputs * sizeof(float)), payload_.data());
}

int HeightMap::SendMultiData(uint32_t code, int32_t length, const void* data) {
  // A negative length would turn into a huge size in the casts below.
  if (length < 0) return -1;
  const SendDataStruct head{code, length, 1};
  // Header and values share one buffer because each sendto call makes one datagram; the fields
  // keep this machine's byte order.
  std::vector<char> buffer(sizeof(head) + static_cast<size_t>(length));
  std::memcpy(buffer.data(), &head, sizeof(head));
  std::memcpy(buffer.data() + sizeof(head), data, static_cast<size_t>(length));
  const ssize_t sent = sendto(socket_, buffer.data(), buffer.size(), 0, reinterpret_cast<const sockaddr*>(&destination_),
                              sizeof(destination_));
  if (sent < 0) {
    std::cerr << "Error: Could not send message" << std::endl;
    return -1;
  }
  return static_cast<int>(sent);
}

}  // namespace heightMap
