// Layer III coder: the entries the encoder interface calls.
#pragma once

#include <cstdint>

#include "common/kernel_set.h"
#include "common/stream_params.h"
#include "input/input_stage.h"
#include "velqa/velqa.h"

namespace velqa::layer3 {

struct Layer3State;  // layer3_state.h

// Set-up (config already corrected by encoder_init: sample_rate is the coded
// rate) of a fresh (value-initialised) state, the stream's one reset: only
// what depends on the settings is filled in. Fills `params`, writes the
// effective configuration into `effective`; returns the input bytes one call
// consumes (2304 x channels), or 0 on failure.
// `kernels`: the kernel set the stream runs (the same bytes either way).
int32_t layer3_setup(Layer3State& s, const EncodeConfig& config, common::StreamParams& params,
                     EncodeConfig& effective, KernelSet kernels = KernelSet::kBest,
                     input::SampleFormat format = input::SampleFormat::kInt16);

// One call: 1152 16-bit samples per channel in; the frames the reservoir
// releases out (at most FRAME_OUTPUT_ROOM bytes). Runs the MPEG-1 or MPEG-2
// frame coder chosen at set-up.
CountPair layer3_frame_coder(Layer3State& s, const uint8_t* input, uint8_t* output);

// End of stream: writes every frame still waiting in the reservoir ring, its
// main data completed with zero bytes (every main_data_begin stays valid).
// Returns the bytes written at `output` (at most FRAME_OUTPUT_ROOM); call it
// until it returns 0. The stream may go on being coded afterwards.
uint32_t layer3_flush(Layer3State& s, uint8_t* output);

}  // namespace velqa::layer3
