// Layer III quality coder: a rate control of its own beside the reference
// one, chosen at set-up (EncodeConfig::quality). It shares the input stage,
// filterbanks, model, Huffman tables, writers and reservoir ring, and makes
// its own decisions:
//   - bandwidth by bitrate and rate, cut at a line (not a subband);
//   - left/right or mid/side per frame by the bits each needs at the mask,
//     and intensity stereo only where the budget is short (MPEG-1 below 64
//     kbit/s per channel, from a bound that rises with the bitrate);
//   - per band a step that puts the quantization noise at the model's
//     allowed noise, then one offset (lambda, in steps) for the whole
//     granule found by bisection on the bit budget: more bits always lower
//     the noise everywhere, down to the finest step the Huffman tables allow
//     (global_gain may go below the reference floor of 142);
//   - scalefactors, scalefac_scale and preflag chosen per channel to realise
//     those steps with the least waste;
//   - the reservoir spent by demand: a granule asks for the bits it needs at
//     the mask, bounded by what the frame and the reservoir can give.
// Scalefactor band 21 (no scalefactor) is coded too, at the global gain.
#pragma once

#include <array>
#include <cstdint>

#include "analysis/psy_model.h"
#include "layer3/bitstream.h"
#include "layer3/quantizer.h"
#include "velqa/velqa.h"

namespace velqa::layer3 {

struct Layer3State;
struct Layer3Setup;

// Bands of a long block including band 21 (coded without a scalefactor).
inline constexpr int32_t QUALITY_BANDS = 22;
// Offsets of the step index tables: steps run from -STEP_OFFSET to 383.
inline constexpr int32_t STEP_OFFSET = 128;
inline constexpr int32_t STEP_TABLE = 512;
// Largest quantized magnitude (15 + 2^13 - 1, the escape tables' range).
inline constexpr int32_t QUALITY_MAX_MAGNITUDE = MAX_CODABLE_MAGNITUDE;

// Tables shared by every stream, built once.
struct QualityTables {
  std::array<float, STEP_TABLE> inv34;      // 2^(-3 (s - 150) / 16) by s + STEP_OFFSET
  std::array<float, STEP_TABLE> amplitude;  // 2^((s - 150) / 4): reconstruction scale
  const float* pow43;                       // i^(4/3), the quantizer's table
};
const QualityTables& quality_tables();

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
  float demand = 0.0f;                             // perceptual entropy, bits
  // Side bands of a mid/side frame kept for the stereo image (load_granule),
  // and the coarsest step the offset may give a band: a kept side band's
  // step at its allowed noise (while the stream holds them; see
  // QualityState::hold_side_image), no limit otherwise.
  std::array<uint8_t, QUALITY_BANDS> kept_side{};
  std::array<int32_t, QUALITY_BANDS> cap_step{};
  // Result of the last evaluation.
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
  int32_t gain_pick = 0;      // global gain candidate of the last exact choice
  bool scale_chosen = false;  // scalefac_scale and preflag weighed this granule
  alignas(16) std::array<int32_t, GRANULE_LINES> ix{};
  GranuleInfo info{};
};

// Per-stream state of the quality coder.
struct QualityState {
  const QualityTables* tables = nullptr;
  int32_t id = 1;
  int32_t joint = 0;                // mid/side allowed (joint stereo)
  int32_t cutoff_line = 0;          // lines from here on are not coded
  int32_t is_band = QUALITY_BANDS;  // first intensity band when the budget is short (MPEG-1)
  // Kept side bands stay at their allowed noise whatever offset the budget
  // forces (from 64 kbit/s per channel, where no band goes intensity).
  bool hold_side_image = false;
  int32_t bands = 0;  // bands covering cutoff_line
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
  int32_t frames = 0;
};

// Upper audio frequency in Hz of the quality coder by rate and bitrate.
int32_t quality_bandwidth(int32_t fs, int32_t total_bitrate, int32_t channels);
// Lowest frequency (Hz) coded as intensity stereo by bitrate per channel
// when the budget is short; 0 for none (from 64 kbit/s per channel on).
int32_t quality_intensity_bound(int32_t channel_bitrate);
// Adjusts the set-up for the quality coder: bandwidth (band_limit,
// coded_lines and the stereo region; the stream's intensity bit off, the
// frame loops set it per frame).
void quality_geometry(const EncodeConfig& config, Layer3Setup& setup);
// Builds the per-stream state from the set-up.
void quality_setup(QualityState& q, const Layer3Setup& setup);

// Granule coding of one channel record (long_granule.cpp).
// Band energies, allowed noise, peaks and the steps at the allowed noise.
void quality_prepare(const QualityState& q, QualityChannel& ch);
// Steps at offset lambda and scalefactors; with `exact` the quantization and
// the exact bits (part 2 and 3) of the channel, else an estimate of them
// from the band maxima. The result stays in `ch`.
int32_t quality_evaluate(const QualityState& q, QualityChannel& ch, int32_t lambda, bool exact);
// The Huffman layout of ch.ix into ch.info; returns its bits.
int32_t quality_huffman(const QualityState& q, QualityChannel& ch);
// Long blocks: the big-value split over every one the side information can
// express, applied when cheaper than the layout's (ch.info and
// ch.huffman_bits); returns the Huffman bits. `plain` prices every split
// from the lines (the twin, for tests).
int32_t quality_huffman_best_split(const QualityState& q, QualityChannel& ch, bool plain = false);
// Fills the side-information fields of a coded (or silent) channel.
void quality_side_info(const QualityState& q, QualityChannel& ch);

// Frame loops (frame_loops.cpp), the slot of code_one_frame; they return
// the frame's mode extension.
int32_t quality_frame_mpeg1(Layer3State& s, int32_t g);
int32_t quality_frame_mpeg2(Layer3State& s, int32_t g);

}  // namespace velqa::layer3
