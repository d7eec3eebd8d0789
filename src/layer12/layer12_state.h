// Per-stream state of the Layer I/II coder (placeholder until the coder lands).
#pragma once

namespace velqa::layer12 {
struct Layer12State {};
}  // namespace velqa::layer12
