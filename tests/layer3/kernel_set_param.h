// The Layer III test programs' parameter over every kernel set this machine
// runs: the set's name in a failure message and in the test's name.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "layer3/layer3_kernels.h"

namespace velqa::layer3 {

inline void PrintTo(const Layer3Kernels* k, std::ostream* os) { *os << k->name; }

inline std::string kernel_set_name(const testing::TestParamInfo<const Layer3Kernels*>& info) {
  return info.param->name;
}

}  // namespace velqa::layer3
