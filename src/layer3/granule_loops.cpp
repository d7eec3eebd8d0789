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

// --- Block switching (only when s.blocks.enabled; the reference coder
// never gets here) ---

// The reference loops code dual-channel streams one channel at a time; the
// quality coder codes both channels of a granule together, so they switch
// together in every mode.
bool channels_in_step(const Layer3Setup& st) {
  return st.channels == 2 && (st.mode != 2 || st.quality != 0);
}

// Block types of granule g (0 or 1 of the call) for every channel: the
// look-ahead's attacks through the window sequence; both channels in step
// unless they are coded apart (dual channel).
ChannelBlockTypes decide_block_types(Layer3State& s, int32_t g) {
  const Layer3Setup& st = s.setup;
  ChannelBlockTypes types = {kNormalBlock, kNormalBlock};
  if (!s.blocks.enabled) return types;
  std::array<bool, 2> attack = {false, false};
  for (int32_t c = 0; c < st.channels; ++c) {
    const float* next = s.holds_call ? s.ahead[static_cast<size_t>(c)].data() : nullptr;
    attack[c] = detect_granule_attack(s.blocks.detector[static_cast<size_t>(c)],
                                      s.channel_buffer[static_cast<size_t>(c)].data(), next, g);
    if (s.attack_source != nullptr) attack[c] = s.attack_source(s, g, c);
  }
  if (channels_in_step(st)) {
    types[0] = types[1] = next_block_type(s.blocks.sequence[0], attack[0] || attack[1]);
  } else {
    for (int32_t c = 0; c < st.channels; ++c)
      types[c] = next_block_type(s.blocks.sequence[c], attack[c]);
  }
  for (int32_t c = 0; c < st.channels; ++c) {
    ++s.blocks.channel_granules;
    if (types[c] == kShortBlock) ++s.blocks.short_channel_granules;
  }
  return types;
}

int32_t block_type_of(const Layer3State& s, int32_t g, int32_t c) {
  return s.block_types[static_cast<size_t>(g)][static_cast<size_t>(c)];
}

// Writes one switched channel: its scalefactor layout, then the Huffman data
// from the switched coder's lines (coding order).
int32_t write_switched_channel(Layer3State& s, int32_t g, int32_t c, bool intensity) {
  GranuleInfo& gi = s.side_info.granule_info[static_cast<size_t>(g)][static_cast<size_t>(c)];
  int32_t used = 0;
  if (gi.write_flag != 0) {
    ScalefactorRecord& sf = s.scalefactors[static_cast<size_t>(g)][static_cast<size_t>(c)];
    const int32_t in = intensity ? 1 : 0;
    if (gi.block_type == kShortBlock) {
      gi.scalefac_compress = s.setup.id == 1 ? write_short_scalefactors_mpeg1(s.writer, sf)
                                             : write_short_scalefactors_mpeg2(s.writer, sf, in);
    } else {
      gi.scalefac_compress = s.setup.id == 1
                                 ? write_scalefactors_mpeg1(s.writer, sf)
                                 : write_scalefactors_mpeg2(s.writer, sf, in, s.switched.long_nsfb);
    }
    const SwitchedChannel& ch = s.switched.channel[static_cast<size_t>(c)];
    used = write_huffman(s.writer, gi, ch.quantized, ch.signs);
  } else {
    gi.scalefac_compress = 0;
  }
  gi.part2_3_length = used;
  return used;
}

// Switched granule g of the channels first .. first + nch - 1 (their block
// type is the same); mid/side when ms. Attacks may spend up to twice the
// mean share, from the reservoir, within the share's ceiling.
int32_t code_switched(Layer3State& s, int32_t g, int32_t first, int32_t nch,
                      const GranuleBudgets& b, int32_t ms) {
  const Layer3Setup& st = s.setup;
  SwitchedBudget budget;
  budget.ceiling = share_ceiling(b, nch) + b.reserve;
  const int32_t mean = nch * (st.mean_granule_bits + SCALEFACTOR_RESERVE);
  budget.target = 2 * mean;
  budget.floor = b.run_min + b.reserve;
  std::array<std::array<float, LONG_BANDS>, 2> ratios{};
  for (int32_t c = 0; c < nch; ++c)
    ratios[c] = long_mask_ratio(s.masking[static_cast<size_t>(first + c)]);
  if (nch == 2 && ms != 0) {
    // Mid and side take the smaller ratio of left and right.
    for (int32_t sfb = 0; sfb < LONG_BANDS; ++sfb)
      ratios[0][sfb] = ratios[1][sfb] = std::min(ratios[0][sfb], ratios[1][sfb]);
  }
  return code_switched_channels(s, g, first, nch, ms, ratios, budget, st.coded_lines,
                                st.intensity_on != 0);
}

// One channel coded on its own (single-channel loops); returns its part2_3 bits.
int32_t code_single_channel(Layer3State& s, int32_t g, int32_t c, const GranuleBudgets& b,
                            ScalefactorForm form) {
  if (block_type_of(s, g, c) != kNormalBlock) return code_switched(s, g, c, 1, b, 0);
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
  if (block_type_of(s, g, 0) != kNormalBlock) return code_switched(s, g, 0, 2, b, ms);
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

// The filterbank of granule g with the block types it is given.
void switching_filterbank_granule(Layer3State& s, int32_t g) {
  const Layer3Setup& st = s.setup;
  if (!s.blocks.enabled) {
    hybrid_filterbank_granule(s.hybrid, s.channel_buffer[0], s.channel_buffer[1], s.subbands,
                              s.spectrum, g, st.channels);
    return;
  }
  s.block_types[static_cast<size_t>(g)] = decide_block_types(s, g);
  hybrid_filterbank_granule_typed(s.hybrid, s.channel_buffer[0], s.channel_buffer[1], s.subbands,
                                  s.spectrum, g, st.channels,
                                  s.block_types[static_cast<size_t>(g)]);
}

void switching_filterbank_frame(Layer3State& s) {
  if (!s.blocks.enabled) {
    hybrid_filterbank_frame(s.hybrid, s.channel_buffer[0], s.channel_buffer[1], s.subbands,
                            s.spectrum, s.setup.channels);
    return;
  }
  switching_filterbank_granule(s, 0);
  switching_filterbank_granule(s, 1);
}

bool granule_is_switched(const Layer3State& s, int32_t g) {
  return s.block_types[static_cast<size_t>(g)][0] != kNormalBlock;
}

int32_t code_switched_channels(Layer3State& s, int32_t g, int32_t first, int32_t nch, int32_t ms,
                               const std::array<std::array<float, LONG_BANDS>, 2>& ratios,
                               const SwitchedBudget& budget, int32_t cutoff, bool intensity) {
  const size_t gs = static_cast<size_t>(g);
  std::array<ChannelSpectrum, 2> spectra{};
  for (int32_t c = 0; c < nch; ++c) {
    spectra[c] = s.spectrum.values[gs][static_cast<size_t>(first + c)];
    for (int32_t i = std::max(cutoff, 0); i < GRANULE_LINES; ++i) spectra[c][i] = 0.0f;
  }
  if (nch == 2 && ms != 0) {
    for (int32_t i = 0; i < GRANULE_LINES; ++i) {
      const float l = spectra[0][i];
      const float r = spectra[1][i];
      spectra[0][i] = (l + r) * SQRT_HALF3;
      spectra[1][i] = (l - r) * SQRT_HALF3;
    }
  }
  const bool intensity_frame = nch == 2 && intensity;
  code_switched_granule(s.switched, block_type_of(s, g, first), spectra.data(), ratios.data(), nch,
                        budget, intensity_frame,
                        &s.side_info.granule_info[gs][static_cast<size_t>(first)],
                        &s.scalefactors[gs][static_cast<size_t>(first)]);
  if (nch == 1 && first == 1) {
    // The coder's results sit in its channel 0: move them to channel 1.
    s.switched.channel[1] = s.switched.channel[0];
  }
  int32_t used = 0;
  for (int32_t c = 0; c < nch; ++c)
    used += write_switched_channel(s, g, first + c, intensity_frame && c == 1);
  return used;
}

int32_t code_granules_mpeg1_single(Layer3State& s) {
  const Layer3Setup& st = s.setup;
  // Dual channel: four shares (granule x channel); mono: two (granules).
  GranuleBudgets b =
      granule_budgets(s.budget.byte_max, s.budget.byte_min, st.channels == 2 ? 2 : 4, 1);
  switching_filterbank_frame(s);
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
  switching_filterbank_frame(s);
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
  switching_filterbank_granule(s, g);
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
  switching_filterbank_granule(s, g);
  GranuleSpectrum& spectrum = s.spectrum.values[static_cast<size_t>(g)];
  if (st.stereo_blend_lines != 0) blend_stereo_lines(s.hybrid, spectrum, st.stereo_blend_lines);
  int32_t ms = 0;
  if (st.joint_on) ms = stereo_difference_percent(spectrum, st.stereo_lines) < MS_THRESHOLD ? 1 : 0;
  s.psy_granule(s, g);
  code_channel_pair(s, g, b, ms, true);
  return ms;
}

}  // namespace velqa::layer3
