#include "layer3/granule_loops.h"

#include <algorithm>

#include "layer3/huffman.h"
#include "layer3/layer3_state.h"
#include "layer3/rate_control.h"

namespace velqa::layer3 {

GranuleBudgets granule_budgets(int32_t byte_max, int32_t byte_min, int32_t bits_per_byte,
                               int32_t nch) {
  GranuleBudgets b;
  b.reserve = SCALEFACTOR_RESERVE * nch;
  // Each channel has its own 12-bit part2_3_length: a share of nch channels
  // may send up to nch x 4095 bits (code_granule keeps each channel within its own).
  b.max_const = std::min(bits_per_byte * byte_max, MAX_PART23_BITS * nch) - b.reserve;
  b.min_const = bits_per_byte * byte_min - b.reserve;
  b.run_max = b.max_const;
  b.run_min = b.min_const;
  return b;
}

void carry_budget(GranuleBudgets& b, int32_t used) {
  b.run_max += b.max_const + b.reserve - used;
  b.run_min += b.min_const + b.reserve - used;
}

int32_t share_ceiling(const GranuleBudgets& b, int32_t nch) {
  // Bits carried from earlier shares must not push one share past what its
  // 12-bit part2_3_length fields can describe.
  return std::min(b.run_max, (MAX_PART23_BITS - SCALEFACTOR_RESERVE) * nch);
}

// Model centre of granule 0 in the ChannelBuffer (newest sample first).
// Granule g's MDCT takes the 36 filterbank slots of granules g - 1 and g,
// which read elements 576 (1 - g) .. 576 (1 - g) + 1631 of the history (for
// g = 0 partly the previous call's samples): a Layer I/II call's span moved
// by 576 (1 - g). The centre sits where the Layer I/II one (832) sits in its
// span: 832 + 576 (1 - g), so 1408 for granule 0 and 832 for granule 1.
constexpr int32_t GRANULE0_CENTRE = 1408;

void psy_granule_two_channels(Layer3State& s, int32_t g) {
  const int32_t centre = GRANULE0_CENTRE - 576 * g;
  analysis::psy_analyze_layer3(s.psy, 0, s.channel_buffer[0].data() + centre, s.masking[0]);
  analysis::psy_analyze_layer3(s.psy, 1, s.channel_buffer[1].data() + centre, s.masking[1]);
}

void psy_granule_one_channel(Layer3State& s, int32_t g) {
  const int32_t centre = GRANULE0_CENTRE - 576 * g;
  analysis::psy_analyze_layer3(s.psy, 0, s.channel_buffer[0].data() + centre, s.masking[0]);
}

namespace {

enum class ScalefactorForm { kMpeg1, kMpeg2, kMpeg2Intensity };

// Writes one coded channel (scalefactors, then Huffman data from
// quantized[q_index]) and returns its part2_3 bits. A channel that is not
// written sends neither: part2_3_length 0 and a scalefac_compress of 0, so
// that a decoder reads no scalefactor bits for it either.
int32_t write_channel(Layer3State& s, int32_t g, int32_t c, int32_t q_index, bool write,
                      ScalefactorForm form) {
  GranuleInfo& gi = s.side_info.granule_info[static_cast<size_t>(g)][static_cast<size_t>(c)];
  int32_t used = 0;
  if (write) {
    ScalefactorRecord& sf = s.scalefactors[static_cast<size_t>(g)][static_cast<size_t>(c)];
    switch (form) {
      case ScalefactorForm::kMpeg1:
        gi.scalefac_compress = write_scalefactors_mpeg1(s.writer, sf);
        break;
      case ScalefactorForm::kMpeg2:
        gi.scalefac_compress = write_scalefactors_mpeg2(s.writer, sf, 0, LONG_BANDS);
        break;
      case ScalefactorForm::kMpeg2Intensity:
        gi.scalefac_compress = write_scalefactors_mpeg2(s.writer, sf, 1, s.setup.is_start_sfb);
        break;
    }
    used = write_huffman(s.writer, gi, s.quant.scratch.quantized[static_cast<size_t>(q_index)],
                         s.quant.scratch.sign_bytes[static_cast<size_t>(c)]);
  } else {
    gi.scalefac_compress = 0;
  }
  gi.part2_3_length = used;
  return used;
}

// One channel coded on its own (single-channel loops); returns its part2_3 bits.
int32_t code_single_channel(Layer3State& s, int32_t g, int32_t c, const GranuleBudgets& b,
                            ScalefactorForm form) {
  const size_t gs = static_cast<size_t>(g), cs = static_cast<size_t>(c);
  GranuleInfo& gi = s.side_info.granule_info[gs][cs];
  code_granule(s.quant, &s.spectrum.values[gs][cs], &s.masking[cs], c, 1, b.run_min,
               s.setup.mean_granule_bits, share_ceiling(b, 1), &s.scalefactors[gs][cs], &gi,
               &s.quant.scratch.sign_bytes[cs], 0);
  return write_channel(s, g, c, 0, gi.data_bits != 0, form);
}

// Both channels of granule g in one code_granule call; returns their part2_3 bits.
int32_t code_channel_pair(Layer3State& s, int32_t g, const GranuleBudgets& b, int32_t ms,
                          bool mpeg2) {
  const size_t gs = static_cast<size_t>(g);
  auto& infos = s.side_info.granule_info[gs];
  code_granule(s.quant, &s.spectrum.values[gs][0], &s.masking[0], 0, 2, b.run_min,
               2 * s.setup.mean_granule_bits, share_ceiling(b, 2), &s.scalefactors[gs][0],
               &infos[0], &s.quant.scratch.sign_bytes[0], ms);
  int32_t used = 0;
  for (int32_t c = 0; c < 2; ++c) {
    ScalefactorForm form = ScalefactorForm::kMpeg1;
    if (mpeg2)
      form = (c == 1 && s.setup.intensity_on) ? ScalefactorForm::kMpeg2Intensity
                                              : ScalefactorForm::kMpeg2;
    used += write_channel(s, g, c, c, infos[static_cast<size_t>(c)].write_flag != 0, form);
  }
  return used;
}

}  // namespace

int32_t code_granules_mpeg1_single(Layer3State& s) {
  const Layer3Setup& st = s.setup;
  // Dual channel: four shares (granule x channel); mono: two (granules).
  GranuleBudgets b =
      granule_budgets(s.budget.byte_max, s.budget.byte_min, st.channels == 2 ? 2 : 4, 1);
  hybrid_filterbank_frame(s.hybrid, s.channel_buffer[0], s.channel_buffer[1], s.subbands,
                          s.spectrum, st.channels);
  for (int32_t g = 0; g < 2; ++g) {
    s.psy_granule(s, g);
    for (int32_t c = 0; c < st.channels; ++c)
      carry_budget(b, code_single_channel(s, g, c, b, ScalefactorForm::kMpeg1));
  }
  return 0;
}

int32_t code_granules_mpeg1_stereo(Layer3State& s) {
  const Layer3Setup& st = s.setup;
  GranuleBudgets b = granule_budgets(s.budget.byte_max, s.budget.byte_min, 4, 2);
  hybrid_filterbank_frame(s.hybrid, s.channel_buffer[0], s.channel_buffer[1], s.subbands,
                          s.spectrum, st.channels);
  // Mid/side for the whole frame only when both granules are close to mono.
  int32_t ms = 0;
  if (st.joint_on) {
    const int32_t d0 = stereo_difference_percent(s.spectrum.values[0], st.stereo_lines);
    const int32_t d1 = stereo_difference_percent(s.spectrum.values[1], st.stereo_lines);
    ms = (d0 < MS_THRESHOLD && d1 < MS_THRESHOLD) ? 1 : 0;
  }
  for (int32_t g = 0; g < 2; ++g) {
    s.psy_granule(s, g);
    carry_budget(b, code_channel_pair(s, g, b, ms, false));
  }
  return ms;
}

int32_t code_frame_mpeg2_single(Layer3State& s, int32_t g) {
  const Layer3Setup& st = s.setup;
  // Dual channel: two shares (channels); mono: one.
  GranuleBudgets b =
      granule_budgets(s.budget.byte_max, s.budget.byte_min, st.channels == 2 ? 4 : 8, 1);
  hybrid_filterbank_granule(s.hybrid, s.channel_buffer[0], s.channel_buffer[1], s.subbands,
                            s.spectrum, g, st.channels);
  s.psy_granule(s, g);
  for (int32_t c = 0; c < st.channels; ++c)
    carry_budget(b, code_single_channel(s, g, c, b, ScalefactorForm::kMpeg2));
  return 0;
}

int32_t code_frame_mpeg2_stereo(Layer3State& s, int32_t g) {
  const Layer3Setup& st = s.setup;
  GranuleBudgets b = granule_budgets(s.budget.byte_max, s.budget.byte_min, 8, 2);
  if (st.intensity_on) {
    // The second channel's scalefactors may take 3 bits more than its
    // reserve: a granule at its ceiling must still fit within byte_max.
    const int32_t extra = MPEG2_INTENSITY_SCALEFACTOR_BITS - SCALEFACTOR_RESERVE;
    b.max_const = std::min(b.max_const, 8 * s.budget.byte_max - b.reserve - extra);
    b.run_max = b.max_const;
  }
  // Close to the 255-byte limit of main_data_begin: ask for more bits.
  if (s.budget.reservoir > 245) b.run_min = b.min_const = b.min_const + 40;
  hybrid_filterbank_granule(s.hybrid, s.channel_buffer[0], s.channel_buffer[1], s.subbands,
                            s.spectrum, g, st.channels);
  GranuleSpectrum& spectrum = s.spectrum.values[static_cast<size_t>(g)];
  if (st.stereo_blend_lines != 0) blend_stereo_lines(s.hybrid, spectrum, st.stereo_blend_lines);
  int32_t ms = 0;
  if (st.joint_on) ms = stereo_difference_percent(spectrum, st.stereo_lines) < MS_THRESHOLD ? 1 : 0;
  s.psy_granule(s, g);
  code_channel_pair(s, g, b, ms, true);
  return ms;
}

}  // namespace velqa::layer3
