// Model set-up: the variant choice (1024- or 512-point analysis), the
// stream-independent lookup tables and the reset of the model's memory.
#include <cmath>
#include <cstring>
#include <numbers>

#include "analysis/analysis_kernels.h"
#include "analysis/psy_entries.h"
#include "analysis/psy_fast_math.h"
#include "analysis/psy_model.h"
#include "analysis/psy_spectrum.h"
#include "analysis/psy_tables.h"

namespace velqa::analysis {
namespace {

// Brings a model into the state its first analysis expects. The arguments are forced into range
// first, because they index tables and fix how many lines are analysed. The layer and MPEG version
// then choose the FFT size with its matching subband mapping, and the partition data is derived
// from the resulting line counts. The lookup tables are shared between models, while the history
// belongs to one model and starts empty, so calling the set-up again begins a new stream.
constexpr double PI = std::numbers::pi;

PsyConstTables build_const_tables() {
  PsyConstTables t{};
  for (int32_t i = 0; i < 1024; ++i) {
    // The weights sum to 1, as the cosine cancels over its full period. The half-sample offset
    // makes the window symmetric about its middle.
    t.window_1024[i] = static_cast<float>((1.0 - std::cos(2.0 * PI * (i + 0.5) / 1024.0)) / 1024.0);
  }
  for (int32_t i = 0; i < 512; ++i) {
    t.window_512[i] = static_cast<float>((1.0 - std::cos(2.0 * PI * (i + 0.5) / 512.0)) / 512.0);
  }
  for (int32_t i = 0; i < 512; ++i) {
    t.fft_twiddle[2 * i] = static_cast<float>(std::cos(-2.0 * PI * i / 512.0));
    t.fft_twiddle[2 * i + 1] = static_cast<float>(std::sin(-2.0 * PI * i / 512.0));
  }
  for (int32_t i = 0; i < 256; ++i) {
    // The angles run from -pi/2 towards -pi: this is -j times the 1024-point twiddle of index i.
    // Taking each second entry gives the factors for the 512-point split.
    t.split_twiddle[2 * i] = static_cast<float>(std::cos(-(i + 256) * PI / 512.0));
    t.split_twiddle[2 * i + 1] = static_cast<float>(std::sin(-(i + 256) * PI / 512.0));
  }
  for (int32_t k = 0; k < 256; ++k) {
    t.split_1024_re[k] = t.split_twiddle[2 * k];
    t.split_1024_im[k] = t.split_twiddle[2 * k + 1];
    if (k < 128) {
      t.split_512_re[k] = t.split_twiddle[4 * k];
      t.split_512_im[k] = t.split_twiddle[4 * k + 1];
    }
  }
  t.sqrt_half = static_cast<float>(std::sqrt(2.0) * 0.5);
  for (int32_t a = 0; a < 8; ++a) {
    for (int32_t b = 0; b < 64; ++b) {
      // All passes share the 512-point circle: the step is 1 for 512 points, 2 for 256 and 8 for
      // 64.
      t.pass1_1024_re[a][b] = t.fft_twiddle[2 * ((a * b) % 512)];
      t.pass1_1024_im[a][b] = t.fft_twiddle[2 * ((a * b) % 512) + 1];
      if (a < 4) {
        t.pass1_512_re[a][b] = t.fft_twiddle[2 * ((2 * a * b) % 512)];
        t.pass1_512_im[a][b] = t.fft_twiddle[2 * ((2 * a * b) % 512) + 1];
      }
      if (b < 8) {
        t.pass2_re[a][b] = t.fft_twiddle[2 * ((8 * a * b) % 512)];
        t.pass2_im[a][b] = t.fft_twiddle[2 * ((8 * a * b) % 512) + 1];
      }
    }
  }
  for (uint32_t j = 0; j < 256; ++j) {
    // j stands for bits 16..23 of a float, the lowest exponent bit and the top seven mantissa
    // bits, so x covers 0.5 up to 2. The offsets cancel the halved upper exponent that the lookup
    // adds or subtracts, and leave a factor of 64 in rsqrt.
    const double x = std::bit_cast<float>(0x3F000000u + j * 0x10000u);
    t.root_table[j].rsqrt =
        std::bit_cast<uint32_t>(static_cast<float>(1.0 / std::sqrt(x))) + 0x22800000u;
    t.root_table[j].sqrt = std::bit_cast<uint32_t>(static_cast<float>(std::sqrt(x))) - 0x1F800000u;
  }
  for (int32_t k = 0; k < 52; ++k) {
    const double s = k / 64.0;
    // Angle in 1/256 turn: k = 32 is a sine of 0.5, a twelfth of a turn, giving 21.
    t.arcsine_table[k] =
        static_cast<uint8_t>(std::lround(std::atan2(s, std::sqrt(1.0 - s * s)) * 128.0 / PI));
  }
  for (int32_t o = 0; o < 8; ++o) {
    for (int32_t u = 0; u < 64; ++u) {
      // Columns past 51 repeat the last arcsine value, which fills the 64-wide row.
      const int32_t a = t.arcsine_table[u < 52 ? u : 51];
      t.octant_phase_table[64 * o + u] =
          static_cast<uint8_t>(static_cast<uint32_t>(OCTANT_BASE[o] + OCTANT_SIGN[o] * a) & 0xFFu);
    }
  }
  for (int32_t i = 0; i < 256; ++i) {
    // Holds the 2 cos factor of the law of cosines, so the distance formula needs no further
    // doubling.
    t.phase_cos_table[i] = static_cast<float>(2.0 * std::cos(PI * i / 128.0));
  }
  for (int32_t m = 0; m < 128; ++m) {
    t.log2_table[m] = static_cast<int32_t>(std::lround(128.0 * std::log2(1.0 + m / 128.0)));
  }
  double step = 1.0;
  for (int32_t i = 0; i < 200; ++i) {
    t.snr_step_table[i] = static_cast<float>(step);
    step *= 0.944060876286;  // 10^(-1/40)
  }
  return t;
}

}  // namespace

const PsyConstTables& psy_const_tables() {
  static const PsyConstTables tables = build_const_tables();
  return tables;
}

int32_t psy_setup(PsyModel& model, int32_t sample_rate_index, int32_t nsb, int32_t mpeg_id,
                  int32_t psy_lines, int32_t layer3, KernelSet kernels) {
  // Negative values are folded into 0..3 as well: -1 becomes 3 and then 0.
  sample_rate_index &= 3;
  if (sample_rate_index == 3) sample_rate_index = 0;
  model.sample_rate_index = sample_rate_index;
  model.mpeg_id = mpeg_id == 1 ? 1 : 0;  // also indexes the Layer III tables
  model.layer3 = layer3 != 0 ? 1 : 0;
  model.kernels = &analysis_kernels(kernels);
  if (layer3 != 0 || model.mpeg_id == 1) {
    model.lines_per_subband = 16;
    model.fft = model.kernels->fft_1024;
    model.map_subbands = psy_map_subbands_16;
  } else {
    model.lines_per_subband = 8;
    model.fft = model.kernels->fft_512;
    model.map_subbands = psy_map_subbands_8;
  }
  // A negative count of subbands analyses nothing rather than indexing backwards.
  model.nsb = nsb < 0 ? 0 : (nsb > 30 ? 30 : nsb);
  if (psy_lines < 0) psy_lines = PSY_MAX_MODEL_LINES;
  // At most 16 * 30 = 480 lines, which is exactly what a LineTrack slot holds.
  model.model_lines = model.lines_per_subband * model.nsb;
  model.phase_lines = psy_lines < model.model_lines ? psy_lines : model.model_lines;

  psy_partition_setup(model.partitions, model.sample_rate_index, model.nsb, model.phase_lines,
                      model.model_lines, model.layer3, model.mpeg_id);
  model.tables = &psy_const_tables();

  // The line trackers write unpredictability only below phase_lines, so lines above it depend on
  // this starting value.
  model.unpredictability.fill(0.425f);
  // With zero history the prediction is 0, so a first block of ordinary level gets an
  // unpredictability near 1.
  std::memset(model.tracks.data(), 0, sizeof(model.tracks));
  model.spectrum.fill(0.0f);
  model.energy.fill(0.0f);
  model.sums.fill(0.0f);
  model.spread.fill(0.0f);
  model.line_threshold.fill(0.0f);
  return model.phase_lines;
}

}  // namespace velqa::analysis
