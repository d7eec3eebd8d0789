// Layer I/II coder: the entries the encoder interface calls.
#pragma once

#include <cstdint>

#include "common/kernel_set.h"
#include "common/stream_params.h"
#include "input/input_stage.h"
#include "velqa/velqa.h"

namespace velqa::layer12 {

struct Layer12State;  // layer12_state.h

// Set-up for config.layer 1 or 2 (config already corrected by encoder_init:
// sample_rate is the coded rate). Fills `params`, writes the effective
// configuration into `effective`; returns the input bytes one call consumes
// (2304 x channels), or a value <= 0 on failure. `kernels`: the kernel set
// the stream runs (the same bytes either way).
int32_t layer12_setup(Layer12State& s, const EncodeConfig& config, common::StreamParams& params,
                      EncodeConfig& effective, KernelSet kernels = KernelSet::kBest,
                      input::SampleFormat format = input::SampleFormat::kInt16);

// The stream parameters and total bitrate (kbit/s) that layer12_setup gives
// `config`, after its defaults and every raise and cap of the bitrate; 0
// when it refuses the stream. Builds nothing else.
int32_t layer12_stream_bitrate(const EncodeConfig& config, common::StreamParams& params);

// One call: 1152 16-bit samples per channel in, one Layer II frame or three
// Layer I frames out (at most FRAME_OUTPUT_ROOM bytes).
CountPair layer1_frame_coder(Layer12State& s, const uint8_t* input, uint8_t* output);
CountPair layer2_frame_coder(Layer12State& s, const uint8_t* input, uint8_t* output);

// The reference coder's allocation stage: both allocation passes around the
// scalefactor selection.
void reference_allocation_stage(Layer12State& s);

}  // namespace velqa::layer12
