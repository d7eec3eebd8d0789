/*
 * Codes a stream one call behind its input, so that attacks in the samples that follow can choose
 * the block types of the current ones. Each call moves the held samples from qs.ahead into the
 * channel histories, refills qs.ahead from the input, then limits and codes what is now current;
 * the flush does the same with silence ahead. The filterbank leaves each granule's block types in
 * qs.block_types, where short-granule coding looks them up, so it has to run first for that
 * granule.
 */
#include "layer3/quality/switching.h"

#include <algorithm>
#include <array>

#include "layer3/bitstream.h"
#include "layer3/frame_assembly.h"
#include "layer3/huffman.h"
#include "layer3/layer3_state.h"
#include "layer3/quality/limiter.h"
#include "layer3/quality/quality_state.h"

namespace velqa::layer3 {
namespace {

// Block types of granule g (0 or 1 of the call) for every channel: the
// look-ahead's attacks through the window sequence. The quality coder codes
// both channels of a granule together, so they switch together in every
// mode.
ChannelBlockTypes decide_block_types(Layer3State& s, int32_t g) {
  QualityStream& qs = quality_stream(s);
  BlockSwitching& blocks = qs.blocks;
  const int32_t channels = s.setup.channels;
  ChannelBlockTypes types = {kNormalBlock, kNormalBlock};
  std::array<bool, 2> attack = {false, false};
  for (int32_t c = 0; c < channels; ++c) {
    const size_t cs = static_cast<size_t>(c);
    // The detector runs even when a test source is set, whose answer then replaces the detector's.
    attack[cs] = detect_granule_attack(blocks.detector[cs], s.channel_buffer[cs].data(),
                                       qs.ahead[cs].data(), g);
    if (qs.test.attack_source != nullptr) attack[cs] = qs.test.attack_source(s, g, c);
  }
  // An attack in either channel switches both. Only the first channel's sequence advances, once
  // per granule, and a stereo pair copies its result.
  types[0] = next_block_type(blocks.sequence[0], attack[0] || attack[1]);
  if (channels == 2) types[1] = types[0];
  for (int32_t c = 0; c < channels; ++c) {
    ++blocks.channel_granules;
    if (types[static_cast<size_t>(c)] == kShortBlock) ++blocks.short_channel_granules;
  }
  return types;
}

// Writes one short channel: its scalefactor layout, then the Huffman data
// from the switched coder's lines (coding order).
int32_t write_short_channel(Layer3State& s, int32_t g, int32_t c, bool intensity) {
  GranuleInfo& gi = s.side_info.granule_info[static_cast<size_t>(g)][static_cast<size_t>(c)];
  int32_t used = 0;
  // An intensity channel has this flag set even with no Huffman bits, since its scalefactors carry
  // the positions. With the flag clear nothing is written and the length is 0.
  if (gi.write_flag != 0) {
    ScalefactorRecord& sf = s.scalefactors[static_cast<size_t>(g)][static_cast<size_t>(c)];
    gi.scalefac_compress = s.setup.id == 1
                               ? write_short_scalefactors_mpeg1(s.writer, sf)
                               : write_short_scalefactors_mpeg2(s.writer, sf, intensity ? 1 : 0);
    const SwitchedChannel& ch = quality_stream(s).switched.channel[static_cast<size_t>(c)];
    used = write_huffman(s.writer, gi, ch.quantized, ch.signs);
  } else {
    gi.scalefac_compress = 0;
  }
  gi.part2_3_length = used;
  return used;
}

// The held call becomes the current one of the analysis histories, as the
// input stage would have written it there.
void take_held_call(Layer3State& s) {
  QualityStream& qs = quality_stream(s);
  for (int32_t c = 0; c < s.setup.channels; ++c) {
    input::ChannelBuffer& b = s.channel_buffer[static_cast<size_t>(c)];
    // The newest samples sit at the front, so the old front has to move back before the held call
    // overwrites it.
    std::copy_n(b.begin(), input::HISTORY_SAMPLES, b.begin() + input::CALL_SAMPLES);
    std::copy_n(qs.ahead[static_cast<size_t>(c)].begin(), input::CALL_SAMPLES, b.begin());
  }
  qs.call_held = false;
}

// The frames of the call now in the analysis histories.
uint32_t code_current_call(Layer3State& s, uint8_t* output) {
  uint32_t written = code_one_frame(s, 0, output);
  // With id 0 a call makes two frames, the second packed right behind the first: after 200 bytes
  // it starts at output + 200.
  if (s.setup.id == 0) written += code_one_frame(s, 1, output + written);
  return written;
}

}  // namespace

CountPair quality_frame_ahead(Layer3State& s, const uint8_t* input, uint8_t* output) {
  QualityStream& qs = quality_stream(s);
  // Read before take_held_call clears the flag. The first call of a stream only fills the
  // look-ahead, so it consumes input and returns 0 bytes.
  const bool coding = qs.call_held;
  if (coding) take_held_call(s);
  // Overwrites qs.ahead, so the held call must already have been taken out.
  s.input_stage(s.input, input, qs.ahead[0], qs.ahead[1]);
  qs.call_held = true;
  if (coding) quality_limit_call(s);
  const uint32_t written = coding ? code_current_call(s, output) : 0;
  return make_count_pair(static_cast<uint32_t>(s.setup.need), written);
}

uint32_t quality_flush(Layer3State& s, uint8_t* output) {
  QualityStream& qs = quality_stream(s);
  // Taking the held call clears call_held, so a later flush goes straight to the reservoir, as
  // does this one if the held call gives no bytes.
  if (qs.call_held) {
    take_held_call(s);
    for (int32_t c = 0; c < s.setup.channels; ++c)
      std::fill_n(qs.ahead[static_cast<size_t>(c)].begin(), input::CALL_SAMPLES, 0.0f);
    quality_limit_call(s);
    const uint32_t held = code_current_call(s, output);
    if (held > 0) return held;
  }
  return reservoir_flush(s.reservoir, s.setup, output);
}

void quality_filterbank_granule(Layer3State& s, int32_t g) {
  ChannelBlockTypes& types = quality_stream(s).block_types[static_cast<size_t>(g)];
  types = decide_block_types(s, g);
  hybrid_filterbank_granule_typed(s.hybrid, s.channel_buffer[0], s.channel_buffer[1], s.subbands,
                                  s.spectrum, g, s.setup.channels, types);
}

void quality_filterbank_frame(Layer3State& s) {
  quality_filterbank_granule(s, 0);
  quality_filterbank_granule(s, 1);
}

bool quality_frame_has_short(const Layer3State& s) {
  const auto& types = quality_stream(s).block_types;
  // The first channel stands for both, as they switch together.
  return types[0][0] == kShortBlock || types[1][0] == kShortBlock;
}

bool quality_short_granule(Layer3State& s, int32_t g, int32_t nch) {
  QualityStream& qs = quality_stream(s);
  const auto& types = qs.block_types[static_cast<size_t>(g)];
  for (int32_t c = 0; c < nch; ++c)
    qs.coder.channel[static_cast<size_t>(c)].block_type = types[static_cast<size_t>(c)];
  return qs.coder.channel[0].block_type == kShortBlock;
}

int32_t code_quality_short_granule(Layer3State& s, int32_t g, int32_t nch, int32_t ms, int32_t is,
                                   int32_t high) {
  QualityStream& qs = quality_stream(s);
  const size_t gs = static_cast<size_t>(g);
  const int32_t cutoff = qs.coder.granule_cutoff_line;
  std::array<ChannelSpectrum, 2> spectra{};
  for (int32_t c = 0; c < nch; ++c) {
    spectra[static_cast<size_t>(c)] = s.spectrum.values[gs][static_cast<size_t>(c)];
    for (int32_t i = std::max(cutoff, 0); i < GRANULE_LINES; ++i)
      spectra[static_cast<size_t>(c)][static_cast<size_t>(i)] = 0.0f;
  }
  if (nch == 2 && ms != 0) {
    for (int32_t i = 0; i < GRANULE_LINES; ++i) {
      const float l = spectra[0][i];
      const float r = spectra[1][i];
      spectra[0][i] = (l + r) * SQRT_HALF3;
      spectra[1][i] = (l - r) * SQRT_HALF3;
    }
  }
  // One step for every band, as fine as the granule's high share allows:
  // attacks take bits from the reservoir.
  const bool intensity_frame = nch == 2 && is != 0;
  code_switched_granule(qs.switched, spectra.data(), nch, high, intensity_frame,
                        &s.side_info.granule_info[gs][0], &s.scalefactors[gs][0]);
  int32_t used = 0;
  // Lengths come from what is written, not from the coder's returned total. The intensity flag
  // must match the one used for coding, as it selects the scalefactor layout.
  for (int32_t c = 0; c < nch; ++c) used += write_short_channel(s, g, c, intensity_frame && c == 1);
  return used;
}

}  // namespace velqa::layer3
