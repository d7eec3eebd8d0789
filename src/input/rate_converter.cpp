// Sample format and rate conversion: filter design at set-up and the 30
// per-call kernels (width x channel mode x conversion mode).
#include "input/rate_converter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <utility>

#include "input/pcm_samples.h"

namespace velqa::input {

namespace {

constexpr int32_t OUT_FRAMES = 1152;

// ---------------------------------------------------------------------------
// Sample access. Input may be unaligned: 16-bit samples are assembled from
// bytes (little-endian, read_s16).

inline void write_s16(uint8_t* p, int32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Width W (0 16-bit, 1 8-bit) and channel mode C (0 mono, 1 stereo, 2 stereo
// to mono) of the input.
template <int W, int C>
struct Pcm {
  static constexpr int32_t IN_CHANNELS = C == 0 ? 1 : 2;
  static constexpr int32_t OUT_CHANNELS = C == 1 ? 2 : 1;
  static constexpr int32_t SAMPLE_BYTES = W == 0 ? 2 : 1;
  static constexpr int32_t FRAME_BYTES = IN_CHANNELS * SAMPLE_BYTES;
  // Doubling works on channel sums and shifts them back at the end.
  static constexpr int32_t SUM_SHIFT = C == 2 ? 1 : 0;

  // Input channel `ch` of frame `i` in 16-bit units: 8-bit u becomes (u - 128) * 256.
  static int32_t raw(const uint8_t* in, int32_t i, int32_t ch) {
    const uint8_t* p = in + i * FRAME_BYTES + ch * SAMPLE_BYTES;
    if constexpr (W == 0) {
      return read_s16(p);
    } else {
      return (static_cast<int32_t>(p[0]) - 128) * 256;
    }
  }
  // Sum of the input channels that make output channel `ch` (the value itself
  // unless downmixing).
  static int32_t sum(const uint8_t* in, int32_t i, int32_t ch) {
    if constexpr (C == 2) {
      return raw(in, i, 0) + raw(in, i, 1);
    } else {
      return raw(in, i, ch);
    }
  }
  // Output channel `ch` of frame `i`; a downmix is the mean, (L + R) >> 1,
  // which for 8-bit input is exactly (uL + uR - 256) * 128.
  static int32_t sample(const uint8_t* in, int32_t i, int32_t ch) {
    return sum(in, i, ch) >> SUM_SHIFT;
  }
};

// One step of a stage's phase accumulator: true when the input position moves
// one sample further.
inline bool advance(int32_t& phase_acc, const ConversionStage& st) {
  phase_acc -= st.step_frac;
  if (phase_acc <= 0) {
    phase_acc += st.phases;
    return true;
  }
  return false;
}

inline bool weights_in_table(const ConversionStage& st) { return st.table_size <= STAGE2_CAPACITY; }

// Where an interpolating stage stands during a call (its phase accumulator,
// table row and weight phase), kept in locals and saved back at the end.
struct StagePlace {
  int32_t acc;
  int32_t tp;
  int32_t d;
  bool from_table;
};

inline StagePlace place_of(const ConversionStage& st) {
  return {st.phase_acc, st.table_pos, st.weight_phase, weights_in_table(st)};
}

inline void save_place(ConversionStage& st, const StagePlace& at) {
  st.phase_acc = at.acc;
  st.table_pos = at.tp;
  st.weight_phase = at.d;
}

// Weight of the next output, d / L: row `tp` of the table when the table
// holds all L rows, else made from the phase d the same way design_stage
// makes the rows. Then d moves on by R.
inline float next_weight(const ConversionStage& st, StagePlace& at) {
  const float weight =
      at.from_table ? st.coeffs[at.tp] : static_cast<float>(at.d) / static_cast<float>(st.phases);
  at.d += st.step_frac;
  if (at.d >= st.phases) at.d -= st.phases;
  return weight;
}

// From one output to the next: the table row, the phase accumulator and the
// input frame `pos` move on.
inline void next_position(const ConversionStage& st, StagePlace& at, int32_t& pos) {
  if (++at.tp >= st.table_size) at.tp = 0;
  pos += st.step_int;
  if (advance(at.acc, st)) ++pos;
}

// Output channel `ch` between input frames pos and pos + 1, `weight` of the
// way to the second.
template <typename P>
inline float interpolate(const uint8_t* in, int32_t pos, int32_t ch, float weight) {
  const int32_t s0 = P::sample(in, pos, ch);
  const int32_t s1 = P::sample(in, pos + 1, ch);
  return static_cast<float>(s0) + static_cast<float>(s1 - s0) * weight;
}

inline int32_t clip_fir(double sum) {
  float v = static_cast<float>(sum);
  if (v > 32767.0f) v = 32767.0f;
  if (v < -32767.0f) v = -32767.0f;
  return static_cast<int32_t>(v);
}

// ---------------------------------------------------------------------------
// Kernels.

template <int W, int C>
CountPair kernel_copy(ConverterState& s, const uint8_t* in, uint8_t* out) {
  using P = Pcm<W, C>;
  if constexpr (W == 0 && C != 2) {
    std::memcpy(out, in, OUT_FRAMES * P::FRAME_BYTES);
  } else {
    for (int32_t i = 0; i < OUT_FRAMES; ++i) {
      for (int32_t ch = 0; ch < P::OUT_CHANNELS; ++ch) {
        write_s16(out + 2 * (i * P::OUT_CHANNELS + ch), P::sample(in, i, ch));
      }
    }
  }
  return make_count_pair(OUT_FRAMES * P::FRAME_BYTES, static_cast<uint32_t>(s.out_bytes));
}

template <int W, int C>
CountPair kernel_double(ConverterState& s, const uint8_t* in, uint8_t* out) {
  using P = Pcm<W, C>;
  constexpr int32_t OUT_CHANNELS = P::OUT_CHANNELS;
  for (int32_t j = 0; j < OUT_FRAMES / 2; ++j) {
    for (int32_t ch = 0; ch < OUT_CHANNELS; ++ch) {
      const int32_t a = P::sum(in, j, ch);
      const int32_t b = P::sum(in, j + 1, ch);
      write_s16(out + 2 * ((2 * j) * OUT_CHANNELS + ch), a >> P::SUM_SHIFT);
      write_s16(out + 2 * ((2 * j + 1) * OUT_CHANNELS + ch), (a + b) >> (P::SUM_SHIFT + 1));
    }
  }
  return make_count_pair((OUT_FRAMES / 2) * P::FRAME_BYTES, static_cast<uint32_t>(s.out_bytes));
}

template <int W, int C>
CountPair kernel_interpolate(ConverterState& s, const uint8_t* in, uint8_t* out) {
  using P = Pcm<W, C>;
  constexpr int32_t OUT_CHANNELS = P::OUT_CHANNELS;
  ConversionStage& st = s.stage2;
  int32_t pos = 0;
  StagePlace at = place_of(st);
  for (int32_t i = 0; i < OUT_FRAMES; ++i) {
    const float weight = next_weight(st, at);
    for (int32_t ch = 0; ch < OUT_CHANNELS; ++ch) {
      write_s16(out + 2 * (i * OUT_CHANNELS + ch),
                static_cast<int32_t>(interpolate<P>(in, pos, ch, weight)));
    }
    next_position(st, at, pos);
  }
  save_place(st, at);
  return make_count_pair(static_cast<uint32_t>(pos * P::FRAME_BYTES),
                         static_cast<uint32_t>(s.out_bytes));
}

// Outputs computed together: their sums are independent, so interleaving them
// hides the latency of each sum's strictly ordered double additions.
constexpr int32_t BLOCK = 4;
static_assert(OUT_FRAMES % BLOCK == 0);

template <int W, int C>
CountPair kernel_fir(ConverterState& s, const uint8_t* in, uint8_t* out) {
  using P = Pcm<W, C>;
  constexpr int32_t OUT_CHANNELS = P::OUT_CHANNELS;
  ConversionStage& st = s.stage2;
  const int32_t taps = st.taps;
  // Each input frame feeds about taps / step outputs: widen them once.
  double* x = s.frame_scratch.data();
  for (int32_t f = 0; f < s.in_samples; ++f) {
    for (int32_t ch = 0; ch < OUT_CHANNELS; ++ch) x[f * OUT_CHANNELS + ch] = P::sample(in, f, ch);
  }
  int32_t pos = 0;
  int32_t acc = st.phase_acc;
  int32_t tp = st.table_pos;
  for (int32_t i = 0; i < OUT_FRAMES; i += BLOCK) {
    const double* c[BLOCK];
    const double* xb[BLOCK];
    for (int32_t b = 0; b < BLOCK; ++b) {
      c[b] = s.fir_coeffs.data() + tp;
      xb[b] = x + pos * OUT_CHANNELS;
      tp += taps;
      if (tp >= st.table_size) tp = 0;
      pos += st.step_int;
      if (advance(acc, st)) ++pos;
    }
    double sum[BLOCK][OUT_CHANNELS] = {};
    for (int32_t k = 0; k < taps; ++k) {
      for (int32_t b = 0; b < BLOCK; ++b) {
        for (int32_t ch = 0; ch < OUT_CHANNELS; ++ch)
          sum[b][ch] += c[b][k] * xb[b][k * OUT_CHANNELS + ch];
      }
    }
    for (int32_t b = 0; b < BLOCK; ++b) {
      for (int32_t ch = 0; ch < OUT_CHANNELS; ++ch) {
        write_s16(out + 2 * ((i + b) * OUT_CHANNELS + ch), clip_fir(sum[b][ch]));
      }
    }
  }
  st.phase_acc = acc;
  st.table_pos = tp;
  return make_count_pair(static_cast<uint32_t>(pos * P::FRAME_BYTES),
                         static_cast<uint32_t>(s.out_bytes));
}

// Two-stage refill: keeps the unread intermediate samples and appends
// REFILL_SAMPLES more, interpolated from the input at frame `pos`.
template <int W, int C>
void refill_intermediate(ConverterState& s, const uint8_t* in, int32_t& pos) {
  using P = Pcm<W, C>;
  // inter_read never passes inter_count (taps exceed the step) and fewer than
  // taps + 3 x (step + 1) samples remain; the limits only keep memory safe.
  const int32_t keep =
      std::clamp(s.inter_count - s.inter_read, 0, INTERMEDIATE_CAPACITY - REFILL_SAMPLES);
  if (keep > 0) {
    std::memmove(s.inter_left.data(), s.inter_left.data() + s.inter_read, keep * sizeof(double));
    if constexpr (P::OUT_CHANNELS == 2) {
      std::memmove(s.inter_right.data(), s.inter_right.data() + s.inter_read,
                   keep * sizeof(double));
    }
  }
  s.inter_count = keep;
  s.inter_read = 0;
  ConversionStage& st = s.stage1;
  StagePlace at = place_of(st);
  for (int32_t k = 0; k < REFILL_SAMPLES; ++k) {
    const float weight = next_weight(st, at);
    for (int32_t ch = 0; ch < P::OUT_CHANNELS; ++ch) {
      (ch == 0 ? s.inter_left : s.inter_right)[s.inter_count] = interpolate<P>(in, pos, ch, weight);
    }
    ++s.inter_count;
    next_position(st, at, pos);
  }
  save_place(st, at);
}

template <int W, int C>
CountPair kernel_two_stage(ConverterState& s, const uint8_t* in, uint8_t* out) {
  using P = Pcm<W, C>;
  constexpr int32_t OUT_CHANNELS = P::OUT_CHANNELS;
  ConversionStage& st = s.stage2;
  const int32_t taps = st.taps;
  int32_t pos = 0;  // input frames consumed by the refills
  for (int32_t i = 0; i < OUT_FRAMES; i += BLOCK) {
    // Positions of the block's outputs relative to inter_read.
    int32_t offset[BLOCK];
    const double* c[BLOCK];
    int32_t rel = 0;
    for (int32_t b = 0; b < BLOCK; ++b) {
      offset[b] = rel;
      c[b] = s.fir_coeffs.data() + st.table_pos;
      st.table_pos += taps;
      if (st.table_pos >= st.table_size) st.table_pos = 0;
      rel += st.step_int;
      if (advance(st.phase_acc, st)) ++rel;
    }
    // Refilling for the block's last output instead of just before it keeps
    // the same intermediate sequence and the same refills per call (one refill
    // covers a block); only the buffer holds a few samples more.
    if (s.inter_read + offset[BLOCK - 1] > s.inter_count - taps) {
      refill_intermediate<W, C>(s, in, pos);
    }
    const double* x[2] = {s.inter_left.data() + s.inter_read, s.inter_right.data() + s.inter_read};
    double sum[BLOCK][OUT_CHANNELS] = {};
    for (int32_t k = 0; k < taps; ++k) {
      for (int32_t b = 0; b < BLOCK; ++b) {
        const double ck = c[b][k];
        for (int32_t ch = 0; ch < OUT_CHANNELS; ++ch) {
          sum[b][ch] += ck * x[ch][offset[b] + k];
        }
      }
    }
    for (int32_t b = 0; b < BLOCK; ++b) {
      for (int32_t ch = 0; ch < OUT_CHANNELS; ++ch) {
        write_s16(out + 2 * ((i + b) * OUT_CHANNELS + ch), clip_fir(sum[b][ch]));
      }
    }
    s.inter_read += rel;
  }
  return make_count_pair(static_cast<uint32_t>(pos * P::FRAME_BYTES),
                         static_cast<uint32_t>(s.out_bytes));
}

template <int W, int C, int M>
CountPair kernel_entry(ConverterState& s, const uint8_t* in, uint8_t* out) {
  static_assert(M >= CONV_COPY && M <= CONV_TWO_STAGE);
  if constexpr (M == CONV_COPY) {
    return kernel_copy<W, C>(s, in, out);
  } else if constexpr (M == CONV_DOUBLE) {
    return kernel_double<W, C>(s, in, out);
  } else if constexpr (M == CONV_UPSAMPLE) {
    return kernel_interpolate<W, C>(s, in, out);
  } else if constexpr (M == CONV_FIR) {
    return kernel_fir<W, C>(s, in, out);
  } else {
    return kernel_two_stage<W, C>(s, in, out);
  }
}

// Index 15 x width + 5 x channel mode + conv_mode.
template <size_t... I>
constexpr std::array<ConversionKernel, sizeof...(I)> make_kernel_table(std::index_sequence<I...>) {
  return {&kernel_entry<static_cast<int>(I / 15), static_cast<int>(I / 5 % 3),
                        static_cast<int>(I % 5)>...};
}
constexpr std::array<ConversionKernel, 30> KERNEL_TABLE =
    make_kernel_table(std::make_index_sequence<30>{});

}  // namespace

// ---------------------------------------------------------------------------
// Design.

int32_t filter_taps(int32_t in, int32_t out) {
  if (out >= in) return 1;
  int32_t t = (12 * in + out / 2) / out;
  t = std::clamp(t, 1, 48);
  return t | 1;
}

int32_t common_factor(int32_t a, int32_t b) {
  // Trial division by 2, 3, ... gives the same divisor; Euclid is faster.
  if (a <= 0 || b <= 0) return 1;
  return std::gcd(a, b);
}

int32_t find_intermediate_rate(int32_t a, int32_t b) {
  const int32_t g = common_factor(a, b);
  const int32_t big_a = a / g;
  const int32_t big_b = b / g;
  int32_t last = 0;
  for (int32_t i = 7; i < big_b; ++i) {
    if (big_a % i != 0 || big_b % (i + 1) != 0) continue;
    const int32_t m = (i + 1) * a / i;
    last = m;
    if (filter_taps(m, b) * (big_b / (i + 1)) <= SINGLE_STAGE_COST_LIMIT) return m;
  }
  return last;
}

int32_t multiple_intermediate_rate(int32_t a, int32_t b) {
  if (b <= 0) return 0;
  const int32_t k = std::max(2, a / b + 1);
  return k * b;
}

void stage_setup(ConversionStage& stage, int32_t in, int32_t out) {
  const int32_t taps = filter_taps(in, out);
  const int32_t phases = out / common_factor(in, out);
  stage.taps = taps;
  stage.phases = phases;
  stage.step_int = in / out;
  stage.step_frac = static_cast<int32_t>(static_cast<int64_t>(in % out) * phases / out);
  stage.table_size = phases * taps;
  stage.cosine_terms = std::min(taps, static_cast<int32_t>(0.9 * taps * out / in + 0.5));
  stage.phase_acc = phases;
  stage.table_pos = 0;
  stage.weight_phase = 0;
}

void design_stage(ConversionStage& stage) {
  const int32_t taps = stage.taps;
  const int32_t phases = stage.phases;
  const int32_t n = stage.cosine_terms;
  constexpr double PI = std::numbers::pi;
  int32_t d = 0;
  for (int32_t r = 0; r < phases; ++r) {
    float* row = stage.coeffs.data() + r * taps;
    if (taps == 1) {
      // Linear interpolation weight: the output's fractional input position.
      // Beyond the table's capacity the kernels make it on the fly.
      if (r >= STAGE2_CAPACITY) break;
      row[0] = static_cast<float>(d) / static_cast<float>(phases);
    } else {
      const double x = (d + 0.5) / phases - 0.5;
      const double centre = (taps - 1) / 2 + x;
      const double w = PI / (2.0 * taps);
      for (int32_t i = 0; i < taps; ++i) {
        double sum = 0.0;
        for (int32_t k = 1; k <= 2 * n - 1; k += 2) {
          sum += std::cos(k * w * i) * std::cos(k * w * centre);
        }
        const double v = i == 0 ? 1.0 : 2.0;
        row[i] = static_cast<float>(v / taps * sum);
      }
      double total = 0.0;
      for (int32_t i = 0; i < taps; ++i) {
        const double window = 0.5 + 0.25 * (1.0 - std::cos(2.0 * PI * (i + 0.5) / taps));
        row[i] = static_cast<float>(row[i] * window);
        total += row[i];
      }
      // Unit DC gain per row.
      for (int32_t i = 0; i < taps; ++i) row[i] = static_cast<float>(row[i] / total);
    }
    d += stage.step_frac;
    if (d >= phases) d -= phases;
  }
}

int32_t plan_conversion(ConverterState& s, int32_t rate_in, int32_t rate_out) {
  const int32_t a = rate_in;
  const int32_t b = rate_out;
  s.in_samples = 0;
  if (a == b) {
    s.conv_mode = CONV_COPY;
  } else if (b == 2 * a) {
    s.conv_mode = CONV_DOUBLE;
  } else if (b > a) {
    s.conv_mode = CONV_UPSAMPLE;
  } else {
    s.conv_mode = filter_taps(a, b) * (b / common_factor(a, b)) > SINGLE_STAGE_COST_LIMIT
                      ? CONV_TWO_STAGE
                      : CONV_FIR;
  }
  int32_t m = a;
  if (s.conv_mode == CONV_TWO_STAGE) {
    m = find_intermediate_rate(a, b);
    if (m != 0) {
      stage_setup(s.stage2, m, b);
      if (s.stage2.table_size > STAGE2_CAPACITY) m = 0;
    }
    // No intermediate rate with a FIR table that fits: go through a multiple
    // of the output rate instead, where stage 2 decimates with a single row.
    if (m == 0) m = multiple_intermediate_rate(a, b);
  }
  s.inter_rate = m;
  stage_setup(s.stage1, a, m);
  stage_setup(s.stage2, m, b);

  int32_t in_samples = static_cast<int32_t>(1152.0 * a / b + s.stage2.taps);
  if (s.conv_mode == CONV_TWO_STAGE) in_samples += 132;
  if (s.conv_mode == CONV_UPSAMPLE) {
    // The interpolator reads the sample after its position; when a call's last
    // output sits on a frame it has not consumed yet, that is two frames past
    // the consumed ones. The worst phase a call can start with has
    // phase_acc = gcd(1152, L), so never ask for less than that case reads.
    const ConversionStage& st = s.stage2;
    const int64_t worst_start = std::gcd(int64_t{1152}, int64_t{st.phases});
    const int64_t last_pos = (int64_t{1151} * st.step_frac + st.phases - worst_start) / st.phases;
    in_samples = std::max<int32_t>(in_samples, static_cast<int32_t>(last_pos + 2));
  }

  s.inter_count = 0;
  s.inter_read = 0;
  // Interpolating stages (stage 1 always, stage 2 when upsampling) make their
  // weights on the fly; only FIR tables are bounded.
  const auto too_large = [](const ConversionStage& st, int32_t capacity) {
    return st.taps > 1 && st.table_size > capacity;
  };
  if (too_large(s.stage1, STAGE1_CAPACITY) || too_large(s.stage2, STAGE2_CAPACITY)) return 0;
  design_stage(s.stage1);
  design_stage(s.stage2);
  if (s.stage2.taps > 1) {
    for (int32_t i = 0; i < s.stage2.table_size; ++i) s.fir_coeffs[i] = s.stage2.coeffs[i];
  }
  s.in_samples = in_samples;
  return in_samples;
}

int32_t rate_converter_init(ConverterState& s, int32_t rate_in, int32_t channels_in, int32_t bits,
                            int32_t rate_out, int32_t channels_out, int32_t& passband_hz) {
  s = ConverterState{};
  passband_hz = 0;
  if (bits != 16 && bits != 8) return 0;
  if (channels_in < 1 || channels_in > 2) return 0;
  if (rate_in < 8000 || rate_in > 48000 || rate_out < 5000 || rate_out > 50400) return 0;
  channels_out = std::clamp(channels_out, 1, channels_in);
  s.channel_mode = channels_in == 1 ? 0 : (channels_out == 2 ? 1 : 2);

  if (plan_conversion(s, rate_in, rate_out) <= 0) return 0;
  s.out_bytes = 2304 * channels_out;
  if (s.conv_mode == CONV_FIR)
    s.frame_scratch.assign(static_cast<size_t>(s.in_samples) * channels_out, 0.0);
  const int32_t width = bits == 16 ? 0 : 1;
  s.kernel = KERNEL_TABLE[15 * width + 5 * s.channel_mode + s.conv_mode];

  passband_hz = static_cast<int32_t>(0.45 * std::min(rate_in, rate_out));
  return bits * channels_in * s.in_samples / 8;
}

CountPair rate_convert(ConverterState& s, const uint8_t* input, uint8_t* output) {
  return s.kernel(s, input, output);
}

}  // namespace velqa::input
