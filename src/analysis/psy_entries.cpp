// The model's two per-call entries: the common analysis front, then the
// Layer I/II subband signal-to-mask ratios or the Layer III scalefactor-band
// energies and thresholds.
#include "analysis/psy_entries.h"

#include <bit>
#include <cassert>

#include "analysis/analysis_kernels.h"
#include "analysis/psy_fast_math.h"
#include "analysis/psy_spectrum.h"
#include "analysis/psy_threshold.h"

namespace velqa::analysis {
namespace {

// Larger of two non-negative floats, compared as bit patterns.
inline float max_bits(float a, float b) {
  return std::bit_cast<uint32_t>(a) > std::bit_cast<uint32_t>(b) ? a : b;
}
inline float min_bits(float a, float b) {
  return std::bit_cast<uint32_t>(a) < std::bit_cast<uint32_t>(b) ? a : b;
}

// 1/128-octave units to hundredths of a decibel, negated (about -100 * 10 log10(2) / 128).
constexpr float LOG2_TO_NEG_DB100 = -2.3518f;

// Energies, unpredictabilities, partition sums and spreading of one block.
void analysis_front(PsyModel& m, int32_t channel, const float* centre) {
  assert(channel == 0 || channel == 1);
  const PsyConstTables& t = *m.tables;
  const AnalysisKernels& k = *m.kernels;
  m.fft(t, centre, m.spectrum.data());
  k.track_lines(t, m.spectrum.data(), m.energy.data(), m.tracks[channel], m.unpredictability.data(),
                m.phase_lines, m.model_lines);
  k.partition_sums(m.partitions, m.phase_lines, m.energy.data(), m.unpredictability.data(),
                   m.sums.data());
  k.spread(m.partitions, m.sums.data(), m.spread.data());
}

// lines_per_subband h; subbands 0..12 use h times the smallest line threshold
// (log2_q7 offset 128 log2 h), higher subbands the sum of line thresholds.
template <int32_t kLines, int32_t kLog2Lines>
void map_subbands(PsyModel& m, int32_t channel, int32_t* neg_smr, const int32_t* scf_level) {
  const PsyConstTables& t = *m.tables;
  const float* e = m.energy.data();
  const float* lt = m.line_threshold.data();
  for (int32_t sb = 0; sb < m.nsb; ++sb) {
    const int32_t first = sb * kLines;
    double energy = 0.0;
    for (int32_t l = first; l < first + kLines; ++l) energy += e[l];
    m.subband_log_energy[sb] = log2_q7(t, static_cast<float>(energy));
    if (sb <= 12) {
      float smallest = lt[first];
      for (int32_t l = first + 1; l < first + kLines; ++l) smallest = min_bits(smallest, lt[l]);
      m.subband_log_threshold[sb] = log2_q7(t, smallest) + 128 * kLog2Lines;
    } else {
      double sum = 0.0;
      for (int32_t l = first; l < first + kLines; ++l) sum += lt[l];
      m.subband_log_threshold[sb] = log2_q7(t, static_cast<float>(sum));
    }
  }
  for (int32_t sb = 0; sb < m.nsb; ++sb) {
    const int32_t slot = 2 * sb + channel;
    int32_t a = round_nearest(m.subband_log_energy[sb] * static_cast<double>(LOG2_TO_NEG_DB100));
    const int32_t thr =
        round_nearest(m.subband_log_threshold[sb] * static_cast<double>(LOG2_TO_NEG_DB100));
    // The larger of the FFT and scalefactor levels; FFT levels below -200 dB never count.
    if (a > 20000 || a >= scf_level[slot]) a = scf_level[slot];
    neg_smr[slot] = a - thr;
  }
}

}  // namespace

void psy_line_thresholds(PsyModel& m) {
  const PsyPartitionData& d = m.partitions;
  const float* thr = m.spread.data();
  const float* quiet = d.line_quiet_threshold.data();
  float* lt = m.line_threshold.data();
  int32_t p = 0;
  for (; p < d.n_single; ++p) lt[p] = max_bits(thr[p], quiet[p]);
  int32_t line = p;
  for (const int32_t end = d.n_single + d.n_multi; p < end; ++p) {
    const float v = thr[p] * d.line_partitions[p].inv_lines;
    for (const int32_t stop = line + d.line_partitions[p].lines; line < stop; ++line) {
      lt[line] = max_bits(v, quiet[line]);
    }
  }
}

void psy_map_subbands_16(PsyModel& model, int32_t channel, int32_t* neg_smr,
                         const int32_t* scf_level) {
  map_subbands<16, 4>(model, channel, neg_smr, scf_level);
}

void psy_map_subbands_8(PsyModel& model, int32_t channel, int32_t* neg_smr,
                        const int32_t* scf_level) {
  map_subbands<8, 3>(model, channel, neg_smr, scf_level);
}

void psy_analyze_layer12(PsyModel& model, int32_t channel, const float* centre, int32_t* neg_smr,
                         const int32_t* scf_level) {
  analysis_front(model, channel, centre);
  psy_threshold_layer12(*model.tables, model.partitions, model.spread.data());
  psy_line_thresholds(model);
  model.map_subbands(model, channel, neg_smr, scf_level);
}

void psy_analyze_layer3(PsyModel& model, int32_t channel, const float* centre,
                        Layer3Masking& result) {
  analysis_front(model, channel, centre);
  psy_threshold_layer3(model.partitions, model.spread.data());
  const float* eb = model.sums.data();
  const float* thr = model.spread.data();
  int32_t p = 0;
  for (int32_t s = 0; s < PSY_SFB_COUNT; ++s) {
    const SfbPartitionRow& row = model.partitions.sfb_partition_map[s];
    // Weighted sums in double, rounded once.
    double en = static_cast<double>(eb[p]) * row.w_first;
    double thm = static_cast<double>(thr[p]) * row.w_first;
    for (int32_t i = 1; i <= row.mid_count; ++i) {
      en += eb[p + i];
      thm += thr[p + i];
    }
    const int32_t last = p + row.mid_count + 1;
    en += static_cast<double>(eb[last]) * row.w_last;
    thm += static_cast<double>(thr[last]) * row.w_last;
    result.band[s] = {static_cast<float>(en), static_cast<float>(thm)};
    p = last;
  }
}

}  // namespace velqa::analysis
