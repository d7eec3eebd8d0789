// Quality coder scalefactors: the Layer II selection information chosen by
// what the sharing does to the noise where it is heard, and intensity
// subbands whose decoded channels keep each channel's energy.
#include <algorithm>
#include <cmath>

#include "layer12/quality/quality_coder.h"
#include "layer12/quality/quality_tuning.h"

namespace velqa::layer12::quality {
namespace {

// Scalefactor index i stands for SCALEFACTOR_0 x 2^(-i / INDICES_PER_OCTAVE)
// in 16-bit sample units.
constexpr double SCALEFACTOR_0 = 65536.0;
constexpr double INDICES_PER_OCTAVE = 3.0;
// Slack of a real index that lies on a table value (rounding of log2).
constexpr double INDEX_TOLERANCE = 1e-9;
// A selection's cost in 0.01 bits: side bits at this many, heard noise in
// 0.01 dB at the tuning's noise_bits_per_db.
constexpr int64_t HUNDREDTHS_PER_BIT = 100;
// -10 log10 of an energy ratio in 0.01 dB.
constexpr double DB100_PER_DECADE = 1000.0;

double scalefactor_of(int32_t index) {
  return SCALEFACTOR_0 * std::exp2(-index / INDICES_PER_OCTAVE);
}

// Loss of one candidate: per part, the selected index below its own one,
// less the masking of the louder part it borrows from.
int32_t sharing_loss(const std::array<int32_t, 3>& own, const std::array<int32_t, 3>& sel) {
  int32_t loss = 0;
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t d = own[p] - sel[p];
    if (d <= 0) continue;
    // The part it borrows from: the nearest one with the selected index.
    int32_t from = p;
    for (int32_t q = 0; q < 3; ++q) {
      if (own[q] == sel[p] && (from == p || std::abs(q - p) < std::abs(from - p))) from = q;
    }
    const int32_t allowance = from < p ? TUNING.post_allowance : TUNING.pre_allowance;
    loss = std::max(loss, d * SCF_INDEX_STEP - allowance);
  }
  return loss;
}

int32_t scf_count(int32_t scfsi) { return scfsi == 0 ? 3 : (scfsi == 2 ? 1 : 2); }

struct PartSums {
  double energy_l = 0.0, energy_r = 0.0, energy_sum = 0.0;
};

// Signal coded for an intensity subband: 0 L + R, 1 left, 2 right.
float source_sample(const float* pair, int32_t source) {
  return source == 0 ? pair[0] + pair[1] : pair[source - 1];
}

}  // namespace

int32_t scalefactor_index_for(double amplitude, bool at_least) {
  if (!(amplitude > 0.0)) return MAX_SCALEFACTOR_INDEX;
  const double real_index = -INDICES_PER_OCTAVE * std::log2(amplitude / SCALEFACTOR_0);
  // An amplitude equal to a table value keeps its index.
  const double i = at_least ? std::floor(real_index + INDEX_TOLERANCE) : std::nearbyint(real_index);
  return static_cast<int32_t>(std::clamp(i, 0.0, static_cast<double>(MAX_SCALEFACTOR_INDEX)));
}

ScfSelection select_audible_scalefactors(const std::array<int32_t, 3>& own) {
  const int32_t a = std::min(own[0], own[1]);
  const int32_t b = std::min(own[1], own[2]);
  const int32_t c = std::min(a, own[2]);
  // Candidates from the fewest side bits up; a later one must be strictly cheaper.
  const std::array<ScfSelection, 4> candidates = {
      ScfSelection{{c, c, c}, 2, 0, 0}, ScfSelection{{a, a, own[2]}, 1, 0, 0},
      ScfSelection{{own[0], b, b}, 3, 0, 0}, ScfSelection{own, 0, 0, 0}};
  ScfSelection best{};
  int64_t best_cost = 0;
  for (size_t k = 0; k < candidates.size(); ++k) {
    ScfSelection x = candidates[k];
    x.loss = sharing_loss(own, x.index);
    x.bits = SCFSI_BITS + SCF_BITS * scf_count(x.scfsi);
    const int64_t cost =
        HUNDREDTHS_PER_BIT * x.bits + static_cast<int64_t>(TUNING.noise_bits_per_db) * x.loss;
    if (k == 0 || cost < best_cost) {
      best = x;
      best_cost = cost;
    }
  }
  return best;
}

namespace {

struct SubbandSums {
  std::array<PartSums, 3> parts{};
  double el = 0.0, er = 0.0, em = 0.0, lr = 0.0;  // whole call: L, R, L + R energies, <L, R>
};

SubbandSums subband_sums(const float* values, int32_t sb) {
  SubbandSums s;
  for (int32_t t = 0; t < 3 * SLOTS_PER_PART; ++t) {
    const float* pair = values + SLOT_STRIDE * t + 2 * sb;
    const double l = pair[0], r = pair[1], m = l + r;
    PartSums& ps = s.parts[t / SLOTS_PER_PART];
    ps.energy_l += l * l;
    ps.energy_r += r * r;
    ps.energy_sum += m * m;
    s.lr += l * r;
  }
  for (const PartSums& ps : s.parts) {
    s.el += ps.energy_l;
    s.er += ps.energy_r;
    s.em += ps.energy_sum;
  }
  return s;
}

// Correlation rho of each channel with the coded signal (L + R or channel
// d). A channel decodes as the coded signal at the channel's own energy, so
// what intensity misses of it has 2 (1 - rho) of its energy (anti-phase
// content up to four times): that lies -10 log10(2 (1 - rho)) under it.
void set_image_gains(QualityScratch& q, int32_t sb, const SubbandSums& x, int32_t source,
                     int32_t d) {
  const std::array<double, 2> with_source =
      source == 0
          ? std::array<double, 2>{x.el + x.lr, x.er + x.lr}
          : (d == 0 ? std::array<double, 2>{x.el, x.lr} : std::array<double, 2>{x.lr, x.er});
  const double e_src = source == 0 ? x.em : (d == 0 ? x.el : x.er);
  const std::array<double, 2> e_ch = {x.el, x.er};
  for (int32_t ch = 0; ch < 2; ++ch) {
    const double denom = e_ch[ch] * e_src;
    const double rho = denom > 0.0 ? with_source[ch] / std::sqrt(denom) : 1.0;
    q.is_image_gain[sb][ch] = static_cast<int32_t>(std::lround(
        -DB100_PER_DECADE * std::log10(std::max(2.0 * (1.0 - rho), TUNING.image_floor))));
  }
}

// Per part: the coded signal's peak, and the amplitudes a_ch that give
// n = signal / peak each channel's energy (a_ch n decodes to channel ch).
struct CodedParts {
  std::array<std::array<double, 3>, 2> amp{};
  std::array<double, 3> peak{};
};

CodedParts coded_parts(const float* values, int32_t sb, int32_t source, const SubbandSums& x) {
  CodedParts c;
  for (int32_t p = 0; p < 3; ++p) {
    double energy = 0.0, pk = 0.0;
    for (int32_t t = SLOTS_PER_PART * p; t < SLOTS_PER_PART * (p + 1); ++t) {
      const double v = source_sample(values + SLOT_STRIDE * t + 2 * sb, source);
      energy += v * v;
      pk = std::max(pk, std::fabs(v));
    }
    c.peak[p] = pk;
    const double norm = energy > 0.0 ? pk / std::sqrt(energy) : 0.0;
    c.amp[0][p] = norm * std::sqrt(x.parts[p].energy_l);
    c.amp[1][p] = norm * std::sqrt(x.parts[p].energy_r);
  }
  return c;
}

// Scalefactors, selection and multipliers of intensity subband sb with
// dominant channel d. The dominant channel decodes at its exact level; the
// gain g <= 1 that does it scales the other channel's scalefactor, rounded
// to the nearest.
void set_intensity_scalefactors(Layer12State& s, int32_t sb, int32_t d, const CodedParts& c) {
  QualityScratch& q = s.quality->scratch;
  std::array<int32_t, 3> own{};
  for (int32_t p = 0; p < 3; ++p) own[p] = scalefactor_index_for(c.amp[d][p], true);
  IntensityChannel& dom = q.is_channel[sb][d];
  IntensityChannel& other = q.is_channel[sb][1 - d];
  if (s.setup.layer2) {
    const ScfSelection sel = select_audible_scalefactors(own);
    dom.index = sel.index;
    dom.scfsi = sel.scfsi;
    q.is_loss[sb] = sel.loss;
  } else {
    dom.index = own;
    dom.scfsi = 0;
    q.is_loss[sb] = 0;
  }
  for (int32_t p = 0; p < 3; ++p) {
    const double sf = scalefactor_of(dom.index[p]);
    const double g = c.amp[d][p] > 0.0 ? std::min(1.0, c.amp[d][p] / sf) : 0.0;
    other.index[p] =
        g > 0.0 ? scalefactor_index_for(c.amp[1 - d][p] / g, false) : MAX_SCALEFACTOR_INDEX;
    q.is_mult[sb][p] = c.peak[p] > 0.0 ? static_cast<float>(g / c.peak[p]) : 0.0f;
  }
  // Allocation 0: the selection keeps the indices and shares only equal ones.
  other.scfsi = s.setup.layer2 ? select_entry_scalefactors(other.index, 0) : 0;
  q.is_bits[sb] = s.setup.layer2
                      ? 2 * SCFSI_BITS + SCF_BITS * (scf_count(dom.scfsi) + scf_count(other.scfsi))
                      : SCF_BITS;  // Layer I: the second channel's scalefactor
}

}  // namespace

void prepare_intensity(Layer12State& s, int32_t from) {
  QualityScratch& q = s.quality->scratch;
  const float* values = s.history.subbands.values.data();
  for (int32_t sb = from; sb < s.setup.sblimit; ++sb) {
    const SubbandSums sums = subband_sums(values, sb);
    const int32_t d = sums.el >= sums.er ? 0 : 1;  // dominant channel
    const int32_t source = sums.em >= TUNING.cancelled_sum * (sums.el + sums.er) ? 0 : 1 + d;
    q.is_source[sb] = source;
    set_image_gains(q, sb, sums, source, d);
    set_intensity_scalefactors(s, sb, d, coded_parts(values, sb, source, sums));
  }
}

void apply_intensity(Layer12State& s, int32_t bound, int32_t first_part, int32_t parts) {
  const QualityScratch& q = s.quality->scratch;
  float* values = s.history.subbands.values.data();
  for (int32_t sb = bound; sb < s.setup.sblimit; ++sb) {
    const int32_t source = q.is_source[sb];
    for (int32_t t = SLOTS_PER_PART * first_part; t < SLOTS_PER_PART * (first_part + parts); ++t) {
      float* pair = values + SLOT_STRIDE * t + 2 * sb;
      pair[0] = source_sample(pair, source);
    }
    for (int32_t p = first_part; p < first_part + parts; ++p) {
      for (int32_t ch = 0; ch < 2; ++ch)
        s.scratch.scf_index[2 * sb + ch][p] = q.is_channel[sb][ch].index[p];
      s.scratch.scf_mult[2 * sb][p] = q.is_mult[sb][p];
    }
    for (int32_t ch = 0; ch < 2; ++ch) s.scratch.scfsi[2 * sb + ch] = q.is_channel[sb][ch].scfsi;
  }
}

}  // namespace velqa::layer12::quality
