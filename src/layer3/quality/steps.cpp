#include "layer3/quality/steps.h"

#include "layer3/granule_analysis.h"

namespace velqa::layer3 {

const StepTables& step_tables() {
  static const StepTables tables = [] {
    StepTables t{};
    for (int32_t i = 0; i < STEP_TABLE; ++i) {
      const double s = i - STEP_OFFSET;
      t.inv34[static_cast<size_t>(i)] =
          static_cast<float>(std::exp2(-3.0 * (s - STEP_ORIGIN) / 16.0));
      t.amplitude[static_cast<size_t>(i)] = static_cast<float>(std::exp2((s - STEP_ORIGIN) / 4.0));
    }
    t.pow43 = quantizer_tables().POW43.data();
    return t;
  }();
  return tables;
}

void take_magnitudes(float* xr, SignBytes& signs, float* xr34, Pow34Fn pow34) {
  for (int32_t i = 0; i < GRANULE_LINES; ++i) {
    signs[static_cast<size_t>(i)] = xr[i] < 0.0f ? 1 : 0;
    xr[i] = std::fabs(xr[i]);
  }
  pow34(xr, xr34, GRANULE_LINES);
}

}  // namespace velqa::layer3
