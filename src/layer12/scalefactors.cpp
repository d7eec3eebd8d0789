/*
 * Turns filterbank output into scalefactor indices, then into the multipliers the quantizer uses.
 * The filterbank stages reduce the samples to one peak index per entry and part, in scf_index. The
 * selection stages read alloc_index, so they must run after the allocation; they rewrite scf_index
 * in place and derive scf_mult from it. Joint mode then replaces the channel-0 samples and
 * multipliers from the bound upwards.
 */
#include "layer12/scalefactors.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace velqa::layer12 {
namespace {

// The standard's Layer II transmission patterns.
constexpr ScfsiPattern P(int32_t a, int32_t b, int32_t c, int32_t scfsi) {
  return ScfsiPattern{{a, b, c}, scfsi};
}
constexpr ScfsiPattern MAX2 = P(MAX_SOURCE, MAX_SOURCE, MAX_SOURCE, 2);

// Scalefactor indices of entries first, first + step, ... < end for the three parts.
void scalefactors_of_entries(const Layer12History& history, Layer12Scratch& scratch, int32_t end,
                             int32_t step) {
  const float* values = history.subbands.values.data();
  for (int32_t p = 0; p < 3; ++p) {
    // Starting from zero, an entry with silent samples ends at index 62.
    std::array<uint32_t, ENTRIES> peak{};
    const float* part = values + SLOT_STRIDE * SLOTS_PER_PART * p;
    for (int32_t t = 0; t < SLOTS_PER_PART; ++t) {
      const float* slot = part + SLOT_STRIDE * t;
      for (int32_t e = 0; e < end; e += step) {
        // Non-negative floats order like their bit patterns.
        const uint32_t bits = std::bit_cast<uint32_t>(slot[e]) & 0x7FFFFFFFu;
        peak[e] = std::max(peak[e], bits);
      }
    }
    for (int32_t e = 0; e < end; e += step)
      scratch.scf_index[e][p] = scalefactor_index_from_bits(peak[e]);
  }
}

void select_entries(Layer12State& s, int32_t end, int32_t step) {
  for (int32_t e = 0; e < end; e += step)
    s.scratch.scfsi[e] =
        select_entry_scalefactors(s.scratch.scf_index[e], s.scratch.alloc_index[e]);
  // Runs after the loop because the multipliers must match the shared indices, not the measured
  // ones.
  fill_multipliers(s.setup, s.scratch, end, step);
}

}  // namespace

void fill_multipliers(const Layer12Setup& setup, Layer12Scratch& scratch, int32_t end,
                      int32_t step) {
  const std::array<float, 64>& recip = *setup.scf_recip;
  for (int32_t e = 0; e < end; e += step)
    for (int32_t p = 0; p < 3; ++p) scratch.scf_mult[e][p] = recip[scratch.scf_index[e][p]];
}

const std::array<ScfsiPattern, 25> SCFSI_PATTERNS = {
    P(0, 1, 2, 0), P(0, 1, 1, 3), P(0, 1, 1, 3), P(0, 2, 2, 3), P(0, 1, 2, 0),
    P(0, 0, 2, 1), P(0, 0, 0, 2), P(0, 0, 0, 2), MAX2,          P(0, 0, 2, 1),
    P(0, 0, 0, 2), P(0, 0, 0, 2), P(0, 0, 0, 2), P(2, 2, 2, 2), P(0, 0, 2, 1),
    P(1, 1, 1, 2), P(1, 1, 1, 2), P(1, 1, 1, 2), P(2, 2, 2, 2), P(0, 1, 2, 0),
    P(0, 1, 2, 0), P(0, 1, 1, 3), P(0, 1, 1, 3), P(0, 2, 2, 3), P(0, 1, 2, 0)};

// A smaller index means a larger scalefactor. Example: {10, 14, 13} has differences -4 and 1,
// classes 0 and 3, so row 3 gives {10, 13, 13} with scfsi 3: the last two parts share one value.
int32_t select_entry_scalefactors(std::array<int32_t, 3>& index, int32_t alloc_index) {
  const int32_t d1 = index[0] - index[1];
  const int32_t d2 = index[1] - index[2];
  if (alloc_index <= 1) {
    // Nothing or the coarsest quantizer: keep the indices, share only equal ones.
    if (d1 == 0 && d2 == 0) return 2;
    if (d1 == 0) return 1;
    if (d2 == 0) return 3;
    return 0;
  }
  const ScfsiPattern& row = SCFSI_PATTERNS[5 * scf_difference_class(d1) + scf_difference_class(d2)];
  const std::array<int32_t, 3> computed = index;
  if (row.source[0] == MAX_SOURCE) {
    // The smallest index is the largest scalefactor, so no part exceeds it: {20, 22, 21} becomes
    // {20, 20, 20}.
    index.fill(std::min({computed[0], computed[1], computed[2]}));
  } else {
    for (int32_t j = 0; j < 3; ++j) index[j] = computed[row.source[j]];
  }
  return row.scfsi;
}

void filterbank_and_scalefactors_stereo(Layer12State& s) {
  s.setup.polyphase(s.history.left.data(), s.history.subbands.layer12_channel(0));
  s.setup.polyphase(s.history.right.data(), s.history.subbands.layer12_channel(1));
  scalefactors_of_entries(s.history, s.scratch, 2 * s.setup.sblimit, 1);
}

void filterbank_and_scalefactors_mono(Layer12State& s) {
  s.setup.polyphase(s.history.left.data(), s.history.subbands.layer12_channel(0));
  // Entries interleave the channels, so the end stays 2 * sblimit and step 2 visits channel 0
  // only.
  scalefactors_of_entries(s.history, s.scratch, 2 * s.setup.sblimit, 2);
}

void select_scalefactors_stereo(Layer12State& s) { select_entries(s, 2 * s.setup.sblimit, 1); }

void select_scalefactors_mono(Layer12State& s) { select_entries(s, 2 * s.setup.sblimit, 2); }

void select_scalefactors_joint(Layer12State& s) {
  // Must come first: it fills scf_mult for every entry, and would overwrite the intensity
  // multipliers if run afterwards.
  select_entries(s, 2 * s.setup.sblimit, 1);
  intensity_stereo(s);
}

void intensity_stereo(Layer12State& s) {
  float* values = s.history.subbands.values.data();
  for (int32_t sb = s.setup.bound; sb < s.setup.sblimit; ++sb) {
    for (int32_t p = 0; p < 3; ++p) {
      // The floor keeps the division below finite when the channels are silent or cancel; the
      // multiplier then peaks at about 27.3.
      float peak = INTENSITY_FLOOR;
      for (int32_t t = SLOTS_PER_PART * p; t < SLOTS_PER_PART * (p + 1); ++t) {
        float* pair = values + SLOT_STRIDE * t + 2 * sb;
        const float sum = pair[0] + pair[1];
        // Overwrites the left sample, so a second run on the same samples would add the right
        // channel twice.
        pair[0] = sum;
        peak = std::max(peak, std::fabs(sum));
      }
      // Scales the part's largest sum to at most 0.895.
      s.scratch.scf_mult[2 * sb][p] = INTENSITY_HEADROOM / peak;
    }
  }
}

}  // namespace velqa::layer12
