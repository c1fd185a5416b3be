// The model input built from a cloud's heights.
#include <cmath>

#include <gtest/gtest.h>

#include "terrain_net_app/height_map.h"

using heightMap::EncodeHeights;
using heightMap::kModelInputs;

// Slots 0 and 1 lie beyond the limits and 5 and 6 exactly on them, so both pairs give 10 and -10.
TEST(EncodeHeights, ClampsNormalisesAndLeavesMissingSlotsEmpty) {
  std::array<float, kModelInputs> input;
  EncodeHeights({3.0f, -2.0f, 0.76f, 0.56f, NAN, 2.56f, -1.44f}, &input);
  EXPECT_FLOAT_EQ(input[0], 10.0f);
  EXPECT_FLOAT_EQ(input[1], -10.0f);
  // 0.76 - 0.56 is inexact in float, and the factor 5 enlarges the error.
  EXPECT_NEAR(input[2], 1.0f, 1e-6);
  EXPECT_FLOAT_EQ(input[3], 0.0f);
  EXPECT_FLOAT_EQ(input[4], -2.8f) << "a NaN height counts as no height";
  EXPECT_FLOAT_EQ(input[5], 10.0f);
  EXPECT_FLOAT_EQ(input[6], -10.0f);
  for (size_t k = 7; k < kModelInputs; ++k) EXPECT_FLOAT_EQ(input[k], -2.8f) << k;
}

// Index 186 is the last slot used; the 3.0 at index 187 must have no effect.
TEST(EncodeHeights, TakesTheFirst187HeightsOfALargerCloud) {
  std::vector<float> heights(300, 0.56f);
  heights[186] = 0.76f;
  heights[187] = 3.0f;
  std::array<float, kModelInputs> input;
  EncodeHeights(heights, &input);
  EXPECT_NEAR(input[186], 1.0f, 1e-6);
  EXPECT_FLOAT_EQ(input[0], 0.0f);
  // Reusing the filled array shows that an empty cloud clears earlier values.
  EncodeHeights({}, &input);
  EXPECT_FLOAT_EQ(input[0], -2.8f);
}
