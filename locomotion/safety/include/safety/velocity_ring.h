// The last ten odometry velocities (x, y, yaw) and their mean over the filled entries.
#pragma once

#include <array>

namespace safety {

struct Velocity {
  double vx = 0.0;
  double vy = 0.0;
  double vyaw = 0.0;
};

class VelocityRing {
 public:
  static constexpr int kSize = 10;

  void push(const Velocity& v) {
    entries_[index_] = v;
    index_ = (index_ + 1) % kSize;
    if (count_ < kSize) ++count_;
  }
  int count() const { return count_; }
  // Zero while empty.
  Velocity mean() const {
    Velocity m;
    if (count_ == 0) return m;
    for (int i = 0; i < count_; ++i) {
      m.vx += entries_[i].vx;
      m.vy += entries_[i].vy;
      m.vyaw += entries_[i].vyaw;
    }
    m.vx /= count_;
    m.vy /= count_;
    m.vyaw /= count_;
    return m;
  }

 private:
  std::array<Velocity, kSize> entries_{};
  int index_ = 0;
  int count_ = 0;
};

}  // namespace safety
