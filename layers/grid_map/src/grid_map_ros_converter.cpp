/*
 * Translates between the ROS message and GridMap. Reading builds a separate map step by step,
 * geometry first, and hands it over only after each check has passed. Writing copies the matrices
 * in storage order and sends the start index along, so the circular buffer is never unrolled in
 * either direction.
 */
#include "grid_map/grid_map_ros_converter.h"

#include <cmath>

namespace grid_map {

namespace {

constexpr const char* kColumnIndex = "column_index";
constexpr const char* kRowIndex = "row_index";

// Reads one layer of rows x cols cells; false when its layout or length does not fit.
bool layerFromMessage(const std_msgs::Float32MultiArray& array, const Size& size, Matrix& out) {
  const auto& dims = array.layout.dim;
  if (dims.size() != 2) return false;
  // The labels decide the storage order, and the sizes must then match that order.
  const bool column_major = dims[0].label == kColumnIndex && dims[1].label == kRowIndex;
  const bool row_major = dims[0].label == kRowIndex && dims[1].label == kColumnIndex;
  if (!column_major && !row_major) return false;
  const size_t rows = static_cast<size_t>(size(0));
  const size_t cols = static_cast<size_t>(size(1));
  const size_t outer = column_major ? cols : rows;
  const size_t inner = column_major ? rows : cols;
  if (dims[0].size != outer || dims[1].size != inner) return false;
  const size_t offset = array.layout.data_offset;
  // The first test keeps the unsigned subtraction from wrapping: 6 values with an offset of 7
  // would otherwise give a huge count.
  if (array.data.size() < offset || array.data.size() - offset != rows * cols) return false;
  const float* data = array.data.data() + offset;
  if (column_major) {
    // Assigning the mapped view copies the cells, so the matrix does not depend on the message's
    // lifetime.
    out = Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::ColMajor>>(data, size(0), size(1));
  } else {
    out = Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(data, size(0), size(1));
  }
  return true;
}

std_msgs::MultiArrayDimension dimension(const char* label, size_t size, size_t stride) {
  std_msgs::MultiArrayDimension d;
  d.label = label;
  d.size = static_cast<uint32_t>(size);
  d.stride = static_cast<uint32_t>(stride);
  return d;
}

}  // namespace

bool GridMapRosConverter::fromMessage(const grid_map_msgs::GridMap& message, GridMap& map) {
  const auto& info = message.info;
  GridMap result;
  const Position position(info.pose.position.x, info.pose.position.y);
  // The geometry has to come first: the layer checks use its size, and setGeometry would fill
  // layers with NaN and reset a start index set earlier.
  if (!result.setGeometry(Length(info.length_x, info.length_y), info.resolution, position)) return false;
  if (message.layers.size() != message.data.size()) return false;
  for (size_t i = 0; i < message.layers.size(); ++i) {
    Matrix layer;
    if (!layerFromMessage(message.data[i], result.getSize(), layer)) return false;
    // The matrix already has the map's size here, so this add cannot be refused.
    result.add(message.layers[i], layer);
  }
  // A basic layer that does not exist would make every cell invalid in isValid(index).
  for (const auto& basic : message.basic_layers) {
    if (!result.exists(basic)) return false;
  }
  result.setBasicLayers(message.basic_layers);
  if (!result.setStartIndex(Index(message.outer_start_index, message.inner_start_index))) return false;
  result.setFrameId(info.header.frame_id);
  result.setTimestamp(info.header.stamp.toNSec());
  // The caller's map is touched only here, after the last possible failure.
  map = std::move(result);
  return true;
}

void GridMapRosConverter::toMessage(const GridMap& map, grid_map_msgs::GridMap& message) {
  // Starting from an empty message matters when the caller reuses one, since the layers below are
  // appended to its data.
  message = grid_map_msgs::GridMap();
  auto& info = message.info;
  info.header.frame_id = map.getFrameId();
  info.header.stamp.fromNSec(map.getTimestamp());
  info.resolution = map.getResolution();
  info.length_x = map.getLength()(0);
  info.length_y = map.getLength()(1);
  info.pose.position.x = map.getPosition()(0);
  info.pose.position.y = map.getPosition()(1);
  // Together with the zero x, y and z this is the identity rotation; all four at zero would be no
  // rotation at all.
  info.pose.orientation.w = 1.0;
  message.layers = map.getLayers();
  message.basic_layers = map.getBasicLayers();
  const size_t rows = static_cast<size_t>(map.getSize()(0));
  const size_t cols = static_cast<size_t>(map.getSize()(1));
  // Walking the same list that was copied into message.layers keeps data[i] paired with layers[i].
  for (const auto& layer : map.getLayers()) {
    std_msgs::Float32MultiArray array;
    // The outer stride counts the whole layer, the inner one a single column: a 5 x 4 map gets 20
    // and 5.
    array.layout.dim.push_back(dimension(kColumnIndex, cols, rows * cols));
    array.layout.dim.push_back(dimension(kRowIndex, rows, rows));
    const Matrix& data = map.get(layer);  // Eigen's default storage is column-major
    array.data.assign(data.data(), data.data() + data.size());
    message.data.push_back(std::move(array));
  }
  message.outer_start_index = static_cast<uint16_t>(map.getStartIndex()(0));
  message.inner_start_index = static_cast<uint16_t>(map.getStartIndex()(1));
}

}  // namespace grid_map
