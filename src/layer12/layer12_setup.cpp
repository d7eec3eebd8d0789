// Layer I/II stream set-up: stream parameters and header, frame geometry,
// coded subbands, joint-stereo bound, allocation tables, stage slots and the
// effective configuration.
#include "layer12/layer12_setup.h"

#include <algorithm>
#include <memory>

#include "analysis/analysis_kernels.h"
#include "layer12/bit_allocation.h"
#include "layer12/layer12.h"
#include "layer12/layer12_kernels.h"
#include "layer12/layer12_state.h"
#include "layer12/quality/quality_coder.h"
#include "layer12/scalefactors.h"

namespace velqa::layer12 {
namespace {

constexpr int32_t LAYER1_CODE = 3;
constexpr int32_t LAYER2_CODE = 2;

// Requested values resolved: mode 0 and a bitrate chosen by rate when negative.
EncodeConfig resolve_defaults(const EncodeConfig& config) {
  EncodeConfig c = config;
  if (c.mode < 0) c.mode = 0;
  if (c.bitrate < 0) c.bitrate = c.sample_rate < 32000 ? 56 : 96;
  return c;
}

// Bits of the cheapest first allocation step: Layer II 80 as the first pass
// charges it (samples and scalefactors before scfsi is known), Layer I 30
// (a 6-bit scalefactor and twelve 2-bit samples).
constexpr int32_t LAYER2_FIRST_STEP_BITS = 80;
constexpr int32_t LAYER1_FIRST_STEP_BITS = 30;

// Stream parameters for `c`, its bitrate raised (by 1 kbit/s per channel at a
// time) while a frame has no room for a single sample: at the lowest
// bitrates the header and allocation fields can fill the frame (Layer II
// mono at 8 kbit/s and 48000 Hz leaves 72 bits). Returns the total bitrate.
int32_t stream_setup_that_codes(EncodeConfig& c, common::StreamParams& params) {
  int32_t total = common::stream_setup(c, params);
  const int32_t code = params.layer_code;
  if (code != LAYER1_CODE && code != LAYER2_CODE) return total;
  const int32_t need = code == LAYER1_CODE ? LAYER1_FIRST_STEP_BITS : LAYER2_FIRST_STEP_BITS;
  while (common::available_bits(params, total) < need) {
    c.bitrate = (c.mode == MONO_MODE ? total : total / 2) + 1;
    const int32_t raised = common::stream_setup(c, params);
    if (raised <= total) break;  // the highest bitrate: nothing more to gain
    total = raised;
  }
  return total;
}

void choose_coded_subbands(Layer12Setup& s, const EncodeConfig& c) {
  int32_t limit = c.max_subbands >= 1 ? c.max_subbands : MAX_CODED_SUBBANDS;
  limit = std::min(limit, bandwidth_subbands(c.bandwidth_hz, s.sample_rate_hz));
  const int32_t budget = s.layer2 ? s.frame_bits : 3 * s.frame_bits;
  int32_t sblimit = subbands_for_rate(s.sample_rate_hz, budget, s.mode);
  sblimit = std::min({sblimit, limit, s.table_sblimit, MAX_CODED_SUBBANDS});
  s.sblimit = sblimit;
  s.coded_bound = std::min(s.bound, s.sblimit);
}

void choose_stages(Layer12Setup& s) {
  const bool mono = s.mode == MONO_MODE;
  s.filterbank_stage = mono ? filterbank_and_scalefactors_mono : filterbank_and_scalefactors_stereo;
  s.select_stage =
      mono ? select_scalefactors_mono
           : (s.mode == JOINT_MODE ? select_scalefactors_joint : select_scalefactors_stereo);
  if (s.npass == 0) {
    s.model_stage = model_scalefactors_only;
  } else if (s.npass == 1) {
    s.model_stage = mono ? model_one_pass_mono : model_one_pass_stereo;
  } else {
    s.model_stage = mono ? model_two_pass_mono : model_two_pass_stereo;
  }
  s.allocation_stage = reference_allocation_stage;
  s.layer1_frame_stage = nullptr;
  switch (s.mode) {
    case JOINT_MODE:
      s.allocate = allocate_joint;
      break;
    case DUAL_MODE:
      s.allocate = allocate_dual;
      break;
    case MONO_MODE:
      s.allocate = allocate_mono;
      break;
    default:
      s.allocate = allocate_stereo;
      break;
  }
}

void build_tables(Layer12State& s) {
  s.setup.scf_recip = &scf_recip();
  build_alloc_steps(s.setup.alloc_table_index, s.history.alloc_steps);
  s.setup.subband_class = subband_alloc_classes(s.setup.alloc_table_index);
  s.setup.quant_class = ALLOC_TABLES[s.setup.alloc_table_index].quant_class;
}

void set_packing(Layer12State& s) {
  s.setup.entry_step = s.setup.stereo ? 1 : 2;
  PackingParams& pk = s.layout.packing;
  pk.joint = s.setup.mode == JOINT_MODE ? 1 : 0;
  pk.bound_entries = pk.joint ? 8 * s.setup.params.mode_extension + 8 : 2 * s.setup.table_sblimit;
}

// Whether one call's frames (a Layer II frame, three Layer I frames) of
// `padding` hold more than a header and fit the output room.
bool frames_fit(const common::FramePadding& padding, bool layer2) {
  const int32_t frames = layer2 ? 1 : 3;
  const int32_t longest = padding.frame_bytes + padding.slot_bytes;
  return padding.frame_bytes > 4 && frames * longest <= static_cast<int32_t>(FRAME_OUTPUT_ROOM);
}

// The frame geometry; false for a layer other than I and II, or frames that
// would not fit the room a call may fill (a reserved sample rate).
bool set_frame_geometry(Layer12State& s) {
  const int32_t code = s.setup.params.layer_code;
  if (code != LAYER1_CODE && code != LAYER2_CODE) return false;
  s.setup.layer2 = code == LAYER2_CODE ? 1 : 0;
  s.history.padding = common::frame_padding_setup(4 - code, s.setup.params.id,
                                                  s.setup.total_bitrate, s.setup.sample_rate_hz);
  return frames_fit(s.history.padding, s.setup.layer2 != 0);
}

EncodeConfig effective_config(const Layer12Setup& s, int32_t filter_choice, int32_t psy_lines) {
  EncodeConfig e;
  e.mode = s.mode;
  e.bitrate = s.stereo ? s.total_bitrate / 2 : s.total_bitrate;
  e.sample_rate = s.sample_rate_hz;
  e.nsbstereo = s.bound;
  e.filter_select = filter_choice;
  e.bandwidth_hz = (s.sample_rate_hz / 64) * s.sblimit;
  e.max_subbands = s.sblimit;
  e.stereo_blend_lines = 0;
  e.npass = s.npass;
  e.psy_lines = psy_lines;
  e.layer = 4 - s.params.layer_code;
  return e;
}

}  // namespace

int32_t subbands_for_rate(int32_t fs, int32_t bits, int32_t mode) {
  const int32_t per_channel =
      static_cast<int32_t>(static_cast<float>(bits) * MODE_RATE_FACTOR[mode & 3]);
  const int32_t n = (per_channel + 40) / 80;
  const int32_t floor_sb = (fs + 143999) / fs;  // about 2250 Hz
  return std::min(MAX_CODED_SUBBANDS, std::max(n, floor_sb));
}

int32_t bandwidth_subbands(int32_t bandwidth_hz, int32_t fs) {
  const int64_t hz = std::max<int64_t>(bandwidth_hz, 1000);
  return static_cast<int32_t>(std::min<int64_t>((64 * hz + fs / 2) / fs, 32));
}

float low_rate_factor_for(int32_t total_bitrate, int32_t mode) {
  const int32_t r =
      static_cast<int32_t>(static_cast<float>(total_bitrate) * MODE_RATE_FACTOR[mode & 3]);
  return std::min(1.0f, static_cast<float>(r) * 0.03125f + 0.25f);
}

HfPenalty build_hf_penalty(int32_t total_bitrate, int32_t mode, int32_t fs) {
  HfPenalty h;
  const int32_t r =
      static_cast<int32_t>(static_cast<float>(total_bitrate) * MODE_RATE_FACTOR[mode & 3]);
  if (r >= 96) return h;
  // x: the subband (as a real index) where the penalty starts to rise.
  const float x = std::max(3.0f, static_cast<float>(r) / static_cast<float>(fs) * 10000.0f);
  const int32_t i0 = static_cast<int32_t>(x);
  h.start = 2 * i0;
  for (int32_t sb = i0; sb < MAX_CODED_SUBBANDS; ++sb) {
    const int32_t p =
        std::clamp(static_cast<int32_t>((static_cast<float>(sb) - x) * 170.0f), 0, 5000);
    h.penalty[2 * sb] = p;
    h.penalty[2 * sb + 1] = p;
  }
  return h;
}

int32_t npass_for(int32_t requested, int32_t fs, int32_t total_bitrate) {
  int32_t n = requested;
  if (n < 0) {
    n = 1;
    if (fs < 32000) n = 2;
    if (total_bitrate <= 16) n = 0;
  }
  return std::clamp(n, 0, 2);
}

int32_t layer12_stream_bitrate(const EncodeConfig& config, common::StreamParams& params) {
  EncodeConfig c = resolve_defaults(config);
  if (c.mode > MONO_MODE) return 0;
  const int32_t total = stream_setup_that_codes(c, params);
  const int32_t code = params.layer_code;
  if (code != LAYER1_CODE && code != LAYER2_CODE) return 0;
  const common::FramePadding padding =
      common::frame_padding_setup(4 - code, params.id, total, common::coded_sample_rate(params));
  return frames_fit(padding, code == LAYER2_CODE) ? total : 0;
}

int32_t layer12_setup(Layer12State& s, const EncodeConfig& config, common::StreamParams& params,
                      EncodeConfig& effective, KernelSet kernels, input::SampleFormat format) {
  // The one reset point: a fresh value, built in place (the state is about
  // 120 KB, too large for a temporary on a small thread stack).
  std::destroy_at(&s);
  std::construct_at(&s);
  EncodeConfig c = resolve_defaults(config);
  if (c.mode > MONO_MODE) return 0;  // no such header mode
  const int32_t total = stream_setup_that_codes(c, params);
  s.setup.params = params;
  s.setup.total_bitrate = total;
  s.setup.sample_rate_hz = common::coded_sample_rate(params);
  if (!set_frame_geometry(s)) return 0;
  common::write_header(params, s.layout.header);
  s.setup.mode = params.mode;
  s.setup.stereo = s.setup.mode != MONO_MODE ? 1 : 0;
  s.setup.alloc_table_index = common::allocation_table_index(params);
  s.setup.table_sblimit = common::allocation_sblimit(params);
  s.setup.bound = std::min(4 * params.mode_extension + 4, s.setup.table_sblimit);
  s.setup.frame_bits = common::available_bits(params, total);
  choose_coded_subbands(s.setup, c);
  s.setup.low_rate_factor = low_rate_factor_for(total, s.setup.mode);
  const HfPenalty hf = build_hf_penalty(total, s.setup.mode, s.setup.sample_rate_hz);
  s.setup.hf_penalty = hf.penalty;
  s.setup.hf_penalty_start = hf.start;
  int32_t filter_choice = 0;
  s.setup.input_stage =
      input::input_stage_select(s.history.input, s.setup.sample_rate_hz, c.filter_select,
                                s.setup.stereo, filter_choice, format);
  s.setup.input_bytes_per_call =
      input::CALL_SAMPLES * input::sample_bytes(format) * (s.setup.stereo + 1);
  s.setup.npass = npass_for(c.npass, s.setup.sample_rate_hz, total);
  choose_stages(s.setup);
  build_tables(s);
  s.setup.polyphase = analysis::analysis_kernels(kernels).polyphase_layer12;
  s.setup.kernels = &layer12_kernels(kernels);
  set_packing(s);
  const int32_t psy_lines =
      analysis::psy_setup(s.history.psy, params.sampling_frequency, s.setup.sblimit, params.id,
                          c.psy_lines, 0, kernels);
  if (c.quality != 0) quality::quality_setup(s);
  effective = effective_config(s.setup, filter_choice, psy_lines);
  effective.quality = c.quality != 0 ? 1 : 0;
  return s.setup.input_bytes_per_call;
}

}  // namespace velqa::layer12
