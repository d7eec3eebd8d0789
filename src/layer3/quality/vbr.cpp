#include "layer3/quality/vbr.h"

#include <algorithm>
#include <cmath>

#include "layer3/bitstream.h"
#include "layer3/frame_assembly.h"
#include "layer3/granule_loops.h"
#include "layer3/layer3_state.h"
#include "layer3/quality/frame_steps.h"
#include "layer3/quality/quality_coder.h"
#include "layer3/quality/quality_state.h"
#include "layer3/quality/stereo.h"
#include "layer3/quality/switching.h"
#include "layer3/quality/tuning.h"
#include "layer3/quality/vbr_tuning.h"

namespace velqa::layer3 {
namespace {

constexpr const Layer3VbrTuning& V = VBR_TUNING;

// The header template's bitrate per channel: the frame that holds the tag
// at every rate, and what the coder's other set-up choices read as the
// stream's bitrate (64 kbit/s per channel and up: no intensity stereo).
constexpr int32_t NOMINAL_MPEG1_KBPS = 64;
constexpr int32_t NOMINAL_MPEG2_KBPS = 32;
// Frames a reservoir's worth of the smallest slots may make wait, with room
// to spare in the ring (RING_ENTRIES).
constexpr int32_t RING_WAIT_FRAMES = RING_ENTRIES - 8;

// Linear between the points of a table by level.
template <typename T, size_t N>
float by_level(const std::array<T, N>& table, float level) {
  const float l = std::clamp(level, 0.0f, static_cast<float>(N - 1));
  const auto i = std::min(static_cast<size_t>(l), N - 2);
  const float t = l - static_cast<float>(i);
  return static_cast<float>(table[i]) + t * static_cast<float>(table[i + 1] - table[i]);
}

float noise_db_of_level(float level) { return by_level(V.noise_db_by_level, level); }

// The level whose noise is `db` (the table rises with the level).
float level_of_noise(float db) {
  const auto& t = V.noise_db_by_level;
  if (db <= t.front()) return 0.0f;
  for (size_t i = 1; i < t.size(); ++i)
    if (db <= t[i]) return static_cast<float>(i - 1) + (db - t[i - 1]) / (t[i] - t[i - 1]);
  return static_cast<float>(t.size() - 1);
}

void set_noise(VbrControl& v, float db) {
  v.noise_db = db;
  v.noise_factor = std::pow(10.0f, 0.1f * v.noise_db);
}

// Scales granule g's masking ratios (allowed noise over energy) by the
// level's factor.
void apply_level(Layer3State& s, int32_t g) {
  QualityState& q = quality_stream(s).coder;
  const float f = s.chosen->vbr.noise_factor;
  for (int32_t c = 0; c < s.setup.channels; ++c)
    for (float& r : q.ratio[static_cast<size_t>(g)][static_cast<size_t>(c)]) r *= f;
}

// Main-data bits the frame may produce at most: its largest slot and the
// reservoir.
int32_t most_bits(const Layer3State& s) {
  const VbrControl& v = s.chosen->vbr;
  return 8 * (s.budget.reservoir + v.slot_bytes[static_cast<size_t>(v.max_index)]);
}

// Codes the loaded long granule at the level's noise within `high` bits;
// returns the bits written.
int32_t code_long(Layer3State& s, int32_t g, int32_t nch, int32_t high) {
  VbrControl& v = s.chosen->vbr;
  const int32_t bits = quality_code_at_mask(s, nch, std::min(high, nch * MAX_PART23_BITS));
  v.long_mean_bits += V.long_mean_rate * (static_cast<float>(bits) - v.long_mean_bits);
  return quality_write_granule(s, g, nch);
}

int32_t short_ceiling(const Layer3State& s, int32_t nch, int32_t high) {
  const float mean = s.chosen->vbr.long_mean_bits;
  const auto share = static_cast<int32_t>(V.short_share * mean);
  return std::min({high, std::max(share, 8 * s.setup.main_slot_bytes / 2), nch * MAX_PART23_BITS});
}

// Gives the frame that produced `bits` of main data the smallest slot that
// holds them with the reservoir; returns its frame's bytes.
int32_t choose_slot(Layer3State& s, int32_t bits) {
  VbrControl& v = s.chosen->vbr;
  const int32_t bytes = (bits + 7) / 8;
  int32_t index = v.min_index;
  while (index < v.max_index &&
         s.budget.reservoir + v.slot_bytes[static_cast<size_t>(index)] < bytes)
    ++index;
  reservoir_resize_frame(s.reservoir, s.budget, s.setup, index,
                         v.slot_bytes[static_cast<size_t>(index)]);
  ++v.frames;
  return v.frame_bytes[static_cast<size_t>(index)];
}

// An average bitrate's mean share of a granule (one of `granules` in the
// frame): the target's main data, plus the stream's bits under the target
// spread over abr_excess_granules granules, within the share's bounds.
int32_t abr_mean_bits(const Layer3State& s, int32_t granules) {
  const VbrControl& v = s.chosen->vbr;
  const float target = 8.0f * static_cast<float>(v.abr_slot_bytes) / static_cast<float>(granules);
  const float under = -8.0f * static_cast<float>(v.abr_excess_bytes);
  return static_cast<int32_t>(std::clamp(target + under / V.abr_excess_granules,
                                         V.abr_least_share * target, V.abr_most_share * target));
}

// The most a granule may take of `most` bits with `used` of them spent by
// the frame's earlier granule, as at constant bitrates (never below 0).
int32_t abr_high(int32_t most, int32_t used, int32_t mean, bool first, int32_t nch) {
  return std::max(0, quality_granule_high(most, used, mean, first, nch));
}

// The most bits an attack may draw on: the target's slot and part of a
// full reservoir, about what the constant bitrate of the target holds.
int32_t abr_attack_bits(const Layer3State& s) {
  const auto reservoir = static_cast<float>(s.setup.mdb_limit) * V.abr_attack_reservoirs;
  return 8 * (static_cast<int32_t>(reservoir) + s.chosen->vbr.abr_slot_bytes);
}

}  // namespace

int32_t vbr_stream_bandwidth(const EncodeConfig& config, int32_t fs, int32_t channels) {
  if (config.abr_kbps > 0) return quality_bandwidth(fs, config.abr_kbps, channels);
  return vbr_bandwidth(vbr_start_level(config, fs, channels), fs);
}

bool vbr_requested(const EncodeConfig& config) {
  return config.quality != 0 && (config.vbr_level >= 0.0f || config.abr_kbps > 0);
}

int32_t vbr_nominal_channel_bitrate(int32_t sample_rate, int32_t mode) {
  (void)mode;  // the same per channel in every mode
  return sample_rate >= 32000 ? NOMINAL_MPEG1_KBPS : NOMINAL_MPEG2_KBPS;
}

float vbr_start_level(const EncodeConfig& config, int32_t fs, int32_t channels) {
  if (config.vbr_level >= 0.0f)
    return std::clamp(config.vbr_level, V.lowest_level, V.highest_level);
  if (config.abr_kbps <= 0) return 4.0f;
  // The target as the bitrate of two channels at 44.1 kHz.
  float kbps = static_cast<float>(config.abr_kbps) * 44100.0f / static_cast<float>(fs);
  if (channels == 1) kbps *= V.abr_mono_weight;
  return level_of_noise(V.abr_start_noise_db +
                        V.abr_start_db_per_octave * std::log2(kbps / V.abr_start_kbps));
}

int32_t vbr_bandwidth(float level, int32_t fs) {
  const float hz = by_level(V.bandwidth_by_level, level);
  // The top of the band below fs / 2 is left to the decoders' roll-off, as
  // at constant bitrates (95 %).
  return std::min(static_cast<int32_t>(hz), fs * 95 / 200);
}

void vbr_setup(Layer3State& s, const EncodeConfig& config) {
  VbrControl& v = s.chosen->vbr;
  const Layer3Setup& st = s.setup;
  v = VbrControl{};
  v.on = true;
  const auto& list = common::bitrate_list(3, st.id, st.mode);
  const int32_t per_frame = st.id == 1 ? 144000 : 72000;
  v.min_index = 1;
  v.max_index = 14;
  for (int32_t i = 1; i <= 14; ++i) {
    const int32_t kbps = list[static_cast<size_t>(i - 1)];
    v.frame_bytes[static_cast<size_t>(i)] = per_frame * kbps / st.fs;
    v.slot_bytes[static_cast<size_t>(i)] =
        v.frame_bytes[static_cast<size_t>(i)] - st.side_info_bytes - 4 - st.crc_bytes;
    if (config.vbr_min_kbps > 0 && kbps < config.vbr_min_kbps) v.min_index = i + 1;
  }
  if (config.vbr_max_kbps > 0) {
    while (v.max_index > 1 && list[static_cast<size_t>(v.max_index - 1)] > config.vbr_max_kbps)
      --v.max_index;
  }
  // Frames wait in the reservoir ring until their slots are filled: the
  // smallest slot keeps that wait within the ring (a reservoir's worth of
  // the smallest frames), and the frames one call releases within its room.
  const int32_t least_slot = (st.mdb_limit + RING_WAIT_FRAMES - 1) / RING_WAIT_FRAMES;
  while (v.min_index < 14 && v.slot_bytes[static_cast<size_t>(v.min_index)] < least_slot)
    ++v.min_index;
  v.min_index = std::min(v.min_index, v.max_index);
  const float level = vbr_start_level(config, st.fs, st.channels);
  set_noise(v, noise_db_of_level(level) + (st.channels == 1 ? V.mono_noise_db : 0.0f));
  v.long_mean_bits = 8.0f * static_cast<float>(st.main_slot_bytes) / (st.id == 1 ? 2.0f : 1.0f);
  QualityState& q = s.chosen->coder;
  if (config.abr_kbps > 0) {
    v.abr_frame_bytes = per_frame * config.abr_kbps / st.fs;
    v.abr_slot_bytes = v.abr_frame_bytes - st.side_info_bytes - 4 - st.crc_bytes;
    s.frame_loops = st.id == 1 ? quality_abr_frame_mpeg1 : quality_abr_frame_mpeg2;
    // The constant bitrate's stereo and post-masking at the target (its
    // set-up read the nominal bitrate).
    const int32_t channel_kbps = config.abr_kbps / st.channels;
    const int32_t hz = st.channels == 2 ? quality_intensity_bound(channel_kbps) : 0;
    q.is_band = st.id == 1 && st.mode == 1 ? quality_intensity_band(q, hz, st.fs) : QUALITY_BANDS;
    q.hold_side_image = hz == 0;
    q.post_mask = channel_kbps < QUALITY_TUNING.post_mask_below_kbps;
    q.post_mask_share = QUALITY_TUNING.post_mask_share;
    return;
  }
  // Bits are not short: no intensity stereo, and side bands that hold the
  // image keep their noise.
  q.is_band = QUALITY_BANDS;
  q.hold_side_image = true;
  // Post-masking by the level, not by the nominal bitrate of the set-up.
  const float ramp = std::clamp(
      (level - V.post_mask_from_level) / (V.post_mask_full_level - V.post_mask_from_level), 0.0f,
      1.0f);
  q.post_mask = ramp > 0.0f;
  q.post_mask_share = QUALITY_TUNING.post_mask_share * ramp;
}

int32_t quality_vbr_frame_mpeg1(Layer3State& s, int32_t) {
  const int32_t nch = s.setup.channels;
  quality_filterbank_frame(s);
  for (int32_t g = 0; g < 2; ++g) {
    quality_run_model(s, g);
    apply_level(s, g);
  }
  const int32_t ms = quality_choose_stereo(s, 0, 2);
  const int32_t max_bits = most_bits(s);
  int32_t used = 0;
  for (int32_t g = 0; g < 2; ++g) {
    quality_load_granule(s, g, ms, 0);
    const int32_t avail = max_bits - used;
    const int32_t high =
        g == 0 ? (max_bits * V.first_granule_share_num) / V.first_granule_share_den : avail;
    if (quality_short_granule(s, g, nch)) {
      used += code_quality_short_granule(s, g, nch, ms, 0, short_ceiling(s, nch, high));
      continue;
    }
    used += code_long(s, g, nch, high);
  }
  choose_slot(s, used);
  return 2 * ms;
}

int32_t quality_vbr_frame_mpeg2(Layer3State& s, int32_t g) {
  const int32_t nch = s.setup.channels;
  quality_filterbank_granule(s, g);
  quality_run_model(s, g);
  apply_level(s, g);
  const int32_t ms = quality_choose_stereo(s, g, g + 1);
  quality_load_granule(s, g, ms, 0);
  const int32_t high = most_bits(s);
  int32_t used = 0;
  if (quality_short_granule(s, g, nch))
    used = code_quality_short_granule(s, g, nch, ms, 0, short_ceiling(s, nch, high));
  else
    used = code_long(s, g, nch, high);
  choose_slot(s, used);
  return 2 * ms;
}

int32_t quality_abr_frame_mpeg1(Layer3State& s, int32_t) {
  const int32_t nch = s.setup.channels;
  quality_filterbank_frame(s);
  quality_run_model(s, 0);
  quality_run_model(s, 1);
  const int32_t ms = quality_choose_stereo(s, 0, 2);
  const int32_t is = quality_frame_has_short(s) ? 0 : quality_choose_intensity(s);
  const int32_t max_bits = most_bits(s);
  const int32_t mean = abr_mean_bits(s, 2);
  int32_t used = 0;
  for (int32_t g = 0; g < 2; ++g) {
    quality_load_granule(s, g, ms, is);
    int32_t high = abr_high(max_bits, used, mean, g == 0, nch);
    if (quality_short_granule(s, g, nch)) {
      high = std::min(high, abr_high(abr_attack_bits(s), used, mean, g == 0, nch));
      used += code_quality_short_granule(s, g, nch, ms, is, high);
      continue;
    }
    quality_code_to_share(s, nch, 0, high, mean, 0);
    used += quality_write_granule(s, g, nch);
  }
  s.chosen->vbr.abr_excess_bytes += choose_slot(s, used) - s.chosen->vbr.abr_frame_bytes;
  return 2 * ms + is;
}

int32_t quality_abr_frame_mpeg2(Layer3State& s, int32_t g) {
  const int32_t nch = s.setup.channels;
  quality_filterbank_granule(s, g);
  quality_run_model(s, g);
  const int32_t ms = quality_choose_stereo(s, g, g + 1);
  quality_load_granule(s, g, ms, 0);
  const int32_t mean = abr_mean_bits(s, 1);
  int32_t high = abr_high(most_bits(s), 0, mean, false, nch);
  int32_t used = 0;
  if (quality_short_granule(s, g, nch)) {
    high = std::min(high, abr_high(abr_attack_bits(s), 0, mean, false, nch));
    used = code_quality_short_granule(s, g, nch, ms, 0, high);
  } else {
    quality_code_to_share(s, nch, 0, high, mean, 0);
    used = quality_write_granule(s, g, nch);
  }
  s.chosen->vbr.abr_excess_bytes += choose_slot(s, used) - s.chosen->vbr.abr_frame_bytes;
  return 2 * ms;
}

}  // namespace velqa::layer3
