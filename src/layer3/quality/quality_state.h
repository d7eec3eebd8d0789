// Per-stream state of the Layer III quality coder, created at set-up for
// quality streams only (Layer3State::chosen; reference streams carry none):
// the long-block coder's records, the short-granule coder, block switching,
// the held call, and the hooks only tests set.
#pragma once

#include <array>
#include <cstdint>

#include "analysis/psy_model.h"
#include "input/input_stage.h"
#include "layer3/bitstream.h"
#include "layer3/hybrid_filterbank.h"
#include "layer3/layer3_state.h"
#include "layer3/quality/block_switching.h"
#include "layer3/quality/limiter.h"
#include "layer3/quality/narrow_band.h"
#include "layer3/quality/steps.h"
#include "layer3/quality/switched_granule.h"
#include "layer3/quality/vbr.h"
#include "layer3/quantizer.h"

namespace velqa::layer3 {

// Bands of a long block including band 21 (coded without a scalefactor).
inline constexpr int32_t QUALITY_BANDS = 22;

// What an evaluation of a channel at one offset leaves: kept whole while a
// finer offset is tried, and put back by one assignment.
struct QualityResult {
  std::array<int32_t, QUALITY_BANDS> step{};  // effective step per band (coded bands)
  std::array<int32_t, QUALITY_BANDS> sf{};
  std::array<uint8_t, QUALITY_BANDS> coded{};
  int32_t global_gain = 0;
  int32_t scalefac_scale = 0;
  int32_t preflag = 0;
  int32_t part2_bits = 0;
  int32_t huffman_bits = 0;
  int32_t big_value_bits = 0;  // of huffman_bits, the big-value region's (long blocks)
  int32_t lambda = 0;
  int32_t gain_pick = 0;  // global gain candidate of the last exact choice
  alignas(16) std::array<int32_t, GRANULE_LINES> ix{};
  GranuleInfo info{};
};

// One channel of one granule as the quality loop codes it. block_type is the
// window of the channel (0: long; other block types plug in here and choose
// their own band layout).
struct QualityChannel {
  int32_t block_type = 0;
  int32_t bands = 0;  // coded bands (up to QUALITY_BANDS)
  // Intensity stereo (second channel of a joint-stereo frame only): bands
  // from is_band on carry is_pos as their scalefactor; QUALITY_BANDS: none.
  int32_t is_band = QUALITY_BANDS;
  std::array<int32_t, QUALITY_BANDS> is_pos{};
  int32_t mark_band = -1;  // MPEG-2: band whose first line marks the intensity start
  // Analysis of the granule.
  alignas(16) std::array<float, GRANULE_LINES> xr{};    // |x|
  alignas(16) std::array<float, GRANULE_LINES> xr34{};  // |x|^(3/4)
  SignBytes signs{};
  std::array<float, QUALITY_BANDS> energy{};   // MDCT energy per band
  std::array<float, QUALITY_BANDS> allowed{};  // allowed noise energy per band
  std::array<float, QUALITY_BANDS> peak34{};
  std::array<int32_t, QUALITY_BANDS> step0{};  // step at the allowed noise (may exceed zero_step)
  std::array<int32_t, QUALITY_BANDS> zero_step{};  // smallest step that codes the band as zero
  std::array<int32_t, QUALITY_BANDS> min_step{};   // smallest step whose magnitudes fit the tables
  float top_energy = 0.0f;  // band 21's sum of squares in line order (all 22 bands coded)
  // Side bands of a mid/side frame kept for the stereo image (load_granule),
  // and the coarsest step the offset may give a band: a kept side band's
  // step at its allowed noise (while the stream holds them; see
  // QualityState::hold_side_image), no limit otherwise.
  std::array<uint8_t, QUALITY_BANDS> kept_side{};
  std::array<int32_t, QUALITY_BANDS> cap_step{};
  bool scale_chosen = false;  // scalefac_scale and preflag weighed this granule
  QualityResult result;       // of the last evaluation
};

// The long-block coder's state and the frame loops' stereo and budget
// decisions.
struct QualityState {
  const StepTables* tables = nullptr;
  // The stream's kernels (quality_setup).
  Pow34Fn pow34 = layer3::pow34;
  BandNoiseFn band_noise = band_noise_scalar;
  RootSumFn root_sum = root_sum_scalar;
  int32_t id = 1;
  int32_t joint = 0;                // mid/side allowed (joint stereo)
  int32_t cutoff_line = 0;          // lines from here on are not coded (this frame)
  int32_t own_cutoff_line = 0;      // the stream's own band (cutoff_line unless narrowed)
  int32_t is_band = QUALITY_BANDS;  // first intensity band when the budget is short
  // Kept side bands stay at their allowed noise whatever offset the budget
  // forces (from 64 kbit/s per channel, where no band goes intensity).
  bool hold_side_image = false;
  // Side bands of a source off the centre are coded under their energy
  // (stereo.cpp, side_allowed); off below the tuning's side_image_from_kbps
  // per channel at the MPEG-2 rates.
  bool side_image = true;
  int32_t bands = 0;  // bands covering own_cutoff_line
  // A wide image narrows the band (tuning.h, wide_share_from): the lines at
  // the whole narrowing (own_cutoff_line where the stream keeps its band),
  // the running means of the demands of the pair's louder and quieter
  // principal channels (bits per granule over the own band; negative before
  // the first frame), and the last frame's, which quality_choose_stereo
  // leaves.
  int32_t narrow_cutoff_line = 0;
  float first_demand_mean = -1.0f;
  float second_demand_mean = 0.0f;
  float frame_first_demand = 0.0f;
  float frame_second_demand = 0.0f;
  float frame_side_above = 0.0f;  // the last frame's side demand from is_band on, bits
  std::array<int32_t, QUALITY_BANDS + 1> band_start{};
  std::array<int32_t, QUALITY_BANDS> band_width{};
  // Masking ratios (allowed noise / energy) by band of both granules of a
  // frame, from the model.
  std::array<std::array<std::array<float, QUALITY_BANDS>, 2>, 2> ratio{};  // [granule][channel]
  std::array<QualityChannel, 2> channel{};
  std::array<std::array<float, 18>, 2> slot_energy{};  // last granule's subband slot energies
  std::array<int32_t, 2> guard_slots{};                // slots seen since the stream start (capped)
  float mean_demand = 0.0f;                            // running mean of the granules' demand, bits
  int32_t demand_count = 0;                            // granules averaged, up to 18
  float estimate_scale = 1.0f;                         // exact bits / estimated bits, running mean
  int32_t last_lambda = 0;                             // offset of the last granule coded
  // Post-masking (below QUALITY_TUNING.post_mask_below_kbps per channel):
  // each channel's band energies of the last long granule loaded (left/right).
  bool post_mask = false;
  float post_mask_share = 0.0f;  // share of the last granule's energy (tuning.h)
  std::array<std::array<float, QUALITY_BANDS>, 2> last_energy{};
  // The signal-chosen bandwidth (narrow_band.h) and the cut-off line of the
  // granule loaded last (long or short: both code the same band).
  NarrowBand narrow_band;
  int32_t granule_cutoff_line = 0;
  int32_t frames = 0;
};

// Where the window sequence learns of an attack ahead of granule g (0 or 1
// of the call) of channel ch.
using AttackSourceFn = bool (*)(Layer3State& s, int32_t g, int32_t ch);

// Test-only hooks: tests and the bench tools set them after set-up to reach
// paths the stream would not take by itself; a stream left alone has them
// at their defaults and codes as the coder decides.
struct QualityTestHooks {
  // Replaces the attack detector's findings (a forced pattern, or none at
  // all for a stream of long blocks only); null: the detector decides.
  AttackSourceFn attack_source = nullptr;
  // The Huffman split search prices every split from the lines (its plain
  // twin) instead of from per-band prefix sums: the same stream, slower.
  bool plain_split_search = false;
  // The headroom limiter passes loud input unchanged (for tests that compare
  // the decoded signal with the input itself on full-scale material).
  bool no_headroom = false;
};

struct QualityStream {
  QualityState coder;                              // long granules, stereo and budgets
  SwitchedCoder switched;                          // short granules
  BlockSwitching blocks;                           // attack detector, window sequence, counts
  std::array<ChannelBlockTypes, 2> block_types{};  // [granule of the call] per channel
  // The held call: the input stage fills `ahead`, and the call held there is
  // coded at the next call, when the attack detector can look into the call
  // after it (quality_frame_ahead).
  std::array<input::ChannelBuffer, 2> ahead{};
  bool call_held = false;  // `ahead` holds a call not yet coded
  QualityLimiter limiter;  // headroom on loud input
  VbrControl vbr;          // variable bitrate (vbr.h); off at constant bitrates
  QualityTestHooks test;
};

inline QualityStream& quality_stream(Layer3State& s) { return *s.chosen; }
inline const QualityStream& quality_stream(const Layer3State& s) { return *s.chosen; }

}  // namespace velqa::layer3
