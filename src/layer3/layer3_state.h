// Per-stream state of the Layer III coder (placeholder until the coder lands).
#pragma once

namespace velqa::layer3 {
struct Layer3State {};
}  // namespace velqa::layer3
