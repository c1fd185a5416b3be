// Writes a small TorchScript terrain model: forward(x) = x[:, 0:N] * scale + 1 with scale 2, so a
// test can predict every output from the input.   make_test_model PATH [N (64)]
#include <cstdlib>
#include <iostream>
#include <string>

#include <torch/script.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: make_test_model PATH [OUTPUTS]\n";
    return 2;
  }
  const int outputs = argc > 2 ? std::atoi(argv[2]) : 64;
  torch::jit::Module module("TerrainTestModel");
  module.register_parameter("scale", torch::full({1}, 2.0f), false);
  module.define("def forward(self, x):\n    return x[:, 0:" + std::to_string(outputs) + "] * self.scale + 1.0\n");
  module.save(argv[1]);
  return 0;
}
