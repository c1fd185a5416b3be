/*
 * Implements the layered grid. setGeometry fixes the cell counts, and add accepts only matrices of
 * that size, so the matrices and the size agree. Layer names are held twice, as an ordered list
 * and as the keys of the matrix map, and add and erase update both. Position lookups work in
 * unwrapped indices and pass through the start index to reach storage cells. A map without a
 * geometry has zero cells, so index and position queries return false on it.
 */
#include "grid_map/grid_map.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace grid_map {

namespace {

// Non-negative remainder, so negative offsets wrap around the buffer.
int wrap(int value, int size) {
  // The remainder takes the sign of value in C++: -1 % 4 is -1, which the next line turns into 3.
  const int r = value % size;
  return r < 0 ? r + size : r;
}

// Bound on the cells along one side, so a size always fits an int.
constexpr double kMaxCellsPerSide = 1e8;

}  // namespace

GridMap::GridMap() = default;

GridMap::GridMap(const std::vector<std::string>& layers) {
  for (const auto& layer : layers) add(layer);
}

bool GridMap::setGeometry(const Length& length, double resolution, const Position& position) {
  // The comparisons are negated so that NaN, which fails each of them, is rejected too. The cell
  // bound is tested before the cast below, because casting a double outside the range of int is
  // undefined.
  if (!(resolution > 0.0) || !std::isfinite(resolution) || !(length > 0.0).all() || !length.isFinite().all() ||
      !position.allFinite() || !((length / resolution) < kMaxCellsPerSide).all()) {
    return false;
  }
  const Size size((length / resolution).round().cast<int>());
  // A length under half a cell rounds to zero cells. Nothing has been written yet, so the old
  // geometry survives.
  if (!(size > 0).all()) return false;
  size_ = size;
  resolution_ = resolution;
  length_ = size_.cast<double>() * resolution_;
  position_ = position;
  start_index_.setZero();
  // setConstant with dimensions also resizes, so layers added before the geometry get their cells
  // here.
  for (auto& entry : data_) entry.second.setConstant(size_(0), size_(1), kNaN);
  return true;
}

void GridMap::add(const std::string& layer, DataType value) {
  add(layer, Matrix::Constant(size_(0), size_(1), value));
}

bool GridMap::add(const std::string& layer, const Matrix& data) {
  if (data.rows() != size_(0) || data.cols() != size_(1)) return false;
  // Replacing a layer keeps its place in the list and adds no second name.
  if (!exists(layer)) layers_.push_back(layer);
  data_[layer] = data;
  return true;
}

bool GridMap::exists(const std::string& layer) const { return data_.count(layer) != 0; }

const Matrix& GridMap::get(const std::string& layer) const {
  const auto it = data_.find(layer);
  if (it == data_.end()) throw std::out_of_range("GridMap has no layer '" + layer + "'");
  return it->second;
}

Matrix& GridMap::get(const std::string& layer) {
  return const_cast<Matrix&>(static_cast<const GridMap&>(*this).get(layer));
}

bool GridMap::erase(const std::string& layer) {
  if (data_.erase(layer) == 0) return false;
  layers_.erase(std::remove(layers_.begin(), layers_.end(), layer), layers_.end());
  // A basic layer left behind without a matrix would make isValid(index) false for every cell.
  basic_layers_.erase(std::remove(basic_layers_.begin(), basic_layers_.end(), layer), basic_layers_.end());
  return true;
}

DataType& GridMap::at(const std::string& layer, const Index& index) { return get(layer)(index(0), index(1)); }

DataType GridMap::at(const std::string& layer, const Index& index) const { return get(layer)(index(0), index(1)); }

bool GridMap::isValid(const Index& index, const std::string& layer) const {
  // The index is checked first because at does no range check of its own.
  if (!checkIndex(index) || !exists(layer)) return false;
  return std::isfinite(at(layer, index));
}

bool GridMap::isValid(const Index& index) const {
  const auto& layers = basic_layers_.empty() ? layers_ : basic_layers_;
  if (layers.empty()) return false;
  return std::all_of(layers.begin(), layers.end(), [&](const std::string& l) { return isValid(index, l); });
}

bool GridMap::checkIndex(const Index& index) const { return (index >= 0).all() && (index < size_).all(); }

Index GridMap::getUnwrappedIndex(const Index& buffer_index) const {
  return Index(wrap(buffer_index(0) - start_index_(0), size_(0)), wrap(buffer_index(1) - start_index_(1), size_(1)));
}

Index GridMap::getBufferIndex(const Index& unwrapped_index) const {
  return Index(wrap(unwrapped_index(0) + start_index_(0), size_(0)),
               wrap(unwrapped_index(1) + start_index_(1), size_(1)));
}

bool GridMap::getPosition(const Index& index, Position& position) const {
  if (!checkIndex(index)) return false;
  const Eigen::Array2d unwrapped = getUnwrappedIndex(index).cast<double>();
  const Eigen::Array2d corner = position_.array() + 0.5 * length_;  // largest x, largest y
  // The half cell leads from the cell's edge to its centre: with centre 10, length 2 and
  // resolution 0.5, row 0 gives 11 - 0.25 = 10.75.
  position = (corner - (unwrapped + 0.5) * resolution_).matrix();
  return true;
}

bool GridMap::getPosition3(const std::string& layer, const Index& index, Position3& position) const {
  if (!isValid(index, layer)) return false;
  Position planar;
  getPosition(index, planar);
  position << planar, static_cast<double>(at(layer, index));
  return true;
}

bool GridMap::getIndex(const Position& position, Index& index) const {
  if (!isInside(position)) return false;
  const Eigen::Array2d corner = position_.array() + 0.5 * length_;
  Index unwrapped = ((corner - position.array()) / resolution_).floor().cast<int>();
  unwrapped = unwrapped.min(size_ - 1).max(0);  // a position on the far edge belongs to the last cell
  index = getBufferIndex(unwrapped);
  return true;
}

bool GridMap::isInside(const Position& position) const {
  // Without this test a map of zero length would count its own centre as inside.
  if (!(size_ > 0).all()) return false;
  const Eigen::Array2d offset = (position - position_).array().abs();
  return (offset <= 0.5 * length_).all();
}

bool GridMap::setStartIndex(const Index& start) {
  if (!checkIndex(start)) return false;
  start_index_ = start;
  return true;
}

}  // namespace grid_map
