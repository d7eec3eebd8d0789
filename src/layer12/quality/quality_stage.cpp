// Quality coder allocation stage: scalefactor selection, the frame's joint
// bound (stereo when the bits suffice, else the bound whose allocation leaves
// the least audible noise), intensity, and the allocation that spends the frame.
#include <algorithm>
#include <limits>

#include "layer12/bit_allocation.h"
#include "layer12/frame_packing.h"
#include "layer12/quality/quality_coder.h"
#include "layer12/quality/quality_tuning.h"

namespace velqa::layer12::quality {
namespace {

// The joint bounds a mode extension can name, from the least intensity up.
constexpr std::array<int32_t, 4> JOINT_BOUNDS = {16, 12, 8, 4};
// Mode extension e names the bound 4 (e + 1).
constexpr int32_t BOUND_STEP = 4;
constexpr int32_t BITS_PER_BYTE = 8;

// The frame budget at `bound`, with the padding slot when this frame is
// padded (Layer I frames are allocated one by one, right before they are written).
int32_t frame_budget(const Layer12State& s, int32_t bound) {
  int32_t total = s.quality->setup.frame_budget[std::min(bound, s.setup.sblimit)];
  const bool this_frame = s.setup.layer2 || s.quality->scratch.frame_part != WHOLE_CALL;
  if (this_frame && common::next_frame_will_pad(s.history.padding))
    total += BITS_PER_BYTE * s.history.padding.slot_bytes;
  return total;
}

// The scalefactor stage's indices are 0..MAX_SCALEFACTOR_INDEX already.
void select_all(Layer12State& s) {
  QualityScratch& q = s.quality->scratch;
  const int32_t step = s.setup.entry_step;
  for (int32_t e = 0; e < 2 * s.setup.sblimit; e += step) {
    const std::array<int32_t, 3>& own = s.scratch.scf_index[e];
    if (s.setup.layer2) {
      const ScfSelection sel = select_audible_scalefactors(own);
      q.sel_index[e] = sel.index;
      q.sel_scfsi[e] = sel.scfsi;
      q.sel_loss[e] = sel.loss;
      q.sel_bits[e] = sel.bits;
    } else {
      q.sel_index[e] = own;
      q.sel_scfsi[e] = 0;
      q.sel_loss[e] = 0;
      q.sel_bits[e] = 0;  // Layer I: the scalefactor is in the first step's cost
    }
  }
}

int32_t demand(int32_t neg_smr) {
  if (neg_smr >= DROPPED_OUT || neg_smr <= 0) return neg_smr;
  return neg_smr / TUNING.quiet_divisor;
}

// Demand of entry e in the frame being allocated: a Layer I frame whose part
// lies under the call's loudest part by d scalefactor steps has its noise
// (set by its own scalefactor) that much further under the call's mask.
int32_t frame_demand_of(const Layer12State& s, int32_t e) {
  const int32_t v = s.scratch.neg_smr[e];
  const int32_t part = s.quality->scratch.frame_part;
  if (part == WHOLE_CALL || v >= DROPPED_OUT) return v;
  const std::array<int32_t, 3>& i = s.quality->scratch.sel_index[e];
  return v + SCF_INDEX_STEP * (i[part] - std::min({i[0], i[1], i[2]}));
}

QualityUnit entry_unit(const Layer12State& s, int32_t e) {
  QualityUnit u;
  u.e = e;
  u.row = s.setup.subband_class[e >> 1];
  u.base = demand(frame_demand_of(s, e));
  u.extra = s.quality->scratch.sel_bits[e];
  u.loss = s.quality->scratch.sel_loss[e];
  u.mnr = u.base;
  u.open = u.base < DROPPED_OUT;
  return u;
}

QualityUnit intensity_unit(const Layer12State& s, int32_t sb) {
  QualityUnit u;
  u.e = 2 * sb;
  u.row = s.setup.subband_class[sb];
  u.base = demand(std::min(frame_demand_of(s, 2 * sb), frame_demand_of(s, 2 * sb + 1)));
  // Layer I: the second scalefactor of the intensity subband.
  u.extra = s.setup.layer2 ? s.quality->scratch.is_bits[sb] : SCF_BITS;
  u.loss = s.quality->scratch.is_loss[sb];
  u.mnr = u.base;
  u.open = u.base < DROPPED_OUT;
  u.intensity = true;
  u.image = DROPPED_OUT;
  for (int32_t ch = 0; ch < 2; ++ch) {
    const int32_t v = frame_demand_of(s, 2 * sb + ch);
    if (v < DROPPED_OUT)
      u.image =
          std::min(u.image, v + s.quality->scratch.is_image_gain[sb][ch] + TUNING.image_weight);
  }
  return u;
}

// Units of channels first, first + step (step 1: both) below `bound`, and
// intensity units from it; returns their count.
int32_t build_units(const Layer12State& s, int32_t bound, int32_t first, int32_t step,
                    QualityUnit* units) {
  int32_t n = 0;
  for (int32_t sb = 0; sb < s.setup.sblimit; ++sb) {
    if (sb < bound) {
      for (int32_t e = 2 * sb + first; e < 2 * sb + 2; e += step) units[n++] = entry_unit(s, e);
    } else {
      units[n++] = intensity_unit(s, sb);
    }
  }
  return n;
}

// Noise left by an allocation: the summed shortfall of the units below
// the tuning's enough_mnr and the worst ratio (0.01 dB); an intensity unit counts the
// worse of its noise and its image error.
struct TrialResult {
  int64_t audible = 0;
  int32_t worst = DROPPED_OUT;
};

TrialResult measure(const QualityUnit* units, int32_t n) {
  TrialResult r;
  for (int32_t i = 0; i < n; ++i) {
    if (units[i].base >= DROPPED_OUT) continue;
    const int32_t mnr = units[i].intensity ? std::min(units[i].mnr, units[i].image) : units[i].mnr;
    r.audible += std::max(0, TUNING.enough_mnr - mnr);
    r.worst = std::min(r.worst, mnr);
  }
  return r;
}

// One allocation of the frame with intensity from `bound`, warm-started
// below `start_level`; `level` gets the water level it reached.
TrialResult trial(Layer12State& s, int32_t bound, int32_t start_level, int32_t& level,
                  int32_t& count) {
  QualityUnit* units = s.quality->scratch.units.data();
  count = build_units(s, bound, 0, 1, units);
  allocate_units_from(s.setup, units, count, frame_budget(s, bound), start_level, level);
  return measure(units, count);
}

// The header modes a joint stream's frame may take. Decoders that find a
// stream's start by two frames of one header mode in a row skip every frame
// before the first such pair: so the first STEADY_START_FRAMES frames share
// the first frame's mode (later changes cost those decoders nothing).
enum class ModeRule { kFree, kStereo, kJoint };
constexpr int32_t STEADY_START_FRAMES = 2;

ModeRule mode_rule(const QualityHistory& h) {
  if (h.frames_coded == 0 || h.frames_coded >= STEADY_START_FRAMES) return ModeRule::kFree;
  return h.first_mode == JOINT_MODE ? ModeRule::kJoint : ModeRule::kStereo;
}

// Joint frames: stereo when every unit reaches enough_mnr in it; otherwise
// the bound whose allocation leaves the smallest shortfall, going down from
// stereo while that improves. `rule` may hold the frame to stereo, or to the
// best of the joint bounds.
int32_t choose_bound(Layer12State& s, ModeRule rule) {
  QualityState& q = *s.quality;
  int32_t count = 0;
  int32_t stereo_level = 0;
  const TrialResult stereo =
      trial(s, s.setup.sblimit, q.history.stereo_level - TUNING.warm_margin, stereo_level, count);
  q.history.stereo_level = stereo_level;
  q.scratch.best_count = count;
  if (!q.setup.joint_allowed || rule == ModeRule::kStereo) return s.setup.sblimit;
  if (rule == ModeRule::kFree && stereo.worst >= TUNING.enough_mnr) return s.setup.sblimit;
  if (!q.scratch.intensity_ready) prepare_intensity(s, q.setup.min_bound);
  q.scratch.intensity_ready = 1;
  int32_t best = s.setup.sblimit;
  int64_t best_score =
      rule == ModeRule::kJoint ? std::numeric_limits<int64_t>::max() : stereo.audible;
  q.scratch.best_units = q.scratch.units;
  for (const int32_t b : JOINT_BOUNDS) {
    if (b < q.setup.min_bound || b >= s.setup.sblimit) continue;
    int32_t level = 0;
    const TrialResult r = trial(s, b, stereo_level - TUNING.warm_margin, level, count);
    const int64_t score = r.audible;
    // More intensity only helps while the noise it removes outweighs the
    // image it takes: once the score rises, lower bounds are not tried.
    if (score >= best_score) break;
    best = b;
    best_score = score;
    q.scratch.best_units = q.scratch.units;
    q.scratch.best_count = count;
  }
  q.scratch.units = q.scratch.best_units;
  return best;
}

void write_units(Layer12Scratch& scratch, const QualityUnit* units, int32_t n) {
  for (int32_t i = 0; i < n; ++i) scratch.alloc_index[units[i].e] = units[i].alloc;
}

void set_selection(Layer12State& s, int32_t end_entry) {
  for (int32_t e = 0; e < end_entry; e += s.setup.entry_step) {
    s.scratch.scf_index[e] = s.quality->scratch.sel_index[e];
    s.scratch.scfsi[e] = s.quality->scratch.sel_scfsi[e];
  }
  fill_multipliers(s.setup, s.scratch, end_entry, s.setup.entry_step);
}

// Frame layout and header of the chosen bound.
void set_frame_mode(Layer12State& s, int32_t bound) {
  const QualitySetup& q = s.quality->setup;
  if (!q.joint_allowed) return;
  const bool joint = bound < s.setup.sblimit;
  QualityHistory& h = s.quality->history;
  if (h.frames_coded == 0) h.first_mode = joint ? JOINT_MODE : STEREO_MODE;
  h.frames_coded = std::min(h.frames_coded + 1, STEADY_START_FRAMES);
  const int32_t extension = joint ? bound / BOUND_STEP - 1 : 0;
  s.layout.packing.joint = joint ? 1 : 0;
  s.layout.packing.bound_entries = joint ? 2 * bound : 2 * s.setup.table_sblimit;
  const int32_t mode = joint ? JOINT_MODE : STEREO_MODE;
  s.layout.header[3] = static_cast<uint8_t>(q.header3_base | (mode << HEADER3_MODE_SHIFT) |
                                            (extension << HEADER3_EXTENSION_SHIFT));
}

void allocate_separately(Layer12State& s);

// Allocation, bound and intensity of one frame (parts first .. first + parts - 1).
void allocate_frame(Layer12State& s, int32_t first_part, int32_t parts) {
  if (s.setup.mode == MONO_MODE || s.setup.mode == DUAL_MODE) {
    allocate_separately(s);
    return;
  }
  // choose_bound leaves the chosen trial's units in place.
  const int32_t bound = choose_bound(s, mode_rule(s.quality->history));
  write_units(s.scratch, s.quality->scratch.units.data(), s.quality->scratch.best_count);
  if (bound < s.setup.sblimit) apply_intensity(s, bound, first_part, parts);
  set_frame_mode(s, bound);
}

void allocate_separately(Layer12State& s) {
  QualityUnit* units = s.quality->scratch.units.data();
  const int32_t channels = s.setup.mode == DUAL_MODE ? 2 : 1;
  constexpr int32_t STEP = 2;  // mono and dual: the entries of one channel
  const int32_t budget = frame_budget(s, s.setup.sblimit);
  for (int32_t ch = 0; ch < channels; ++ch) {
    // Dual channels share the frame equally (channel 0 takes an odd bit).
    const int32_t bits = channels == 2 ? (ch == 0 ? budget - budget / 2 : budget / 2) : budget;
    const int32_t n = build_units(s, s.setup.sblimit, ch, STEP, units);
    int32_t& level = s.quality->history.channel_level[ch];
    allocate_units_from(s.setup, units, n, bits, level - TUNING.warm_margin, level);
    write_units(s.scratch, units, n);
  }
}

}  // namespace

void quality_allocation_stage(Layer12State& s) {
  QualityScratch& q = s.quality->scratch;
  select_all(s);
  s.scratch.alloc_index.fill(0);
  set_selection(s, 2 * s.setup.sblimit);
  q.intensity_ready = 0;
  q.frame_part = WHOLE_CALL;
  // Layer I: each of the three frames is allocated before it is written.
  if (!s.setup.layer2) return;
  allocate_frame(s, 0, 3);
}

void quality_layer1_frame_stage(Layer12State& s, int32_t f) {
  s.quality->scratch.frame_part = f;
  s.scratch.alloc_index.fill(0);
  allocate_frame(s, f, 1);
  prepare_entries(s);
}

}  // namespace velqa::layer12::quality
