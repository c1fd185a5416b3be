// TerrainModel: the learned terrain model, a TorchScript module run with libtorch. This header
// keeps libtorch out of every other file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace heightMap {

class TerrainModel {
 public:
  TerrainModel();
  ~TerrainModel();

  // Loads the module; false with the loader's error text.
  bool load(const std::string& path, std::string* error);
  // One forward pass on a (1, count) float32 tensor over input (shared, not copied). Fills out with
  // the output's values in memory order; false with a reason for a failed run or an output that is
  // not one float32 tensor.
  bool run(float* input, size_t count, std::vector<float>* out, std::string* error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace heightMap
