// Layer I/II quality coder set-up: its state, the frame budgets by joint
// bound, and its stages in the stream's slots.
#include <algorithm>
#include <memory>

#include "layer12/quality/quality_coder.h"

namespace velqa::layer12::quality {
namespace {

constexpr int32_t HEADER_BITS = 32;
constexpr int32_t BITS_PER_BYTE = 8;

// Allocation field bits of one channel's subbands 0 .. end - 1.
int32_t field_bits(const Layer12Setup& setup, int32_t end) {
  if (!setup.layer2) return LAYER1_ALLOC_BITS * std::min(end, SUBBANDS);
  int32_t bits = 0;
  for (int32_t sb = 0; sb < std::min(end, setup.table_sblimit); ++sb)
    bits += alloc_field_bits(setup.subband_class[sb]);
  return bits;
}

// Bits for samples and scalefactors of an unpadded frame (one of three in
// Layer I) whose intensity starts at each bound; a bound of sblimit or more
// codes no intensity.
void set_frame_budgets(Layer12State& s) {
  const int32_t total = BITS_PER_BYTE * s.history.padding.frame_bytes - HEADER_BITS -
                        common::crc_bits(s.setup.params);
  const int32_t all = field_bits(s.setup, SUBBANDS);
  std::array<int32_t, QUALITY_BOUNDS>& budget = s.quality->setup.frame_budget;
  for (int32_t bound = 0; bound < QUALITY_BOUNDS; ++bound) {
    if (s.setup.mode == MONO_MODE) {
      budget[bound] = total - all;
    } else if (bound >= s.setup.sblimit) {
      budget[bound] = total - 2 * all;
    } else {
      budget[bound] = total - all - field_bits(s.setup, bound);
    }
  }
}

}  // namespace

void QualityStateDeleter::operator()(QualityState* q) const noexcept { delete q; }

void quality_setup(Layer12State& s) {
  s.quality.reset(new QualityState());
  QualitySetup& q = s.quality->setup;
  q.joint_allowed = s.setup.mode == JOINT_MODE ? 1 : 0;
  q.min_bound = s.setup.bound;
  q.header3_base = static_cast<uint8_t>(s.layout.header[3] & ~HEADER3_MODE_FIELDS);
  set_frame_budgets(s);
  s.setup.allocation_stage = quality_allocation_stage;
  if (!s.setup.layer2) s.setup.layer1_frame_stage = quality_layer1_frame_stage;
}

}  // namespace velqa::layer12::quality
