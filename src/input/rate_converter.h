// Sample format and rate conversion: 8- or 16-bit, mono or stereo PCM at
// 8000..48000 Hz into signed 16-bit samples at the coded rate, 1152 samples per
// output channel per call. A polyphase rational resampler: one filter row per
// output phase, integer phase accumulators, and for ratios whose single-stage
// filter would be too large a linear interpolation to a slightly higher
// intermediate rate followed by a short FIR.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "velqa/velqa.h"

namespace velqa::input {

// Coefficient capacity of each stage and of the intermediate buffers.
inline constexpr int32_t STAGE1_CAPACITY = 21;
inline constexpr int32_t STAGE2_CAPACITY = 1280;
// The two-stage kernels refill for a block of four outputs at a time, so the
// intermediate buffers hold up to 3 x (step + 1) samples more than the 192 a
// per-output refill needs.
inline constexpr int32_t INTERMEDIATE_CAPACITY = 256;
// Intermediate samples produced per refill of the two-stage kernels.
inline constexpr int32_t REFILL_SAMPLES = 128;
// Largest taps x phases that a single FIR stage may cost.
inline constexpr int32_t SINGLE_STAGE_COST_LIMIT = 780;

// conv_mode values.
inline constexpr int32_t CONV_COPY = 0;
inline constexpr int32_t CONV_DOUBLE = 1;
inline constexpr int32_t CONV_UPSAMPLE = 2;
inline constexpr int32_t CONV_FIR = 3;
inline constexpr int32_t CONV_TWO_STAGE = 4;

// One stage from rate `in` to rate `out`.
struct ConversionStage {
  int32_t taps = 1;          // T (1 for interpolating stages)
  int32_t phases = 1;        // L = out / gcd(in, out)
  int32_t step_int = 0;      // Q = in / out
  int32_t step_frac = 0;     // R = (in mod out) * L / out, in units of 1/L
  int32_t table_size = 1;    // L * T
  int32_t cosine_terms = 0;  // n, the design's number of cosine terms (T >= 3)
  int32_t phase_acc = 1;     // starts at L
  int32_t table_pos = 0;     // next coefficient
  // Interpolating stages (T = 1): the phase d of the next output, in units of
  // 1/L, moving in step with table_pos. With more than STAGE2_CAPACITY phases
  // the weight d / L is made as the output is, so L is not limited.
  int32_t weight_phase = 0;
  // L rows of T coefficients. FIR tables: stage 1 may use at most
  // STAGE1_CAPACITY, stage 2 STAGE2_CAPACITY. Interpolating stages hold their
  // first STAGE2_CAPACITY weights.
  std::array<float, STAGE2_CAPACITY> coeffs{};
};

struct ConverterState;

// One call: reads at `input` (any alignment), writes 1152 16-bit little-endian
// samples per output channel at `output`; returns the count pair.
using ConversionKernel = CountPair (*)(ConverterState& s, const uint8_t* input, uint8_t* output);

struct ConverterState {
  // Settings as made effective by rate_converter_init.
  int32_t conv_mode = 0;     // 0 copy, 1 doubling, 2 upsampling, 3 FIR, 4 two-stage
  int32_t channel_mode = 0;  // 0 mono, 1 stereo, 2 stereo to mono
  int32_t in_samples = 0;    // input frames one call may read at most
  int32_t out_bytes = 0;     // 2304 x output channels
  ConversionKernel kernel = nullptr;
  // Rate between the stages: rate_in unless conv_mode is 4.
  int32_t inter_rate = 0;
  // Stage 1 runs only in mode 4 (an identity stage otherwise).
  ConversionStage stage1;
  ConversionStage stage2;
  // Two-stage history: samples at the intermediate rate, single-precision
  // values held as doubles so that the FIR reads them without conversions.
  int32_t inter_count = 0;
  int32_t inter_read = 0;
  std::array<double, INTERMEDIATE_CAPACITY> inter_left{};
  std::array<double, INTERMEDIATE_CAPACITY> inter_right{};
  // Stage 2's coefficients widened to double (the same values), and for the
  // single-stage FIR one call's input frames widened to double (interleaved
  // per output channel; sized at set-up).
  std::array<double, STAGE2_CAPACITY> fir_coeffs{};
  std::vector<double> frame_scratch;
};

// Sets the converter up (resetting every field). bits 8 or 16, channels_in 1
// or 2, rate_in 8000..48000, rate_out 5000..50400; channels_out is limited to
// 1..channels_in. Writes passband_hz = trunc(0.45 x min(rate_in, rate_out)).
// Returns the input bytes one call may read (bits x channels_in x in_samples / 8),
// or 0 when the conversion cannot be set up.
int32_t rate_converter_init(ConverterState& s, int32_t rate_in, int32_t channels_in, int32_t bits,
                            int32_t rate_out, int32_t channels_out, int32_t& passband_hz);

// Runs the chosen kernel once. The low half of the result is the input bytes
// consumed (varies per call; the caller advances by exactly that and must
// always provide the full count rate_converter_init returned, since a kernel
// reads a little beyond what it consumes); the high half is out_bytes.
CountPair rate_convert(ConverterState& s, const uint8_t* input, uint8_t* output);

// Design helpers, exposed for tests.
// FIR length from `in` to `out`: 1 when out >= in, else odd, 13..49.
int32_t filter_taps(int32_t in, int32_t out);
// Greatest common divisor.
int32_t common_factor(int32_t a, int32_t b);
// Intermediate rate slightly above a for a two-stage a -> b (a > b), or 0.
int32_t find_intermediate_rate(int32_t a, int32_t b);
// Intermediate rate of the two-stage plan used when find_intermediate_rate
// gives no rate or one whose FIR table does not fit: the smallest multiple
// k x b (k >= 2) above a, so that stage 2 is a plain decimation by k (L = 1).
int32_t multiple_intermediate_rate(int32_t a, int32_t b);
// Fills stage geometry (T, L, Q, R, table size, n) for `in` to `out`; resets
// the accumulators.
void stage_setup(ConversionStage& stage, int32_t in, int32_t out);
// Designs the stage's L rows from its taps, phases, step_frac and cosine_terms.
void design_stage(ConversionStage& stage);
// Chooses conv_mode and both stages for rate_in -> rate_out and designs the
// tables; returns in_samples, or 0 (also left in s.in_samples) on failure.
// Every rate pair within rate_converter_init's ranges has a plan.
int32_t plan_conversion(ConverterState& s, int32_t rate_in, int32_t rate_out);

}  // namespace velqa::input
