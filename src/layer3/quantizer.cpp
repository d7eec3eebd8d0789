/*
 * Quantizes a granule's scalefactor bands at integer steps and predicts the bits and noise those
 * steps will cost. quantizer_setup resets the whole QuantizerState first; everything after it
 * reads the steps in history and the band data in scratch. estimate_band_max turns band peaks into
 * band_max, which estimate_bits, noise_fast and the zero test of quantize_bands then rely on, so
 * it has to follow a change of step. quantize_bands and the exact noise model share quant_cache to
 * skip bands whose step is unchanged.
 */
#include "layer3/quantizer.h"

#include <algorithm>
#include <cmath>

#include "common/stream_params.h"
#include "layer3/layer3_kernels.h"
#include "layer3/rate_control.h"

namespace velqa::layer3 {
namespace {

// Share of the combined mid and side power under which a side pair is zeroed,
// by band (bands 0..4 or 0..5 keep every side value).
constexpr std::array<float, LONG_BANDS> SIDE_ZERO_WEIGHT_MPEG1 = {
    0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f,
    0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f, 1.5f};
constexpr std::array<float, LONG_BANDS> SIDE_ZERO_WEIGHT_MPEG2 = {
    0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f,
    0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f};

// Intensity position by 32 x (smaller energy / larger energy), rounded.
// MPEG-1: trunc(atan(sqrt(i / 32)) x 12 / pi + 0.25).
// MPEG-2: 2 min(3, max(0, trunc(0.5 - log2((i + 0.0001) / 32)))).
constexpr std::array<int32_t, 34> IS_RATIO_MPEG1 = {0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2,
                                                    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 3, 3, 3, 3, 3};
// The 0.0001 keeps the logarithm finite at i = 0. Example: i = 6 gives 0.5 + 2.415 = 2.915,
// truncated to 2, position 4; i = 5 gives 3.178, position 6.
constexpr std::array<int32_t, 34> IS_RATIO_MPEG2 = {6, 6, 6, 6, 6, 6, 4, 4, 4, 4, 4, 4,
                                                    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 0,
                                                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

// The two noise tables of one magnitude grid (magnitude = base + stride j).
void build_noise_tables(std::array<float, 256>& power, std::array<float, 256>& db, int32_t base,
                        int32_t stride) {
  // The sum runs on across entries, so db[j] is the mean over grid points 0..j: a band with that
  // maximum is modelled as having its lines spread evenly over all smaller magnitudes too.
  double sum = 0.0;
  for (int32_t j = 0; j < 256; ++j) {
    power[j] = static_cast<float>(noise_power_of(base + stride * j));
    sum += power[j];
    db[j] = static_cast<float>(10.0 * std::log10(sum / (j + 1)));
  }
}

QuantizerTables build_tables() {
  QuantizerTables t{};
  for (int32_t i = 0; i < STEP_COUNT; ++i) {
    t.STEP_INV34[i] = static_cast<float>(std::exp2(-3.0 * (i - 8) / 16.0));
  }
  t.BIT_COST[0] = 0;
  // Starts at 1 because the formula divides by m. 1.4427 is about 1 / ln 2, making the second term
  // log2(m + 1); m = 1 gives 16 x 1.4 = 22.4, stored as 22.
  for (int32_t m = 1; m < 256; ++m) {
    t.BIT_COST[m] = static_cast<int32_t>(16.0 * ((m - 0.6) / m + 1.4427 * std::log(m + 1.0)));
  }
  build_noise_tables(t.NOISE_POWER, t.NOISE_DB, 0, 1);
  // Entry j stands for magnitudes 32 j to 32 j + 31, evaluated at their middle; readers index it
  // with m >> 5, and magnitudes from 8192 on share the last entry.
  build_noise_tables(t.NOISE_POWER_COARSE, t.NOISE_DB_COARSE, 16, 32);
  for (int32_t i = 0; i <= MAX_CODABLE_MAGNITUDE; ++i)
    t.POW43[i] = static_cast<float>(std::pow(static_cast<double>(i), 4.0 / 3.0));
  return t;
}

inline float noise_db_of(const QuantizerTables& t, int32_t m) {
  return m < 256 ? t.NOISE_DB[m] : t.NOISE_DB_COARSE[std::min(m >> 5, 255)];
}

}  // namespace

const QuantizerTables& quantizer_tables() {
  static const QuantizerTables tables = build_tables();
  return tables;
}

double noise_power_of(int32_t magnitude) {
  const double i = magnitude;
  const double upper = std::pow(i + 0.5, 4.0 / 3.0);
  const double recon = std::pow(i, 4.0 / 3.0);
  // For magnitude 0 the lower edge is negative, and pow of a negative base with a fractional
  // exponent is NaN, so the sign is put back afterwards.
  const double lower = std::copysign(std::pow(std::fabs(i - 0.5), 4.0 / 3.0), i - 0.5);
  const double a = upper - recon;
  const double b = lower - recon;
  // The integral of the squared error from lower to upper, divided by the interval's width.
  // Magnitude 0 gives 0.125 / 2.381 = 0.0525, so the noise sums never take the logarithm of zero.
  return (a * a * a - b * b * b) / (3.0 * (upper - lower));
}

int32_t quantizer_setup(QuantizerState& q, int32_t coded_lines, int32_t stereo_lines,
                        int32_t joint_on, int32_t id, int32_t sample_rate_index,
                        KernelSet kernels) {
  // Has to come first: it wipes history and scratch as well as the setup fields filled in below.
  q = QuantizerState{};
  q.setup.tables = &quantizer_tables();
  q.setup.id = id;
  q.setup.joint_on = joint_on;
  q.setup.illegal_is_pos = id == 1 ? 7 : 999;
  const auto& row = common::SFB_BOUNDARY_TABLE[3 * id + sample_rate_index];
  band_tables_from_row(q.setup.bands, std::span<const int16_t, 23>(row.long_bounds));
  q.setup.nsfb[0] = bands_for_lines(q.setup.bands, coded_lines);
  q.setup.nsfb[1] = bands_for_lines(q.setup.bands, stereo_lines);
  q.setup.is_start_sfb = q.setup.nsfb[1];
  q.setup.SIDE_ZERO_WEIGHT = id == 1 ? SIDE_ZERO_WEIGHT_MPEG1 : SIDE_ZERO_WEIGHT_MPEG2;
  q.setup.IS_RATIO_TABLE = id == 1 ? IS_RATIO_MPEG1 : IS_RATIO_MPEG2;
  q.setup.scalefactor_range = id == 1 ? scalefactor_range_mpeg1 : scalefactor_range_mpeg2;
  q.setup.kernels = &layer3_kernels(kernels);

  // Everything else keeps the fresh value; the initial steps and the first
  // call's bands depend on the band counts.
  for (int32_t c = 0; c < 2; ++c) {
    for (int32_t sfb = 0; sfb < q.setup.nsfb[c]; ++sfb) {
      q.history.step[c][sfb] = 35;
      q.history.saved_step[c][sfb] = 35;
    }
  }
  // Channel 1 has no bands until a call sets its count, so loops over it do nothing.
  q.scratch.call_nsfb = {q.setup.nsfb[0], 0};
  return q.setup.nsfb[1];
}

void quantize_lines(const float* xr34, int32_t* out, int32_t n, float step_inv34) {
  for (int32_t i = 0; i < n; ++i) out[i] = quantize_line(xr34[i], step_inv34);
}

void estimate_band_max(QuantizerState& q) {
  const auto& inv = q.setup.tables->STEP_INV34;
  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    for (int32_t sfb = 0; sfb < q.scratch.call_nsfb[c]; ++sfb) {
      q.scratch.band_max[c][sfb] =
          quantize_line(q.scratch.band_peak34[c][sfb], inv[q.history.step[c][sfb]]);
    }
  }
}

int32_t estimate_bits(const QuantizerState& q) {
  int32_t sum = 0;
  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    for (int32_t sfb = 0; sfb < q.scratch.call_nsfb[c]; ++sfb) {
      // A band of 4 lines with maximum 1 adds 4 x 22 = 88 sixteenths; the total is cut to whole
      // bits once, after the last band.
      sum += q.setup.bands.band_width[sfb] * bit_cost(*q.setup.tables, q.scratch.band_max[c][sfb]);
    }
  }
  return sum >> 4;
}

void quantize_bands(QuantizerState& q) {
  const auto& inv = q.setup.tables->STEP_INV34;
  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    for (int32_t sfb = 0; sfb < q.scratch.call_nsfb[c]; ++sfb) {
      const int32_t k = q.history.step[c][sfb];
      // noise_exact_band marks this same cache but leaves quantized alone. Going from it to this
      // function at unchanged steps needs invalidate_quant_cache in between, or the old lines
      // stay.
      if (k == q.scratch.quant_cache[c][sfb]) continue;
      q.scratch.quant_cache[c][sfb] = k;
      const int32_t start = q.setup.bands.band_start[sfb];
      const int32_t width = q.setup.bands.band_width[sfb];
      int32_t* out = q.scratch.quantized[c].data() + start;
      // band_max must belong to the current step. The larger offset of noise_fast_band can only
      // raise the maximum, which costs a needless quantization but never zeroes a line that should
      // be kept.
      if (q.scratch.band_max[c][sfb] <= 0) {
        std::fill(out, out + width, 0);
      } else {
        quantize_lines(q.scratch.xr34[c].data() + start, out, width, inv[k]);
      }
    }
  }
}

void invalidate_quant_cache(QuantizerState& q) {
  for (int32_t c = 0; c < q.scratch.call_channels; ++c)
    q.scratch.quant_cache[c].fill(QUANT_CACHE_NONE);
}

void noise_fast(QuantizerState& q) {
  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    for (int32_t sfb = 0; sfb < q.scratch.call_nsfb[c]; ++sfb) {
      // One step scales amplitude by 2^(1/4) and power by 2^(1/2), or 1.505 dB. Step 35 with
      // maximum 0 gives 52.7 - 12.8 = 39.9 dB.
      q.scratch.noise_db[c][sfb] = DB_PER_STEP * static_cast<float>(q.history.step[c][sfb]) +
                                   noise_db_of(*q.setup.tables, q.scratch.band_max[c][sfb]);
    }
  }
}

void noise_fast_band(QuantizerState& q, int32_t c, int32_t sfb) {
  noise_fast_band_inline(q, c, sfb);
}

void noise_exact_band(QuantizerState& q, int32_t c, int32_t sfb) {
  const int32_t k = q.history.step[c][sfb];
  // Returning here assumes noise_db still holds the exact value. The fast model overwrites
  // noise_db without touching the cache, so invalidate before returning to exact values at the
  // same step.
  if (k == q.scratch.quant_cache[c][sfb]) return;
  q.scratch.quant_cache[c][sfb] = k;
  const QuantizerTables& t = *q.setup.tables;
  const float inv = t.STEP_INV34[k];
  const int32_t width = q.setup.bands.band_width[sfb];
  const float* v = q.scratch.xr34[c].data() + q.setup.bands.band_start[sfb];
  // Quantize first (vectorisable), then sum in line order.
  alignas(64) std::array<int32_t, GRANULE_LINES> lines;
  quantize_lines(v, lines.data(), width, inv);
  float sum = 0.0f;
  for (int32_t i = 0; i < width; ++i) {
    const int32_t m = lines[i];
    sum += m < 256 ? t.NOISE_POWER[m] : t.NOISE_POWER_COARSE[std::min(m >> 5, 255)];
  }
  q.scratch.noise_db[c][sfb] =
      10.0f * std::log10(sum) - q.setup.bands.width_db[sfb] + DB_PER_STEP * static_cast<float>(k);
}

void noise_exact(QuantizerState& q) {
  for (int32_t c = 0; c < q.scratch.call_channels; ++c) {
    for (int32_t sfb = 0; sfb < q.scratch.call_nsfb[c]; ++sfb) noise_exact_band(q, c, sfb);
  }
}

}  // namespace velqa::layer3
