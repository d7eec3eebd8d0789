/*
 * Turns a stream's configuration into everything the Layer III frame coders need. layer3_geometry
 * derives rates, frame sizes and line limits into a Layer3Setup; layer3_setup then picks the
 * coder, flush and loop functions and has the input stage, psychoacoustic model, filterbank and
 * quantizer build their tables from it. The order matters: geometry comes first, and the finished
 * setup is copied into the state before the quality and variable bitrate set-ups, which get the
 * state. Last, the values really in use are reported back to the caller.
 */
#include "layer3/layer3_setup.h"

#include <algorithm>

#include "analysis/analysis_kernels.h"
#include "analysis/filterbank.h"
#include "analysis/psy_model.h"
#include "common/frame_crc.h"
#include "input/input_stage.h"
#include "layer3/frame_assembly.h"
#include "layer3/granule_loops.h"
#include "layer3/hybrid_filterbank.h"
#include "layer3/layer3.h"
#include "layer3/layer3_state.h"
#include "layer3/quality/quality_coder.h"
#include "layer3/quality/switching.h"
#include "layer3/quality/vbr.h"
#include "layer3/quantizer.h"

namespace velqa::layer3 {

int32_t default_bandwidth(int32_t fs, int32_t total_bitrate, int32_t mode) {
  const int32_t c = std::max(fs, 8000);
  const float factor = BANDWIDTH_MODE_FACTOR[static_cast<size_t>(mode & 3)];
  // The bitrate of one channel: a mono stream's total, otherwise half of it.
  const float d = mode == 3 ? static_cast<float>(total_bitrate) : 0.5f * total_bitrate;
  const float f = factor * d;
  // At the MPEG-1 rates the factor enters twice.
  if (c >= 32000) return static_cast<int32_t>(factor * f * 234.375f);
  // Piecewise linear in the weighted channel bitrate: 30 gives 6842 Hz and 40 gives 10113 Hz.
  // Above 42.7 it stays at 11000 Hz, about where the second line ends.
  if (f <= 32.0f) return static_cast<int32_t>(203.0f * f + 752.0f);
  if (f <= 42.7f) return static_cast<int32_t>(327.0f * f - 2967.0f);
  return 11000;
}

namespace {

// Lowest per-channel bitrate by input rate: below it the frames leave too
// little room for the side information and scalefactors.
int32_t minimum_channel_bitrate(int32_t sample_rate) {
  // The comparisons are strict, so a rate on a boundary takes the lower floor: 32000 Hz gives 16,
  // 24000 Hz gives 12.
  if (sample_rate > 32000) return 24;
  if (sample_rate > 24000) return 16;
  if (sample_rate > 16000) return 12;
  return 8;
}

// The reference loops in the frame-loop slot's form: the mode extension is
// the stream's intensity bit and the frame's mid/side flag.
int32_t reference_mpeg1_single(Layer3State& s, int32_t) {
  // Intensity is bit 0 and mid/side bit 1, so both together give 3. The MPEG-1 wrappers ignore the
  // second argument; the MPEG-2 ones pass it on.
  return s.setup.intensity_on + 2 * code_granules_mpeg1_single(s);
}
int32_t reference_mpeg1_stereo(Layer3State& s, int32_t) {
  return s.setup.intensity_on + 2 * code_granules_mpeg1_stereo(s);
}
int32_t reference_mpeg2_single(Layer3State& s, int32_t g) {
  return s.setup.intensity_on + 2 * code_frame_mpeg2_single(s, g);
}
int32_t reference_mpeg2_stereo(Layer3State& s, int32_t g) {
  return s.setup.intensity_on + 2 * code_frame_mpeg2_stereo(s, g);
}

FrameLoopsFn choose_frame_loops(const Layer3Setup& st, bool quality, bool vbr) {
  // Variable bitrate is tested first and decides alone, whatever the quality flag says.
  if (vbr) return st.id == 1 ? quality_vbr_frame_mpeg1 : quality_vbr_frame_mpeg2;
  if (quality) return st.id == 1 ? quality_frame_mpeg1 : quality_frame_mpeg2;
  // Mode 2 has two channels but shares the loops of mono, as neither uses joint coding.
  const bool single = st.mode == 2 || st.mode == 3;
  if (st.id == 1) return single ? reference_mpeg1_single : reference_mpeg1_stereo;
  return single ? reference_mpeg2_single : reference_mpeg2_stereo;
}

}  // namespace

bool layer3_geometry(const EncodeConfig& config, common::StreamParams& params, Layer3Setup& s) {
  EncodeConfig c = config;
  s.stereo_blend_lines = std::clamp(c.stereo_blend_lines, 0, MAX_STEREO_BLEND_LINES);
  if (c.mode < 0) c.mode = 0;
  if (c.bitrate < 0) {
    c.bitrate = 56;
    if (c.sample_rate < 32000) c.bitrate = c.mode == 3 ? 32 : 28;
  }
  // The floor also raises a bitrate the caller gave explicitly, not just the default.
  c.bitrate = std::max(c.bitrate, minimum_channel_bitrate(c.sample_rate));
  s.channel_bitrate = c.bitrate;

  s.total_bitrate = common::stream_setup(c, params);
  // Layer code 1 is Layer III in the header; params has already been filled when this fails.
  if (params.layer_code != 1) return false;
  common::write_header(params, s.header);

  s.mode = params.mode;
  s.id = params.id;
  s.sample_rate_index = params.sampling_frequency;
  s.channels = s.mode == 3 ? 1 : 2;
  s.stereo = s.mode != 3 ? 1 : 0;

  s.sfb21_start = common::sfb21_start_line(params);
  // Rounded up, so a subband that is only partly below the start line still counts: 418 lines give
  // 24 subbands.
  s.table_subbands = (s.sfb21_start + 17) / 18;

  // Mode extension 0..3 gives a bound of 4, 8, 12 or 16. A low bitrate overrides that, an explicit
  // nsbstereo overrides both, and the table size caps the result.
  s.joint_bound = 4 * params.mode_extension + 4;
  if (c.bitrate < 16) s.joint_bound = 4;
  if (c.nsbstereo > 0) s.joint_bound = std::clamp(c.nsbstereo, 3, 30);
  s.joint_bound = std::min(s.joint_bound, s.table_subbands);

  s.fs = common::coded_sample_rate(params);
  s.crc_bytes = params.protection_bit ? 0 : common::FRAME_CRC_BYTES;
  const int32_t br = s.total_bitrate;
  if (s.id == 1) {
    // At 128 kbit/s and 44100 Hz this is 417 bytes with remainder 42300, the part that padding has
    // to make up. In stereo without CRC 381 bytes are left for main data, so 1524 bits per granule
    // and 762 per channel before the scalefactor reserve.
    s.frame_bytes = 144000 * br / s.fs;
    s.padding_remainder = 144000 * br % s.fs;
    s.side_info_bytes = s.stereo ? 32 : 17;
    s.main_slot_bytes = s.frame_bytes - s.side_info_bytes - 4 - s.crc_bytes;
    s.mean_granule_bits = (8 * s.main_slot_bytes) / 2;
    // The largest value of the 9-bit main_data_begin field; MPEG-2 has 8 bits, hence 255 below.
    s.mdb_limit = 511;
  } else {
    s.frame_bytes = 72000 * br / s.fs;
    s.padding_remainder = 72000 * br % s.fs;
    s.side_info_bytes = s.stereo ? 17 : 9;
    s.main_slot_bytes = s.frame_bytes - s.side_info_bytes - 4 - s.crc_bytes;
    // An MPEG-2 frame holds a single granule, so nothing is halved here.
    s.mean_granule_bits = 8 * s.main_slot_bytes;
    s.mdb_limit = 255;
  }
  if (s.stereo) s.mean_granule_bits /= 2;
  s.mean_granule_bits -= SCALEFACTOR_RESERVE;

  const int32_t m = c.max_subbands < 1 ? 30 : c.max_subbands;
  int32_t bw = c.bandwidth_hz;
  if (bw < 0 || bw >= 24000) bw = default_bandwidth(s.fs, s.total_bitrate, s.mode);
  // A subband is fs / 64 Hz wide, and the division rounds to the nearest count: 16000 Hz at 44100
  // Hz gives 23. The 1000 Hz minimum keeps at least one subband even at 48000 Hz.
  const int32_t sb = (std::max(bw, 1000) * 64 + s.fs / 2) / s.fs;
  s.band_limit = std::min({m, sb, s.table_subbands, 30});
  s.joint_limit = std::min(s.joint_bound, s.band_limit);

  s.coded_lines = std::min(18 * s.band_limit, s.sfb21_start);
  // In joint stereo the lines stop at the joint limit; in the other modes they cover all coded
  // lines.
  s.stereo_lines = s.mode == 1 ? 18 * s.joint_limit : s.coded_lines;
  s.stereo_lines = std::min(s.stereo_lines, s.coded_lines);
  s.intensity_on = s.joint_on = s.mode == 1 ? 1 : 0;

  s.need = 2304 * s.channels;
  s.psy_lines = c.psy_lines >= 0 ? c.psy_lines : (s.id == 1 ? 206 : 412);
  return true;
}

int32_t layer3_setup(Layer3State& s, const EncodeConfig& config, common::StreamParams& params,
                     EncodeConfig& effective, KernelSet kernels, input::SampleFormat format) {
  // Filled locally, so a failing geometry returns before the state is touched.
  Layer3Setup st;
  // A variable bitrate sets up at a nominal bitrate (the header template's
  // and the tag frame's); each frame then takes its own.
  const bool vbr = vbr_requested(config);
  EncodeConfig nominal = config;
  if (vbr) nominal.bitrate = vbr_nominal_channel_bitrate(config.sample_rate, config.mode);
  if (!layer3_geometry(nominal, params, st)) return 0;
  // Replaces the 16-bit byte count from layer3_geometry with that of the actual sample format.
  st.need = input::CALL_SAMPLES * input::sample_bytes(format) * st.channels;
  // The coder: the reference loops, or the quality coder with a geometry
  // and a state of its own.
  const bool quality = config.quality != 0;
  // Has to precede the table set-ups below, which take their limits from st.
  const int32_t cutoff_line = quality ? quality_geometry(nominal, st) : 0;

  s.input_stage = input::input_stage_select(s.input, st.fs, config.filter_select, st.stereo,
                                            s.filter_out, format);
  s.psy_granule = st.channels == 2 ? psy_granule_two_channels : psy_granule_one_channel;
  s.frame_coder = quality      ? quality_frame_ahead
                  : st.id == 1 ? layer3_frame_mpeg1
                               : layer3_frame_mpeg2;
  s.flush = quality ? quality_flush : layer3_flush_ring;
  s.frame_loops = choose_frame_loops(st, quality, vbr);
  s.phase_lines = analysis::psy_setup(s.psy, st.sample_rate_index, st.band_limit, st.id,
                                      st.psy_lines, 1, kernels);
  init_hybrid_tables(s.hybrid, st.sample_rate_index, st.id, st.coded_lines, st.band_limit, kernels);
  st.is_start_sfb = quantizer_setup(s.quant, st.coded_lines, st.stereo_lines, st.joint_on, st.id,
                                    st.sample_rate_index, kernels);
  // Copied only now because is_start_sfb comes from quantizer_setup; later changes to st would not
  // reach the state.
  s.setup = st;
  if (quality) quality_setup(s, params, cutoff_line, !vbr && quality_own_bandwidth(config));
  if (vbr) vbr_setup(s, config);

  s.side_info.mode = st.mode;
  s.padding = common::frame_padding_setup(3, st.id, st.total_bitrate, st.fs);

  effective.mode = st.mode;
  // Reported per channel, the same unit the configuration uses.
  effective.bitrate = st.mode == 3 ? st.total_bitrate : st.total_bitrate / 2;
  effective.sample_rate = st.fs;
  effective.nsbstereo = st.joint_bound;
  effective.filter_select = s.filter_out;
  effective.bandwidth_hz = (st.fs / 64) * st.band_limit;
  s.lowpass_hz = quality ? cutoff_line * st.fs / (2 * 576) : effective.bandwidth_hz;
  effective.max_subbands = st.band_limit;
  effective.stereo_blend_lines = 0;
  effective.npass = 2;
  effective.psy_lines = s.phase_lines;
  effective.layer = 4 - params.layer_code;
  return st.need;
}

}  // namespace velqa::layer3
