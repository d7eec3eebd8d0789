// Layer I/II frame coders: one call takes 1152 samples per channel and writes
// one Layer II frame or three Layer I frames.
#include "layer12/bit_allocation.h"
#include "layer12/frame_packing.h"
#include "layer12/layer12.h"
#include "layer12/layer12_state.h"

namespace velqa::layer12 {
namespace {

// Input stage, filterbank and scalefactors, model, the allocation stage:
// everything but the packing.
void analyze_call(Layer12State& s, const uint8_t* input) {
  s.setup.input_stage(s.history.input, input, s.history.left, s.history.right);
  s.setup.filterbank_stage(s);
  s.setup.model_stage(s);
  apply_hf_penalty(s.setup, s.scratch);
  apply_low_rate_factor(s.setup, s.scratch);
  s.setup.allocation_stage(s);
  prepare_entries(s);
}

}  // namespace

void reference_allocation_stage(Layer12State& s) {
  s.setup.allocate(s, 0);
  s.setup.select_stage(s);
  s.setup.allocate(s, 1);
}

CountPair layer2_frame_coder(Layer12State& s, const uint8_t* input, uint8_t* output) {
  analyze_call(s, input);
  const int32_t frame_len = begin_frame(s, output);
  pack_layer2_body(s);
  end_frame(s.scratch, output, frame_len);
  protect_frame(s, output);
  return make_count_pair(static_cast<uint32_t>(s.setup.input_bytes_per_call),
                         static_cast<uint32_t>(frame_len));
}

CountPair layer1_frame_coder(Layer12State& s, const uint8_t* input, uint8_t* output) {
  analyze_call(s, input);
  int32_t written = 0;
  for (int32_t f = 0; f < 3; ++f) {
    if (s.setup.layer1_frame_stage) s.setup.layer1_frame_stage(s, f);
    uint8_t* frame = output + written;
    const int32_t frame_len = begin_frame(s, frame);
    pack_layer1_body(s, f);
    end_frame(s.scratch, frame, frame_len);
    protect_frame(s, frame);
    written += frame_len;
  }
  return make_count_pair(static_cast<uint32_t>(s.setup.input_bytes_per_call),
                         static_cast<uint32_t>(written));
}

}  // namespace velqa::layer12
