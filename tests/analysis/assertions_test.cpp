// Builds with assertions (sanitizer builds, -DVELQA_ASSERTS=ON) keep the
// engine's own checks: a broken precondition stops the program there instead
// of reading past an array. Builds that define NDEBUG drop the checks, so
// this program has no test for them.
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "analysis/psy_model.h"

namespace velqa::analysis {
namespace {

#if defined(VELQA_ASSERTS_EXPECTED) || !defined(NDEBUG)
// The model keeps phase histories for two channels; a third one must stop at
// the check in the engine library (which this file does not compile).
TEST(EngineAssertionsDeathTest, ModelStopsAtAThirdChannel) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto model = std::make_unique<PsyModel>();
  psy_setup(*model, 0, 30, 1, -1, 1);
  std::array<float, 1920> history{};
  Layer3Masking masking{};
  EXPECT_DEATH(psy_analyze_layer3(*model, 2, history.data() + 1408, masking),
               "channel == 0 \\|\\| channel == 1");
}
#endif

}  // namespace
}  // namespace velqa::analysis
