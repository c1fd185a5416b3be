/*
 * Wraps a TorchScript module so that callers see only plain floats and error texts: load must
 * succeed before run, and libtorch's exceptions become a false return.
 */
#include "terrain_net_app/terrain_model.h"

#include <torch/script.h>

namespace heightMap {

struct TerrainModel::Impl {
  torch::jit::script::Module module;
  std::vector<torch::jit::IValue> arguments;
  at::Tensor output;  // kept until the next run
};

TerrainModel::TerrainModel() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
TerrainModel::~TerrainModel() = default;

bool TerrainModel::load(const std::string& path, std::string* error) {
  try {
    impl_->module = torch::jit::load(path);
    // Puts layers such as dropout and batch normalisation into inference behaviour.
    impl_->module.eval();
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

bool TerrainModel::run(float* input, size_t count, std::vector<float>* out, std::string* error) {
  try {
    torch::NoGradGuard noGrad;
    // Arguments left from the previous run would be passed to forward again.
    impl_->arguments.clear();
    impl_->arguments.emplace_back(torch::from_blob(input, {1, static_cast<int64_t>(count)}, torch::kFloat32));
    const torch::jit::IValue result = impl_->module.forward(impl_->arguments);
    if (!result.isTensor()) {
      *error = "the model returned something other than one tensor";
      return false;
    }
    // A sliced or transposed result can have gaps or another order in memory; contiguous() makes
    // the linear copy of numel() values below valid.
    impl_->output = result.toTensor().contiguous();
    if (impl_->output.scalar_type() != torch::kFloat32) {
      *error = std::string("the model returned ") + c10::toString(impl_->output.scalar_type()) + " values, not float32";
      return false;
    }
    const float* data = impl_->output.data_ptr<float>();
    out->assign(data, data + impl_->output.numel());
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

}  // namespace heightMap
