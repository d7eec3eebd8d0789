#include "layer12/bit_allocation.h"

#include <algorithm>

namespace velqa::layer12 {
namespace {

constexpr int32_t FIRST_WINDOW = 200;
// Metric of an entry that is not transmitted (the channel-1 entries of the
// intensity subbands): above any threshold a sweep can reach.
constexpr int32_t PARKED = NOTHING_TO_CODE;
static_assert(PARKED > DROPPED_OUT + FIRST_WINDOW);
constexpr int32_t PASS0_FIRST_STEP_BITS = 80;  // Layer II, scfsi not yet known
constexpr int32_t PASS0_INTENSITY_FIRST_STEP_BITS =
    100;  // 60 sample bits, two scfsi + scalefactor sets
constexpr int32_t LAYER1_INTENSITY_FIRST_STEP_BITS = 36;  // 24 sample bits, two scalefactors

// Model positions in the ChannelBuffer: the middle of the call's analysis
// span (one pass), the middles of its two halves (two passes).
constexpr int32_t CENTRE_ONE_PASS = 832;
constexpr int32_t CENTRE_FIRST_HALF = 1120;
constexpr int32_t CENTRE_SECOND_HALF = 544;

void levels_into(const Layer12Setup& setup, Layer12Scratch& scratch,
                 std::array<int32_t, ENTRIES>& out) {
  const int32_t step = setup.entry_step;
  for (int32_t e = 0; e < 2 * setup.sblimit; e += step) {
    const std::array<int32_t, 3>& idx = scratch.scf_index[e];
    out[e] = scalefactor_level(std::min({idx[0], idx[1], idx[2]}));
  }
}

void analyze(Layer12State& s, int32_t channel, int32_t centre, std::array<int32_t, ENTRIES>& out) {
  const input::ChannelBuffer& buffer = channel == 0 ? s.history.left : s.history.right;
  analysis::psy_analyze_layer12(s.history.psy, channel, buffer.data() + centre, out.data(),
                                s.scratch.scf_level.data());
}

void two_pass(Layer12State& s, int32_t channels) {
  levels_into(s.setup, s.scratch, s.scratch.scf_level);
  for (int32_t ch = 0; ch < channels; ++ch) {
    analyze(s, ch, CENTRE_FIRST_HALF, s.scratch.neg_smr);
    analyze(s, ch, CENTRE_SECOND_HALF, s.scratch.neg_smr_2);
  }
  for (int32_t e = 0; e < 2 * MAX_CODED_SUBBANDS; ++e)
    s.scratch.neg_smr[e] = std::min(s.scratch.neg_smr[e], s.scratch.neg_smr_2[e]);
}

// The water-filling of range r with the stream's kernel (water_fill.h).
void water_fill(Layer12State& s, EntryRange r, int32_t& bits_left, int32_t window, bool mono_stop) {
  const FillEntries w = {s.scratch.neg_smr.data(), s.scratch.alloc_index.data(),
                         &s.history.alloc_steps};
  s.setup.kernels->water_fill(w, r, bits_left, window, mono_stop);
}

// Pass 0 of one budget: fresh allocation at the provisional first-step cost.
void pass0(Layer12State& s, EntryRange r, int32_t& bits_left, bool mono_stop) {
  for (int32_t e = r.first; e < r.end; e += r.step) {
    s.scratch.alloc_index[e] = 0;
    if (s.setup.layer2) s.history.alloc_steps[e][0].cost = PASS0_FIRST_STEP_BITS;
  }
  bits_left = s.setup.frame_bits;
  water_fill(s, r, bits_left, FIRST_WINDOW, mono_stop);
}

// Pass 1 of one budget (Layer II): the first step's true cost by scfsi, the
// difference refunded to entries that already took it, then more sweeps.
void pass1(Layer12State& s, EntryRange r, int32_t& bits_left, bool mono_stop) {
  for (int32_t e = r.first; e < r.end; e += r.step) {
    const int32_t true_cost = SCF_BITS_BY_SCFSI[s.scratch.scfsi[e]];
    if (s.scratch.alloc_index[e] > 0) bits_left += PASS0_FIRST_STEP_BITS - true_cost;
    s.history.alloc_steps[e][0].cost = true_cost;
  }
  water_fill(s, r, bits_left, WINDOW, mono_stop);
}

void allocate_range(Layer12State& s, int32_t pass, EntryRange r, int32_t& bits_left,
                    bool mono_stop) {
  if (pass == 0) {
    std::fill(s.scratch.alloc_index.begin(), s.scratch.alloc_index.end(), 0);
    pass0(s, r, bits_left, mono_stop);
  } else if (s.setup.layer2) {
    pass1(s, r, bits_left, mono_stop);
  }
}

void joint_pass0(Layer12State& s) {
  // An intensity subband is allocated once, in its channel-0 entry, with the
  // more demanding of its two channels' values. Its channel-1 entry is never
  // transmitted: it is parked above every sweep's reach (a window ends at
  // most FIRST_WINDOW above DROPPED_OUT), so it can never take a step.
  for (int32_t sb = s.setup.coded_bound; sb < s.setup.sblimit; ++sb) {
    s.scratch.neg_smr[2 * sb] = std::min(s.scratch.neg_smr[2 * sb], s.scratch.neg_smr[2 * sb + 1]);
    s.scratch.neg_smr[2 * sb + 1] = PARKED;
  }
  std::fill(s.scratch.alloc_index.begin(), s.scratch.alloc_index.end(), 0);
  const int32_t split = 2 * s.setup.coded_bound;
  const int32_t end = 2 * s.setup.sblimit;
  for (int32_t e = 0; e < end; ++e) {
    if (s.setup.layer2) {
      s.history.alloc_steps[e][0].cost =
          (e >= split && (e & 1) == 0) ? PASS0_INTENSITY_FIRST_STEP_BITS : PASS0_FIRST_STEP_BITS;
    } else if (e >= split && (e & 1) == 0) {
      s.history.alloc_steps[e][0].cost = LAYER1_INTENSITY_FIRST_STEP_BITS;
    }
  }
  s.scratch.bits_left[0] = s.setup.frame_bits;
  water_fill(s, {0, end, 1}, s.scratch.bits_left[0], FIRST_WINDOW, false);
}

void joint_pass1(Layer12State& s) {
  const int32_t split = 2 * s.setup.coded_bound;
  for (int32_t e = 0; e < split; ++e) {
    const int32_t true_cost = SCF_BITS_BY_SCFSI[s.scratch.scfsi[e]];
    if (s.scratch.alloc_index[e] > 0) s.scratch.bits_left[0] += PASS0_FIRST_STEP_BITS - true_cost;
    s.history.alloc_steps[e][0].cost = true_cost;
  }
  for (int32_t e = split; e < 2 * s.setup.sblimit; e += 2) {
    const int32_t true_cost =
        SCF_BITS_BY_SCFSI[s.scratch.scfsi[e]] + SCF_BITS_BY_SCFSI[s.scratch.scfsi[e + 1]] - 60;
    if (s.scratch.alloc_index[e] > 0)
      s.scratch.bits_left[0] += PASS0_INTENSITY_FIRST_STEP_BITS - true_cost;
    s.history.alloc_steps[e][0].cost = true_cost;
  }
  water_fill(s, {0, 2 * s.setup.sblimit, 1}, s.scratch.bits_left[0], WINDOW, false);
}

}  // namespace

void model_scalefactors_only(Layer12State& s) {
  levels_into(s.setup, s.scratch, s.scratch.neg_smr);
}

void model_one_pass_mono(Layer12State& s) {
  levels_into(s.setup, s.scratch, s.scratch.scf_level);
  analyze(s, 0, CENTRE_ONE_PASS, s.scratch.neg_smr);
}

void model_one_pass_stereo(Layer12State& s) {
  levels_into(s.setup, s.scratch, s.scratch.scf_level);
  analyze(s, 0, CENTRE_ONE_PASS, s.scratch.neg_smr);
  analyze(s, 1, CENTRE_ONE_PASS, s.scratch.neg_smr);
}

void model_two_pass_mono(Layer12State& s) { two_pass(s, 1); }

void model_two_pass_stereo(Layer12State& s) { two_pass(s, 2); }

void apply_hf_penalty(const Layer12Setup& setup, Layer12Scratch& scratch) {
  // Mono touches channel-0 entries only: the others are never rewritten by
  // the model and would otherwise grow without bound from call to call.
  // (hf_penalty_start is even, so the stride keeps to channel 0.)
  const int32_t step = setup.entry_step;
  for (int32_t e = setup.hf_penalty_start; e < 2 * setup.sblimit; e += step)
    scratch.neg_smr[e] += setup.hf_penalty[e];
}

void apply_low_rate_factor(const Layer12Setup& setup, Layer12Scratch& scratch) {
  if (!(setup.low_rate_factor < 1.0f)) return;
  for (int32_t e = 0; e < 2 * setup.sblimit; ++e) {
    if (scratch.neg_smr[e] < 0)
      scratch.neg_smr[e] =
          static_cast<int32_t>(static_cast<float>(scratch.neg_smr[e]) * setup.low_rate_factor);
  }
}

void allocate_stereo(Layer12State& s, int32_t pass) {
  allocate_range(s, pass, {0, 2 * s.setup.sblimit, 1}, s.scratch.bits_left[0], false);
}

void allocate_mono(Layer12State& s, int32_t pass) {
  allocate_range(s, pass, {0, 2 * s.setup.sblimit, 2}, s.scratch.bits_left[0], true);
}

void allocate_dual(Layer12State& s, int32_t pass) {
  if (pass == 0) {
    std::fill(s.scratch.alloc_index.begin(), s.scratch.alloc_index.end(), 0);
    pass0(s, {0, 2 * s.setup.sblimit, 2}, s.scratch.bits_left[0], false);
    pass0(s, {1, 2 * s.setup.sblimit, 2}, s.scratch.bits_left[1], false);
  } else if (s.setup.layer2) {
    pass1(s, {0, 2 * s.setup.sblimit, 2}, s.scratch.bits_left[0], false);
    pass1(s, {1, 2 * s.setup.sblimit, 2}, s.scratch.bits_left[1], false);
  }
}

void allocate_joint(Layer12State& s, int32_t pass) {
  if (pass == 0) {
    joint_pass0(s);
  } else if (s.setup.layer2) {
    joint_pass1(s);
  }
}

}  // namespace velqa::layer12
