// The downmix rule of more than two channels: the gains each speaker gets.
#include "frontend/sndfile_reader.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <vector>

namespace velqa::frontend {
namespace {

// One over the square root of two, a gain of about -3 dB.
constexpr float S = 0.70710678f;

TEST(DownmixGains, BySpeakerScaledNotToClip) {
  struct Case {
    const char* name;
    int32_t channels;
    // One entry per channel, in the order of the samples; empty means the file carries no map.
    std::vector<int32_t> speakers;
    // Index 0 is the share in the left output, index 1 in the right. The LFE channel goes to
    // neither.
    std::vector<std::array<float, 2>> before_scaling;  // gains before the common scale
  };
  const std::vector<Case> cases = {
      {"5.1 in WAVE order", 6, {}, {{1, 0}, {0, 1}, {S, S}, {0, 0}, {S, 0}, {0, S}}},
      {"5.1 with side surrounds",
       6,
       {SF_CHANNEL_MAP_FRONT_LEFT, SF_CHANNEL_MAP_FRONT_RIGHT, SF_CHANNEL_MAP_FRONT_CENTER,
        SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT},
       {{1, 0}, {0, 1}, {S, S}, {0, 0}, {S, 0}, {0, S}}},
      {"7.1 in WAVE order",
       8,
       {},
       {{1, 0}, {0, 1}, {S, S}, {0, 0}, {S, 0}, {0, S}, {S, 0}, {0, S}}},
      {"3.0", 3, {}, {{1, 0}, {0, 1}, {S, S}}},
      {"quad", 4, {}, {{1, 0}, {0, 1}, {S, 0}, {0, S}}},
      {"a map in another order",
       4,
       {SF_CHANNEL_MAP_FRONT_CENTER, SF_CHANNEL_MAP_REAR_RIGHT, SF_CHANNEL_MAP_LEFT,
        SF_CHANNEL_MAP_RIGHT},
       {{S, S}, {0, S}, {1, 0}, {0, 1}}},
      {"an unusable map falls back to the WAVE order",
       3,
       {SF_CHANNEL_MAP_INVALID, SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT},
       {{1, 0}, {0, 1}, {S, S}}},
      {"ten channels without a map alternate",
       10,
       {},
       {{1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}, {1, 0}, {0, 1}}},
  };
  for (const Case& c : cases) {
    const std::vector<std::array<float, 2>> gains = downmix_gains(c.channels, c.speakers);
    // The loop below indexes both lists by the same count, so a mismatch has to end the test here.
    ASSERT_EQ(gains.size(), c.before_scaling.size()) << c.name;
    float left = 0.0f;
    float right = 0.0f;
    for (const auto& g : c.before_scaling) {
      left += g[0];
      right += g[1];
    }
    // One factor serves both outputs, taken from the larger sum, so the balance is kept and full
    // scale in every channel just reaches 1. The 1.0 keeps quiet layouts from being raised. For
    // 5.1 each side sums to 1 + S + S = 2.4142, the scale is 0.4142, and the centre gets 0.7071 *
    // 0.4142 = 0.2929.
    const float scale = 1.0f / std::max({left, right, 1.0f});
    for (size_t i = 0; i < gains.size(); ++i) {
      EXPECT_NEAR(gains[i][0], c.before_scaling[i][0] * scale, 1e-6) << c.name << " " << i;
      EXPECT_NEAR(gains[i][1], c.before_scaling[i][1] * scale, 1e-6) << c.name << " " << i;
    }
  }
  // 5.1: the centre at 0.2929 in both outputs.
  EXPECT_NEAR(downmix_gains(6, {})[2][0], 0.29289f, 1e-5);
  // One or two channels need no downmix, which an empty list signals.
  EXPECT_TRUE(downmix_gains(1, {}).empty());
  EXPECT_TRUE(downmix_gains(2, {}).empty());
}

}  // namespace
}  // namespace velqa::frontend
