// GridMap: a rectangular grid of square cells centred on a position, holding one float matrix
// per named layer.
//
// Frame convention (the one grid_map_msgs/GridMap carries): the map's x axis runs along the
// matrix rows and its y axis along the columns, both backwards: cell (0, 0) of the unwrapped
// grid is the corner cell with the largest x and the largest y. Storage is a circular buffer:
// the start index names the storage cell that holds unwrapped cell (0, 0), so a map can be
// moved by changing the start index instead of copying the matrices.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include <Eigen/Core>

namespace grid_map {

using Matrix = Eigen::MatrixXf;
using DataType = Matrix::Scalar;
using Position = Eigen::Vector2d;
using Position3 = Eigen::Vector3d;
using Length = Eigen::Array2d;
using Index = Eigen::Array2i;
using Size = Eigen::Array2i;
using Time = uint64_t;  // nanoseconds

class GridMap {
 public:
  GridMap();
  // A map with these layers, each created empty (sized by setGeometry).
  explicit GridMap(const std::vector<std::string>& layers);

  // Sets the size from length / resolution (rounded to whole cells; the length is then adjusted
  // to the whole cells), the centre position, resets the start index and fills every layer with
  // NaN. Returns false, leaving the map unchanged, for a non-positive or non-finite resolution or
  // length.
  bool setGeometry(const Length& length, double resolution, const Position& position = Position::Zero());

  // Adds a layer filled with value, or replaces an existing one.
  void add(const std::string& layer, DataType value = kNaN);
  // Adds or replaces a layer with this matrix; false (map unchanged) when its size is not the map's.
  bool add(const std::string& layer, const Matrix& data);
  bool exists(const std::string& layer) const;
  // The layer's matrix; throws std::out_of_range for a layer that does not exist.
  const Matrix& get(const std::string& layer) const;
  Matrix& get(const std::string& layer);
  const Matrix& operator[](const std::string& layer) const { return get(layer); }
  Matrix& operator[](const std::string& layer) { return get(layer); }
  bool erase(const std::string& layer);
  const std::vector<std::string>& getLayers() const { return layers_; }

  // Layers whose cells must all be valid for the cell to count as valid (isValid without layer).
  void setBasicLayers(const std::vector<std::string>& layers) { basic_layers_ = layers; }
  const std::vector<std::string>& getBasicLayers() const { return basic_layers_; }

  // Value of a layer at a storage index (throws std::out_of_range for a missing layer).
  DataType& at(const std::string& layer, const Index& index);
  DataType at(const std::string& layer, const Index& index) const;
  // True when the cell of this storage index holds a finite value in the layer (or, without a
  // layer, in every basic layer, or every layer when there are no basic layers).
  bool isValid(const Index& index, const std::string& layer) const;
  bool isValid(const Index& index) const;

  // Centre of the cell at a storage index, in the map's frame. False for an index outside the map.
  bool getPosition(const Index& index, Position& position) const;
  // The cell's centre with the layer's value as z; false outside the map or for an invalid cell.
  bool getPosition3(const std::string& layer, const Index& index, Position3& position) const;
  // Storage index of the cell containing a position; false when the position is outside the map.
  bool getIndex(const Position& position, Index& index) const;
  bool isInside(const Position& position) const;

  // Circular buffer indexing between storage and unwrapped indices.
  Index getUnwrappedIndex(const Index& buffer_index) const;
  Index getBufferIndex(const Index& unwrapped_index) const;
  bool checkIndex(const Index& index) const;

  void setPosition(const Position& position) { position_ = position; }
  const Position& getPosition() const { return position_; }
  const Length& getLength() const { return length_; }
  double getResolution() const { return resolution_; }
  const Size& getSize() const { return size_; }
  // Sets where unwrapped cell (0, 0) is stored; false (unchanged) for an index outside the map.
  bool setStartIndex(const Index& start);
  const Index& getStartIndex() const { return start_index_; }
  bool isDefaultStartIndex() const { return (start_index_ == 0).all(); }

  void setFrameId(const std::string& frame_id) { frame_id_ = frame_id; }
  const std::string& getFrameId() const { return frame_id_; }
  void setTimestamp(Time stamp) { timestamp_ = stamp; }
  Time getTimestamp() const { return timestamp_; }

  static constexpr DataType kNaN = std::numeric_limits<DataType>::quiet_NaN();

 private:
  std::vector<std::string> layers_;
  std::vector<std::string> basic_layers_;
  std::unordered_map<std::string, Matrix> data_;
  Length length_{Length::Zero()};
  double resolution_{0.0};
  Position position_{Position::Zero()};
  Size size_{Size::Zero()};
  Index start_index_{Index::Zero()};
  std::string frame_id_;
  Time timestamp_{0};
};

}  // namespace grid_map
